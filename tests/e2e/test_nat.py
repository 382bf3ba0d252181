"""Members behind real NAT routers (testbed/lab/natlab.py): the NAT type each reports, the level
the control server's pair policy chooses, and the path the packets really take.

The short form of the NAT grid (bench/nat runs every pair): five members start together behind a
port-restricted router, a symmetric NAT, an address-restricted cone, and two on one LAN behind a
shared port-restricted router; each representative pair is then checked in the one lab.
"""

import os
import shutil
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import natlab  # noqa: E402

pytestmark = pytest.mark.skipif(shutil.which("turnserver") is None, reason="coturn not installed")

PLAN = [("port_restricted_cone", "home"), ("symmetric", "mobile"),
        ("restricted_cone", "office"), ("same_lan", "flat"), ("same_lan", "flat")]
PR, SYM, RC, LAN_A, LAN_B = range(5)


@pytest.fixture(scope="module")
def nat_lab(build_dir):
    binary = os.path.join(build_dir, natlab.vlab.DAEMON)
    if not os.access(binary, os.X_OK):
        pytest.skip(f"{binary} is not built")
    with natlab.NatLab(build_dir, PLAN) as lab:
        started = time.time()
        for m in lab.members:
            m.start()
        lab.started_at = started
        lab.results = {}
        yield lab


def measured(lab, i, j):
    key = (i, j)
    if key not in lab.results:
        r = natlab.measure_pair(lab, lab.members[i], lab.members[j], started_at=lab.started_at)
        print(natlab.table([r]))
        lab.results[key] = r
    return lab.results[key]


def test_each_member_reports_its_nat_type(nat_lab):
    r1 = measured(nat_lab, PR, SYM)
    r2 = measured(nat_lab, RC, LAN_A)
    got = {PR: r1["nat_a"], SYM: r1["nat_b"], RC: r2["nat_a"], LAN_A: r2["nat_b"]}
    want = {i: natlab.EXPECTED_NAT[PLAN[i][0]] for i in got}
    assert got == want


@pytest.mark.parametrize("i,j,level", [
    # Two members on one LAN talk over it, not through their router.
    (LAN_A, LAN_B, "LEVEL_1_LAN_DIRECT"),
    # Cone NATs at two sites: the hole is punched to the peer's STUN mapping.
    (PR, LAN_A, "LEVEL_3_STUN_PUNCHING"),
    (PR, RC, "LEVEL_3_STUN_PUNCHING"),
    # A symmetric NAT's new port gets in where the filter only looks at the address.
    (SYM, RC, "LEVEL_3_STUN_PUNCHING"),
], ids=["same-lan", "port-restricted-pair", "port-vs-address-restricted",
        "symmetric-vs-address-restricted"])
def test_direct_pairs_take_the_direct_path(nat_lab, i, j, level):
    r = measured(nat_lab, i, j)
    assert (r["level_ab"], r["level_ba"]) == (level, level), r
    assert r["pings"], r
    assert (r["path_ab"], r["path_ba"]) == ("direct", "direct"), r
    if level == "LEVEL_1_LAN_DIRECT":
        # The LAN addresses themselves, not the router's outside address.
        assert r["endpoint_ab"].rsplit(":", 1)[0] == nat_lab.members[j].ip, r
        assert r["endpoint_ba"].rsplit(":", 1)[0] == nat_lab.members[i].ip, r


def test_symmetric_and_port_restricted_meet_on_the_relay(nat_lab):
    r = measured(nat_lab, SYM, PR)
    assert (r["level_ab"], r["level_ba"]) == (natlab.RELAY_LEVEL, natlab.RELAY_LEVEL), r
    assert r["pings"], r
    assert (r["path_ab"], r["path_ba"]) == ("relay", "relay"), r

"""Members with IPv6 uplinks (testbed/lab/natlab.py V6Lab): they dial the control server at its
IPv6 address, and the pair policy gives two members seen with IPv6 the IPv6 level; a member with
no IPv4 at all joins over IPv6, reaches the centre over it and meets the others at that level."""

import os
import shutil
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import natlab  # noqa: E402

pytestmark = pytest.mark.skipif(shutil.which("turnserver") is None, reason="coturn not installed")

PLAN = ["dual", "dual", "v6only"]


@pytest.fixture(scope="module")
def v6_lab(build_dir):
    binary = os.path.join(build_dir, natlab.vlab.DAEMON)
    if not os.access(binary, os.X_OK):
        pytest.skip(f"{binary} is not built")
    with natlab.V6Lab(build_dir, PLAN, workdir=os.environ.get("VORNA_V6_WORKDIR")) as lab:
        lab.started_at = time.time()
        for m in lab.members:
            m.start()
        yield lab


def assert_meet_over_ipv6(lab, a, b):
    """Both ends chose the IPv6 level, pings flow, and each sends to the other's IPv6 address."""
    r = natlab.measure_pair(lab, a, b, started_at=lab.started_at)
    print(natlab.table([r]))
    assert (r["level_ab"], r["level_ba"]) == ("LEVEL_2_IPV6_DIRECT",) * 2, r
    assert r["pings"], r
    assert r["endpoint_ab"].startswith(f"[{lab.ip6(b)}]:"), r
    assert r["endpoint_ba"].startswith(f"[{lab.ip6(a)}]:"), r


def test_dual_stack_members_meet_at_the_ipv6_level(v6_lab):
    a, b = v6_lab.members[0], v6_lab.members[1]
    assert_meet_over_ipv6(v6_lab, a, b)


def test_ipv6_only_member_joins_and_reaches_the_centre(v6_lab):
    m = v6_lab.members[2]
    deadline = time.time() + 90
    ip = ""
    while time.time() < deadline and not ip:
        ip = m.assigned_ip()
        if not ip:
            time.sleep(1)
    assert ip, m.report()
    joined = False
    while time.time() < deadline and not joined:
        v6_lab.sync_center()
        joined = m.ping(natlab.vlab.GATEWAY_IP)
    assert joined, m.report()
    ep = natlab.wg_endpoint(m, v6_lab.center_pub)
    assert ep == f"[{natlab.SERVER_IP6}]:{natlab.vlab.CENTER_PORT}", ep


def test_ipv6_only_member_meets_a_dual_stack_one_over_ipv6(v6_lab):
    # With no IPv4 it has no STUN mapping: the dual-stack side gets the level without an endpoint
    # and answers the IPv6-only member's handshake where it came from.
    a, b = v6_lab.members[0], v6_lab.members[2]
    assert_meet_over_ipv6(v6_lab, a, b)

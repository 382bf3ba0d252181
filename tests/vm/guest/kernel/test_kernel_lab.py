"""The lab's end-to-end checks on kernel WireGuard, inside the lab VM: two members run the daemon
with VORNA_WG_BACKEND=kernel and the centre peer is a kernel WireGuard interface too.

One lab serves the module (members join once, under emulation that is the slow part); every test
leaves both members joined. The checks are those of tests/e2e, reused: the e2e tests that hold
for either back-end are called as they are (relays, the rebuild of a deleted vorna0, diffs), the
rest use the e2e helpers with what the kernel changes (the link type, the kernel's own counters
in `status --json`, an interface that outlives a process unless the daemon removes it).
"""

import importlib.util
import json
import os
import signal
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))))
E2E = os.path.join(ROOT, "tests", "e2e")
sys.path.insert(0, E2E)
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import lab as vlab  # noqa: E402
import test_join as e2e_join  # noqa: E402
import test_relay as e2e_relay  # noqa: E402
from test_faults import firewall_rules  # noqa: E402
from test_join import IFACE, iface_exists, log_text, pub_of, received, wait_until, wg_peers  # noqa: E402,E501
from test_status_metrics import status  # noqa: E402
from test_stop import runtime_connected  # noqa: E402

# Not the daemon's fallback (1380), so the link shows the grant's figure.
GRANTED_MTU = 1340
GRANTED_KEEPALIVE = 25  # the lab control server's default
# Joining under emulation: ASan daemons, a real TLS handshake, coturn; minutes, not seconds.
JOIN_TIMEOUT = 300
REJOIN_TIMEOUT = 180


def _e2e_conftest():
    # tests/vm has a conftest of its own under the same module name.
    spec = importlib.util.spec_from_file_location("e2e_conftest", os.path.join(E2E, "conftest.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture(scope="module")
def kernel_lab(build_dir):
    with _e2e_conftest().joined_lab(build_dir, members=2, join_timeout=JOIN_TIMEOUT,
                                    backend="kernel",
                                    control_args=["--mtu", str(GRANTED_MTU)]) as lab:
        assert lab.backend == "kernel" and lab.center == "kernel"
        yield lab


def link_details(member):
    return member.host.run(["ip", "-d", "link", "show", "dev", IFACE], timeout=20).stdout


def keepalives(member):
    out = member.host.run(["wg", "show", IFACE, "persistent-keepalive"], timeout=20).stdout
    return {f[0]: f[1] for f in (line.split("\t") for line in out.splitlines()) if len(f) == 2}


def wireguard_go_running():
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "wireguard-go":
                    return True
        except OSError:
            pass
    return False


def rejoin(lab, member):
    e2e_join.restart(lab, member, timeout=REJOIN_TIMEOUT)


@pytest.fixture
def klab(kernel_lab):
    """The module's lab with both members running and on the LAN level: a test that failed
    half-way (a stopped member, a relay level left set) does not fail the ones after it."""
    lab = kernel_lab
    for m in lab.members:
        if m.proc is None or m.proc.poll() is not None:
            rejoin(lab, m)
    e2e_relay.set_levels(lab, e2e_relay.LAN)
    a, b = lab.members
    assert wait_until(lambda: not e2e_relay.relayed_endpoint(a, b) and
                      not e2e_relay.relayed_endpoint(b, a), 60), (wg_peers(a), wg_peers(b))
    return lab


def test_members_join_on_kernel_wireguard_and_ping_both_ways(klab):
    a, b = klab.members
    assert not wireguard_go_running()
    for m, o in ((a, b), (b, a)):
        link = link_details(m)
        # A kernel WireGuard link (wireguard-go's would be a tun), with the granted MTU.
        assert "wireguard" in link and "tun" not in link.split(), link
        assert f" mtu {GRANTED_MTU} " in link, link
        # The other member is a direct peer at its LAN address with its overlay /32, and the
        # granted keepalive holds its path open.
        peers = wg_peers(m)
        mine = peers.get(pub_of(o), {})
        assert mine.get("endpoint", "").startswith(o.ip + ":"), peers
        assert mine["allowed"] == f"{o.assigned_ip()}/32", peers
        assert keepalives(m).get(pub_of(o)) == str(GRANTED_KEEPALIVE), keepalives(m)
    for m, o in ((a, b), (b, a)):
        assert m.ping(o.assigned_ip(), tries=5), f"{m.name} -> {o.name}"
        assert m.ping(vlab.GATEWAY_IP, tries=5), f"{m.name} -> gateway"
    # The centre is kernel WireGuard too and has shaken hands with both.
    dump = klab.server.run(["wg", "show", vlab.CENTER_IF, "dump"], timeout=20).stdout
    assert "wireguard" in klab.server.run(["ip", "-d", "link", "show", vlab.CENTER_IF]).stdout
    shaken = {f[0] for f in (line.split("\t") for line in dump.splitlines()[1:])
              if len(f) > 4 and int(f[4]) > 0}
    assert {pub_of(a), pub_of(b)} <= shaken, dump


def test_forwarding_and_mss_rules(klab):
    for m in klab.members:
        rules = firewall_rules(m)
        want = ["filter -A FORWARD -s 10.9.0.0/16 -d 10.9.0.0/16 -i vorna0 -o vorna0 -j ACCEPT",
                "mangle -A OUTPUT -o vorna0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS "
                "--clamp-mss-to-pmtu"]
        for w in want:
            assert rules.count(w) == 1, (m.name, rules)
        fwd = m.host.run(["cat", f"/proc/sys/net/ipv4/conf/{IFACE}/forwarding"]).stdout.strip()
        assert fwd == "1"
        assert m.host.run(["cat", "/proc/sys/net/ipv4/ip_forward"]).stdout.strip() == "1"


def test_live_status_json_shows_the_kernels_counters(klab):
    a, b = klab.members
    assert a.ping(b.assigned_ip(), tries=5) and b.ping(a.assigned_ip(), tries=5)
    j = json.loads(status(a, "--json"))
    # The kernel's own tool, read after: our figures can only be behind it, never ahead.
    kernel = wg_peers(a)[pub_of(b)]
    live = j["live"]
    assert live["dataplane"] == "kernel" and live["join_phase"] == "Welded", live
    p = {p["id"]: p for p in live["peers"]}[b.name]
    print(f"\n[kernel] status --json peer {b.name}: rx {p['rx_bytes']} tx {p['tx_bytes']} "
          f"handshake {p['last_handshake']}; wg: rx {kernel['rx']} tx {kernel['tx']} "
          f"handshake {kernel['handshake']}", flush=True)
    assert 0 < p["rx_bytes"] <= kernel["rx"], (p, kernel)
    assert 0 < p["tx_bytes"] <= kernel["tx"], (p, kernel)
    assert 0 < p["last_handshake"] <= kernel["handshake"], (p, kernel)
    assert kernel["handshake"] - p["last_handshake"] < 300


def test_diffs_change_only_the_named_peers(klab):
    e2e_join.check_diffs_change_only_the_named_peers(klab)


@pytest.mark.parametrize("case", [
    "test_udp_relay_carries_both_directions",
    "test_plain_relay_prefers_the_first_node",
    "test_guaranteed_line_over_tls_fails_over_and_keeps_the_proxy_port",
])
def test_relayed_peers(klab, case):
    """Each relay (UDP, plain TCP, TLS with fail-over), as the e2e test checks it: WireGuard's
    endpoint is the relay's proxy on loopback, and the overlay answers both ways."""
    getattr(e2e_relay, case)(klab)


def test_deleted_vorna0_is_rebuilt(klab):
    a, b = klab.members
    e2e_join.test_interface_deleted_under_a_member_is_rebuilt_with_auto_connect(klab)
    # Rebuilt as kernel WireGuard, with its peers: the overlay answers both ways again.
    assert "wireguard" in link_details(b)
    assert wait_until(lambda: b.ping(a.assigned_ip()) and a.ping(b.assigned_ip()), 60, step=1.0)


def test_sigterm_leaves_no_interface_route_or_rule(klab):
    """A kernel link outlives the process that made it (wireguard-go's goes with its process):
    the daemon itself must take it down on SIGTERM."""
    b = klab.members[1]
    pub = pub_of(b)
    rules_before = b.host.run(["ip", "rule", "show"]).stdout
    n = len(received(klab))
    t0 = time.monotonic()
    os.kill(b.proc.pid, signal.SIGTERM)
    rc = b.proc.wait(timeout=60)
    took = time.monotonic() - t0
    print(f"\n[kernel] SIGTERM: exit {rc} after {took:.2f} s (emulated); firewall rules left: "
          f"{firewall_rules(b)}", flush=True)
    assert rc == 0, log_text(b)[-3000:]
    assert not iface_exists(b), log_text(b)[-3000:]
    assert IFACE not in b.host.run(["ip", "route", "show", "table", "all"]).stdout
    assert b.host.run(["ip", "rule", "show"]).stdout == rules_before
    assert runtime_connected(b) is False
    assert "收到退出信号，关信令 + 拆除" in log_text(b)
    assert wait_until(lambda: f"close pub={pub} code=1000" in received(klab)[n:], 10)
    rejoin(klab, b)


def test_a_restart_after_a_crash_keeps_no_peer_of_the_old_process(klab):
    """A daemon killed outright leaves its kernel vorna0 behind, peers and all (wireguard-go's
    link dies with its process). The next process must not inherit those peers: one the control
    server has revoked meanwhile would stay reachable."""
    a, b = klab.members
    gone = e2e_join.keypair()
    before = wg_peers(b)
    real = [e2e_join.peer(pub_of(a), a.assigned_ip(),
                          f"{a.ip}:{before[pub_of(a)]['endpoint'].split(':')[1]}", node=a.name)]
    # A snapshot under our own sequence numbers, then a diff that adds a peer on top of it.
    e2e_join.push(klab, b, {"version": 1, "event": "snap", "seq": 2000, "peers": real,
                            "derp_fingerprint": "", "qos_fingerprint": ""})
    e2e_join.push(klab, b, {"version": 1, "event": "diff", "seq": 2001, "base": 2000,
                            "add": [e2e_join.peer(gone, "10.9.0.210", "10.201.0.210:51820")]})
    assert wait_until(lambda: gone in wg_peers(b), 20), wg_peers(b)
    os.kill(b.proc.pid, signal.SIGKILL)
    b.proc.wait(timeout=30)
    assert gone in wg_peers(b), "the killed daemon's link should still be there"
    b.finish(time.time())
    b.start()
    assert wait_until(lambda: b.assigned_ip() and b.ping(vlab.GATEWAY_IP), REJOIN_TIMEOUT,
                      step=1.0), log_text(b)[-3000:]
    assert wait_until(lambda: pub_of(a) in wg_peers(b) and b.ping(a.assigned_ip()), 60,
                      step=1.0), log_text(b)[-3000:]
    assert gone not in wg_peers(b), wg_peers(b)

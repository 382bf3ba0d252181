"""Members that reach each other through the lab's relays: the UDP relay and the two TCP relays
(plain and guaranteed line, each on two nodes for failover), with the path level set through the
lab control server's control API.

One lab with two members serves the whole module; every test sets the levels it needs and puts
both members back on the LAN level, so the order of the tests does not matter.
"""

import contextlib
import json
import os
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import lab as vlab  # noqa: E402
from test_join import IFACE, control_post, log_text, pub_of, wait_until, wg_peers  # noqa: E402

UDP = "LEVEL_4_DERP_UDP"
PLAIN = "LEVEL_4_DERP_PLAIN"
TLS = "LEVEL_4_DERP_FALLBACK"
LAN = "LEVEL_1_LAN_DIRECT"


def set_level(lab, member, level):
    control_post(lab, "/level", {"pub": pub_of(member), "level": level, "endpoint": ""})


def set_levels(lab, level):
    for m in lab.members:
        set_level(lab, m, level)


@contextlib.contextmanager
def direct_path_cut(lab):
    """WireGuard's direct path between the members is dropped, as where a relay is needed: on
    the lab's LAN one datagram that still came the direct way while the levels change would make
    WireGuard roam back to it, and both ends could then stay there."""
    rules = []
    try:
        for m in lab.members:
            port = m.host.run(["wg", "show", IFACE, "listen-port"], timeout=10).stdout.strip()
            rule = ["INPUT", "!", "-i", "lo", "-p", "udp", "--dport", port, "-j", "DROP"]
            m.host.run(["iptables", "-w", "-I", *rule], timeout=20)
            rules.append((m, rule))
        yield
    finally:
        for m, rule in rules:
            m.host.run(["iptables", "-w", "-D", *rule], check=False, timeout=20)


def relayed_endpoint(a, b):
    """The WireGuard endpoint member a uses for member b when it is a local relay proxy."""
    ep = wg_peers(a).get(pub_of(b), {}).get("endpoint", "")
    return ep if ep.startswith("127.0.0.1:") else ""


def wait_relayed(lab):
    """Waits until each member's WireGuard reaches the other through a local relay proxy."""
    a, b = lab.members
    for x, y in ((a, b), (b, a)):
        assert wait_until(lambda: relayed_endpoint(x, y), 20), (x.name, wg_peers(x),
                                                                 log_text(x)[-2000:])


def overlay_ping(a, b, timeout=30):
    ip = b.assigned_ip()
    assert ip
    return wait_until(lambda: a.ping(ip), timeout, step=0.5)


def relay_lines(lab, name):
    return lab.relay_get(name, "/received").get("lines", [])


def test_udp_relay_carries_both_directions(lab2):
    a, b = lab2.members
    with direct_path_cut(lab2):
        set_levels(lab2, UDP)
        wait_relayed(lab2)
        assert overlay_ping(a, b), log_text(a)[-3000:]
        assert overlay_ping(b, a), log_text(b)[-3000:]
        assert any(line.startswith("forward") for line in relay_lines(lab2, "derpudp"))
        assert "沃纳 UDP 中继已拨号" in log_text(a)
    # Back on the LAN the endpoints leave the proxies.
    set_levels(lab2, LAN)
    assert wait_until(lambda: not relayed_endpoint(a, b), 20), wg_peers(a)
    assert overlay_ping(a, b)


def forwards(lab, name, since=0):
    return [line for line in relay_lines(lab, name)[since:] if line.startswith("forward")]


def test_plain_relay_prefers_the_first_node(lab2):
    a, b = lab2.members
    before = len(relay_lines(lab2, "derp-a"))
    with direct_path_cut(lab2):
        set_levels(lab2, PLAIN)
        wait_relayed(lab2)
        assert overlay_ping(a, b), log_text(a)[-3000:]
        assert overlay_ping(b, a), log_text(b)[-3000:]
        assert forwards(lab2, "derp-a", before)
        assert "沃纳中继TCP 已连接: 10.201.0.1:3340" in log_text(a)
    set_levels(lab2, LAN)
    assert wait_until(lambda: not relayed_endpoint(a, b), 20), wg_peers(a)


def test_guaranteed_line_over_tls_fails_over_and_keeps_the_proxy_port(lab2):
    a, b = lab2.members
    with direct_path_cut(lab2):
        set_levels(lab2, TLS)
        wait_relayed(lab2)
        assert overlay_ping(a, b), log_text(a)[-3000:]
        clients = lab2.relay_get("derp-a", "/clients")["clients"]
        keys = {c["key"] for c in clients if c["tls"]}
        assert keys >= {pub_of(a)[:32], pub_of(b)[:32]}, clients
        port_before = relayed_endpoint(a, b)

        # Node A drops both members: their lines move to node B (a relay only forwards between its
        # own clients), and WireGuard's endpoint, the local proxy, stays the same.
        before_b = len(relay_lines(lab2, "derp-b"))
        for m in (a, b):
            control_post_relay(lab2, "derp-a", "/drop", {"key": pub_of(m)})
        assert wait_until(lambda: "沃纳保障线路 切换 10.201.0.1:3341 -> 10.201.0.2:3341 (disconnect)"
                          in log_text(a), 20), log_text(a)[-3000:]
        assert relayed_endpoint(a, b) == port_before
        assert overlay_ping(a, b), log_text(a)[-3000:]
        assert forwards(lab2, "derp-b", before_b)
        # Every tenth 3 s tick the line tries to return to the primary node.
        assert wait_until(lambda: "沃纳保障线路 切换 10.201.0.2:3341 -> 10.201.0.1:3341 (failback)"
                          in log_text(a), 45), log_text(a)[-3000:]
        assert relayed_endpoint(a, b) == port_before
        assert overlay_ping(a, b)
    set_levels(lab2, LAN)
    assert wait_until(lambda: not relayed_endpoint(a, b), 20), wg_peers(a)


def control_post_relay(lab, name, path, body):
    port = vlab.DERP_CONTROL_PORTS[name.split("-")[1]]
    p = lab.server.run(["curl", "-sS", "--max-time", "5", "-X", "POST", "--data-binary", "@-",
                        f"http://127.0.0.1:{port}{path}"],
                       input=json.dumps(body), check=False, timeout=15)
    assert p.returncode == 0, p.stderr
    reply = json.loads(p.stdout)
    assert reply.get("ok"), reply
    return reply


def cli(member, *args):
    """Runs a command of the daemon's program beside member's daemon (its namespaces and env)."""
    argv = member.status_argv()[:-1] + list(args)
    return subprocess.run(argv, capture_output=True, text=True, timeout=120)


def test_ping_names_the_path_direct_then_through_the_plain_relay(lab2):
    a, b = lab2.members
    assert overlay_ping(a, b)
    p = cli(a, "ping", b.name, "-c", "2")
    print(p.stdout, flush=True)
    assert p.returncode == 0, p.stdout + p.stderr
    assert f"来自 {b.name} ({b.assigned_ip()}): seq=1 " in p.stdout, p.stdout
    assert f"路径: 直连 {b.ip}:" in p.stdout, p.stdout
    with direct_path_cut(lab2):
        set_levels(lab2, PLAIN)
        wait_relayed(lab2)
        assert overlay_ping(a, b), log_text(a)[-3000:]
        # By key prefix, as JSON: each answer names the relay node that carried it.
        p = cli(a, "ping", pub_of(b)[:8], "-c", "2", "--json")
        j = json.loads(p.stdout)
        assert j["peer"]["name"] == b.name and j["summary"]["received"] >= 1, j
        assert {(r["path"]["kind"], r["path"]["node"]) for r in j["replies"]} == {
            ("relay-plain", f"{vlab.SERVER_IP}:{vlab.DERP_PLAIN_PORT}")}, j
        p = cli(a, "ping", b.assigned_ip(), "-c", "1")
        print(p.stdout, flush=True)
        assert f"路径: TCP 中继 {vlab.SERVER_IP}:{vlab.DERP_PLAIN_PORT}" in p.stdout, p.stdout
    set_levels(lab2, LAN)
    assert wait_until(lambda: not relayed_endpoint(a, b), 20), wg_peers(a)
    p = cli(a, "ping", "no-such-member", "-c", "1")
    assert p.returncode == 1 and "不在成员表中: no-such-member" in p.stdout + p.stderr, p

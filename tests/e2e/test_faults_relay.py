"""Relay faults on the lab: real daemons, wireguard-go, the lab relays, faults made with signals,
iptables and ip. Two members talk over the guaranteed line (TLS, nodes A and B) or the UDP relay
while a node dies, goes silent, or a member's address changes under it.

The lab relays do not forward between each other: both members must sit on the same node for
their pings to pass, so each trial starts with both members on node A.

VORNA_RELAY_TRIALS sets the number of node deaths measured (default 3; the figures were taken with
10); the gaps' p50 and p95 are printed.
"""

import os
import re
import signal
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import lab as vlab  # noqa: E402
from test_join import log_text, pub_of, wait_until  # noqa: E402
from test_relay import LAN, TLS, UDP, relayed_endpoint, set_levels  # noqa: E402

TRIALS = int(os.environ.get("VORNA_RELAY_TRIALS", "3"))
NODE_A = f"{vlab.DERP_HOSTS['a']}:{vlab.DERP_TLS_PORT}"
NODE_B = f"{vlab.DERP_HOSTS['b']}:{vlab.DERP_TLS_PORT}"


class Pinger:
    """ping from one member to an overlay address in the background; which sequence numbers were
    answered tells the loss and the longest gap."""

    def __init__(self, member, addr, interval, count):
        self.interval, self.count = interval, count
        self.proc = member.host.popen(
            ["ping", "-n", "-i", str(interval), "-W", "1", "-c", str(count), addr],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def finish(self):
        out, _ = self.proc.communicate(timeout=self.interval * self.count + 30)
        seqs = sorted({int(m) for m in re.findall(r"icmp_seq=(\d+) ttl=", out)})
        return seqs

    def loss_and_gap(self):
        seqs = self.finish()
        if not seqs:
            return 1.0, self.interval * self.count
        edges = [0] + seqs + [self.count + 1]
        gap = max(b - a for a, b in zip(edges, edges[1:])) * self.interval
        return 1.0 - len(seqs) / self.count, gap


def tls_clients(lab, tag):
    try:
        clients = lab.relay_get(f"derp-{tag}", "/clients")["clients"]
    except vlab.LabError:
        return set()
    return {c["key"] for c in clients if c["tls"]}


def both_on(lab, tag):
    want = {pub_of(m)[:32] for m in lab.members}
    return want <= tls_clients(lab, tag)


def relay_argv(lab, tag):
    tls = os.path.join(lab.workdir, "tls")
    host = vlab.DERP_HOSTS[tag]
    return [lab.derp_bin, "--listen", f"{host}:{vlab.DERP_PLAIN_PORT}",
            "--tls-listen", f"{host}:{vlab.DERP_TLS_PORT}",
            "--tls-cert", os.path.join(tls, "relay.pem"), "--tls-key", os.path.join(tls, "relay.key"),
            "--control-listen", f"127.0.0.1:{vlab.DERP_CONTROL_PORTS[tag]}",
            "--server-info", f"vorna-lab-derp-{tag}"]


def kill_relay(lab, tag):
    proc = lab.relay_procs[f"derp-{tag}"]
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=10)


def start_relay(lab, tag):
    lab._start_ready(f"derp-{tag}", relay_argv(lab, tag))


def black_hole(lab, tag, on):
    """Node `tag`'s TLS port drops everything, both ways, without a reset."""
    host, port = vlab.DERP_HOSTS[tag], str(vlab.DERP_TLS_PORT)
    op = "-I" if on else "-D"
    for chain, rule in (("INPUT", ["-d", host, "--dport", port]),
                        ("OUTPUT", ["-s", host, "--sport", port])):
        lab.server.run(["iptables", "-w", op, chain, "-p", "tcp", *rule, "-j", "DROP"],
                       check=on, timeout=20)


def percentile(values, p):
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(round(p / 100.0 * len(s) + 0.5)) - 1))
    return s[k]


def on_tls_line(lab):
    a, b = lab.members
    set_levels(lab, TLS)
    for x, y in ((a, b), (b, a)):
        assert wait_until(lambda: relayed_endpoint(x, y), 30), (x.name, log_text(x)[-2000:])
    assert wait_until(lambda: a.ping(b.assigned_ip()), 40, step=0.5), log_text(a)[-3000:]


def test_relay_node_death_moves_the_line_to_the_next_node(lab2):
    a, b = lab2.members
    on_tls_line(lab2)
    target = b.assigned_ip()
    port_before = relayed_endpoint(a, b)
    gaps = []
    try:
        for trial in range(TRIALS):
            # Both members back on node A (failback every 30 s) before it dies again.
            assert wait_until(lambda: both_on(lab2, "a"), 75, step=1), (
                trial, tls_clients(lab2, "a"), tls_clients(lab2, "b"), log_text(a)[-3000:])
            assert wait_until(lambda: a.ping(target), 20, step=0.5), log_text(a)[-3000:]
            pinger = Pinger(a, target, 0.05, 240)  # 12 s
            time.sleep(2)
            kill_relay(lab2, "a")
            loss, gap = pinger.loss_and_gap()
            gaps.append(gap)
            print(f"trial {trial + 1}: gap {gap:.2f} s, loss {loss * 100:.1f} %")
            assert both_on(lab2, "b"), (tls_clients(lab2, "b"), log_text(a)[-3000:])
            assert relayed_endpoint(a, b) == port_before
            assert relayed_endpoint(b, a)
            start_relay(lab2, "a")
        p50, p95 = percentile(gaps, 50), percentile(gaps, 95)
        print(f"relay node death over {len(gaps)} trials: gap p50 {p50:.2f} s, p95 {p95:.2f} s")
        assert f"沃纳保障线路 切换 {NODE_A} -> {NODE_B} (disconnect)" in log_text(a)
        assert max(gaps) < 8.0, gaps
    finally:
        if lab2.relay_procs["derp-a"].poll() is not None:
            start_relay(lab2, "a")


def test_silent_node_is_left_and_failback_to_it_loses_nothing(lab2):
    """Node A black-holed under both members: they notice it without any reset and move to B;
    then every failback attempt dials the dropping node while B keeps carrying the traffic."""
    a, b = lab2.members
    on_tls_line(lab2)
    target = b.assigned_ip()
    assert wait_until(lambda: both_on(lab2, "a"), 75, step=1), log_text(a)[-3000:]
    assert wait_until(lambda: a.ping(target), 20, step=0.5)
    log_a, log_b = len(log_text(a)), len(log_text(b))
    try:
        pinger = Pinger(a, target, 0.2, 150)  # 30 s at 5 pings/s
        time.sleep(1)
        black_hole(lab2, "a", True)
        print(f"  node A black-holed at {time.strftime('%H:%M:%S')}")
        loss, gap = pinger.loss_and_gap()
        print(f"silent node A: traffic back through B after {gap:.1f} s, loss {loss * 100:.1f} %")
        new = log_text(a)[log_a:]
        for m, text in ((a, new), (b, log_text(b)[log_b:])):
            for line in text.splitlines():
                if "TCP 连接断开" in line or "切换" in line:
                    print(f"  {m.name}: {line}")
        assert f"沃纳保障线路 切换 {NODE_A} -> {NODE_B} (disconnect)" in new, new[-3000:]
        assert gap < 25.0, new[-3000:]

        # Two minutes with the primary still dropping: four failback attempts at least.
        log_a = len(log_text(a))
        pinger = Pinger(a, target, 0.2, 600)
        loss, gap = pinger.loss_and_gap()
        new = log_text(a)[log_a:]
        attempts = new.count(f"尝试回切主节点 {vlab.DERP_HOSTS['a']}:")
        print(f"failback to a dropping primary: loss {loss * 100:.2f} % over 120 s "
              f"(longest gap {gap:.1f} s, {attempts} failback attempts)")
        assert attempts >= 3, new[-3000:]
        assert loss < 0.01, new[-3000:]
        assert f"保留当前连接 {NODE_B} reason=failback" in new, new[-3000:]
    finally:
        black_hole(lab2, "a", False)


def test_udp_relay_recovers_after_the_members_address_changes(lab2):
    a, b = lab2.members
    set_levels(lab2, UDP)
    for x, y in ((a, b), (b, a)):
        assert wait_until(lambda: relayed_endpoint(x, y), 30), (x.name, log_text(x)[-2000:])
    target = b.assigned_ip()
    assert wait_until(lambda: a.ping(target), 40, step=0.5), log_text(a)[-3000:]
    old, new_ip = a.ip, f"{vlab.LAN_PREFIX}.{60 + a.index}"
    log_a = len(log_text(a))
    try:
        # DHCP gave member a another address on the same LAN.
        a.host.run(["ip", "addr", "del", f"{old}/24", "dev", "eth0"])
        a.host.run(["ip", "addr", "add", f"{new_ip}/24", "dev", "eth0"])
        a.host.run(["ip", "route", "replace", "default", "via", vlab.SERVER_IP])
        changed = time.time()
        assert wait_until(lambda: a.ping(target), 30, step=0.5), log_text(a)[log_a:][-3000:]
        took = time.time() - changed
        print(f"UDP relay: pings through again {took:.1f} s after the address changed")
        new = log_text(a)[log_a:]
        assert "[DERP-UDP] 本机出口地址已变" in new or "[DERP-UDP] 上行发送失败" in new, new[-3000:]
        bound = lab2.relay_get("derpudp", "/members").get("members", [])
        assert any(m["id"] == pub_of(a)[:32] and m["addr"].startswith(new_ip + ":")
                   for m in bound), bound
    finally:
        a.host.run(["ip", "addr", "del", f"{new_ip}/24", "dev", "eth0"], check=False)
        a.host.run(["ip", "addr", "add", f"{old}/24", "dev", "eth0"], check=False)
        a.host.run(["ip", "route", "replace", "default", "via", vlab.SERVER_IP], check=False)
        set_levels(lab2, LAN)

"""The data plane for real: wireguard-go in two lab namespaces driven by vorna-dp-tool.

The checks that hold for either back-end are helpers taking the back-end; the lab VM's kernel
suite (tests/vm/guest/kernel) runs them on kernel WireGuard."""

import json
import os
import queue
import signal
import subprocess
import threading
import time

import pytest

TOOL = os.path.join("testbed", "dptool", "vorna-dp-tool")
SAME = "[INFO] WireGuard 优化: 配置完全一致，已拦截空下发防止断流"


def keypair():
    priv = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
    pub = subprocess.run(["wg", "pubkey"], input=priv, capture_output=True, text=True,
                         check=True).stdout.strip()
    return priv, pub


class DpTool:
    """One vorna-dp-tool process inside a lab host; commands in, one JSON answer each."""

    def __init__(self, host, build_dir, backend="userspace"):
        path = os.path.abspath(os.path.join(build_dir, TOOL))
        if not os.path.exists(path):
            pytest.skip(f"{path} is not built")
        self.host = host
        self.p = host.popen([path, "--backend", backend], stdin=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.events = []
        threading.Thread(target=self._pump, daemon=True).start()
        assert self._next()["event"] == "ready"

    def _pump(self):
        for line in self.p.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def _next(self, timeout=60):
        msg = self.lines.get(timeout=timeout)
        assert msg is not None, "vorna-dp-tool ended"
        return msg

    def cmd(self, line, ok=True):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        while True:
            msg = self._next()
            if "event" in msg:
                self.events.append(msg)
                continue
            if ok:
                assert msg["ok"], msg
            return msg

    def apply(self, priv, port, peers=(), remove=()):
        body = {"private_key": priv, "listen_port": port, "peers": list(peers), "remove": list(remove)}
        return self.cmd("apply " + json.dumps(body))

    def wait_event(self, kind, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for e in self.events:
                if e.get("event") == kind:
                    return e
            try:
                msg = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            assert msg is not None, "vorna-dp-tool ended"
            self.events.append(msg)
        raise AssertionError(f"no {kind} event")

    def children(self):
        pids = []
        for tid in os.listdir(f"/proc/{self.p.pid}/task"):
            with open(f"/proc/{self.p.pid}/task/{tid}/children") as f:
                pids += [int(x) for x in f.read().split()]
        return pids


def ping(host, addr, tries=10):
    for _ in range(tries):
        if host.run(["ping", "-c1", "-W1", addr], check=False).returncode == 0:
            return True
    return False


def allowed_order(host, pub):
    out = host.run(["wg", "show", "vorna0", "allowed-ips"]).stdout
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] == pub:
            return fields[1:]
    return []


def make_pair(lab, build_dir, backend="userspace"):
    """Two lab hosts on one segment, each with a vorna-dp-tool of `backend`."""
    wan = lab.segment("wan")
    a = lab.host("a")
    a.link(wan, "10.201.0.2/24")
    b = lab.host("b")
    b.link(wan, "10.201.0.3/24")
    return a, DpTool(a, build_dir, backend), b, DpTool(b, build_dir, backend)


@pytest.fixture
def pair(lab, build_dir):
    return make_pair(lab, build_dir)


def test_userspace_interface_lifecycle(pair):
    check_interface_lifecycle(pair, "userspace")


def check_interface_lifecycle(pair, backend):
    """Up, peers, an unchanged set sent as nothing, allowed IPs in the device's order, counters,
    removal and tear-down, on `backend`."""
    a, ta, b, tb = pair
    (pa, ka), (pb, kb) = keypair(), keypair()
    ta.cmd("up 10.9.0.1/24 1380 10.9.0.0/24")
    tb.cmd("up 10.9.0.2 0 10.9.0.0/24")
    assert "mtu 1380" in a.run(["ip", "link", "show", "dev", "vorna0"]).stdout
    assert "10.9.0.2/32" in b.run(["ip", "addr", "show", "dev", "vorna0"]).stdout
    assert "10.9.0.0/24 dev vorna0" in a.run(["ip", "route"]).stdout

    peer_b = {"public_key": kb, "endpoint": "10.201.0.3:51820", "allowed_ips": ["10.9.0.2"],
              "keepalive": 5}
    peer_a = {"public_key": ka, "endpoint": "10.201.0.2:51820", "allowed_ips": ["10.9.0.1/32"],
              "keepalive": 5}
    assert SAME not in ta.apply(pa, 51820, [peer_b])["log"]
    tb.apply(pb, 51820, [peer_a])
    assert ping(a, "10.9.0.2"), "no ping across the tunnel"

    # The same set again: nothing is sent.
    before = a.run(["wg", "show", "vorna0", "dump"]).stdout.splitlines()[1].split("\t")[:4]
    assert SAME in ta.apply(pa, 51820, [peer_b])["log"]
    after = a.run(["wg", "show", "vorna0", "dump"]).stdout.splitlines()[1].split("\t")[:4]
    assert before == after

    # Allowed IPs: a new network is a change; the same networks in any order (the device keeps
    # its own) are not, so no weld resends the peer.
    peer_b["allowed_ips"] = ["10.9.0.2/32", "10.9.0.100/32"]
    assert SAME not in ta.apply(pa, 51820, [peer_b])["log"]
    order = allowed_order(a, kb)
    assert sorted(order) == ["10.9.0.100/32", "10.9.0.2/32"]
    peer_b["allowed_ips"] = order
    assert SAME in ta.apply(pa, 51820, [peer_b])["log"]
    peer_b["allowed_ips"] = list(reversed(order))
    assert SAME in ta.apply(pa, 51820, [peer_b])["log"]
    assert ping(a, "10.9.0.2")

    # Counters, handshake, endpoint, listen port, the redacted dump.
    totals = ta.cmd("stats")
    assert totals["rx"] > 0 and totals["tx"] > 0 and totals["handshake"] > time.time() - 300
    one = ta.cmd("stats " + kb)
    assert one["endpoint"] == "10.201.0.3:51820" and one["rx"] > 0
    assert ta.cmd("port")["port"] == 51820
    dump = ta.cmd("dump")["dump"]
    assert pa not in dump
    assert dump.splitlines()[0].split("\t")[0] == "REDACTED"
    assert kb in dump

    # Removal.
    ta.apply(pa, 51820, remove=[kb])
    assert kb not in a.run(["wg", "show", "vorna0", "dump"]).stdout
    assert not ping(a, "10.9.0.2", tries=2)

    # Tear-down: the link (and wireguard-go's socket and the child) are gone.
    ta.cmd("down")
    state = ta.cmd("exists")
    assert not state["exists"] and not state["supervised"]
    assert a.run(["ip", "link", "show", "dev", "vorna0"], check=False).returncode != 0
    if backend == "userspace":
        assert "vorna0.sock" not in a.run(["ls", "/var/run/wireguard"]).stdout
    assert ta.children() == []
    assert ta.cmd("down")["ok"]  # a missing interface is already down


def test_dead_wireguard_go_is_reported_and_rebuilt(pair):
    _, _, b, tb = pair
    tb.cmd("up 10.9.0.2/24 1380 10.9.0.0/24")
    kids = tb.children()
    assert len(kids) == 1
    os.kill(kids[0], signal.SIGKILL)
    lost = tb.wait_event("lost")
    assert lost["name"] == "vorna0" and "killed" in lost["why"].lower()
    assert not tb.cmd("exists")["supervised"]
    tb.cmd("up 10.9.0.2/24 1380 10.9.0.0/24")
    assert tb.cmd("exists")["supervised"]
    assert b.run(["ip", "link", "show", "dev", "vorna0"]).returncode == 0
    tb.cmd("down")


def test_forwarding_hold_leaves_one_copy_of_each_rule(pair):
    check_forwarding_hold(pair)


def check_forwarding_hold(pair):
    a, ta, _, _ = pair
    ta.cmd("up 10.9.0.1/24 1380 10.9.0.0/24")  # takes the hold once already
    for _ in range(2):
        assert ta.cmd("hold-forwarding")["held"]
    fwd = [l for l in a.run(["iptables", "-S", "FORWARD"]).stdout.splitlines() if "vorna0" in l]
    mangle = [l for l in a.run(["iptables", "-t", "mangle", "-S"]).stdout.splitlines()
              if "vorna0" in l]
    assert fwd == ["-A FORWARD -s 10.9.0.0/16 -d 10.9.0.0/16 -i vorna0 -o vorna0 -j ACCEPT"]
    # The kernel refuses path-MTU clamping in INPUT, so only the outgoing rule can exist; the
    # incoming one is attempted and its failure ignored.
    assert mangle == ["-A OUTPUT -o vorna0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS "
                      "--clamp-mss-to-pmtu"]
    assert a.run(["cat", "/proc/sys/net/ipv4/ip_forward"]).stdout.strip() == "1"
    assert a.run(["cat", "/proc/sys/net/ipv4/conf/vorna0/forwarding"]).stdout.strip() == "1"
    ta.cmd("down")

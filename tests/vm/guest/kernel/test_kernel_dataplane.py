"""The data plane on kernel WireGuard, driven directly (vorna-dp-tool --backend kernel) in lab
namespaces inside the lab VM: the lifecycle and forwarding checks of tests/e2e/test_dataplane.py
on the kernel, a configuration the kernel refuses, and 1000 peers configured and read back whole
through our own netlink control."""

import base64
import json
import os
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import netlab  # noqa: E402
import test_dataplane as e2e_dp  # noqa: E402

PEERS = 1000


@pytest.fixture
def lab():
    with netlab.Lab() as l:
        yield l


@pytest.fixture
def kpair(lab, build_dir):
    return e2e_dp.make_pair(lab, build_dir, "kernel")


def is_kernel_link(host):
    return "wireguard" in host.run(["ip", "-d", "link", "show", "dev", "vorna0"]).stdout


def test_interface_lifecycle_on_the_kernel(kpair):
    a, ta, _, _ = kpair
    ta.cmd("up 10.9.0.1/24 1380 10.9.0.0/24")
    assert is_kernel_link(a)
    e2e_dp.check_interface_lifecycle(kpair, "kernel")


def test_forwarding_hold_leaves_one_copy_of_each_rule_on_the_kernel(kpair):
    e2e_dp.check_forwarding_hold(kpair)


def test_a_configuration_the_kernel_refuses_is_a_failure(kpair):
    """The kernel refuses a listen port another socket holds; the apply must say so (and the
    next one, which the kernel takes, must not inherit the refusal)."""
    a, ta, _, _ = kpair
    priv, _ = e2e_dp.keypair()
    _, kb = e2e_dp.keypair()
    ta.cmd("up 10.9.0.1/24 1380 10.9.0.0/24")
    holder = a.popen([sys.executable, "-c",
                      "import socket, sys, time\n"
                      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                      "s.bind(('0.0.0.0', 51830))\n"
                      "print('bound', flush=True)\n"
                      "time.sleep(300)\n"], text=True)
    try:
        assert holder.stdout.readline().strip() == "bound"
        peer = {"public_key": kb, "endpoint": "10.201.0.3:51820", "allowed_ips": ["10.9.0.2"]}
        r = ta.cmd("apply " + json.dumps({"private_key": priv, "listen_port": 51830,
                                          "peers": [peer]}), ok=False)
        assert not r["ok"], r
        assert r["error"].startswith("配置 WireGuard 失败"), r
        # Reported, not half-done in silence: the port is not the refused one.
        assert a.run(["wg", "show", "vorna0", "listen-port"]).stdout.strip() != "51830"
    finally:
        holder.kill()
        holder.wait(timeout=10)
    r = ta.apply(priv, 51831, [peer])
    assert r["ok"] and a.run(["wg", "show", "vorna0", "listen-port"]).stdout.strip() == "51831"
    assert kb in a.run(["wg", "show", "vorna0", "peers"]).stdout.split()


def rand_key():
    return base64.b64encode(os.urandom(32)).decode()


def many_peers(n):
    """`n` peers with loopback endpoints (nothing leaves the namespace; no keepalive but on a
    few), one /32 each, some IPv6; the first carries 300 more networks, more than one netlink
    message holds, so it is cut across messages both ways."""
    peers = []
    for i in range(n):
        allowed = [f"10.9.{i // 250}.{i % 250 + 1}/32"]
        if i % 50 == 7:
            allowed.append(f"fd00:9::{i:x}/128")
        if i == 0:
            allowed += [f"10.10.{j // 250}.{j % 250 + 1}/32" for j in range(300)]
        ep = f"[::1]:{40000 + i}" if i % 100 == 3 else f"127.0.{i // 250}.{i % 250 + 1}:{40000 + i}"
        peers.append({"public_key": rand_key(), "endpoint": ep, "allowed_ips": allowed,
                      "keepalive": 25 if i % 100 == 0 else 0})
    return peers


def wg_dump_peers(host):
    """Public key -> (endpoint, allowed set, keepalive) from the kernel's own tool."""
    out = host.run(["wg", "show", "vorna0", "dump"]).stdout.splitlines()
    peers = {}
    for line in out[1:]:
        f = line.split("\t")
        allowed = set() if f[3] == "(none)" else set(f[3].split(","))
        keep = 0 if f[7] == "off" else int(f[7])
        peers[f[0]] = (f[2] if f[2] != "(none)" else "", allowed, keep)
    return peers, int(out[0].split("\t")[2])


def test_1000_peers_are_configured_and_read_back_whole(lab, build_dir):
    host = lab.host("a")
    tool = e2e_dp.DpTool(host, build_dir, "kernel")
    tool.cmd("up 10.9.0.1/16 1380 10.9.0.0/16")
    priv, _ = e2e_dp.keypair()
    peers = many_peers(PEERS)
    want = {p["public_key"]: (p["endpoint"], set(p["allowed_ips"]), p["keepalive"])
            for p in peers}

    t0 = time.monotonic()
    r = tool.apply(priv, 51840, peers)
    took_set = time.monotonic() - t0
    assert e2e_dp.SAME not in r["log"]
    # The kernel holds all of it (its own tool reads it).
    got, port = wg_dump_peers(host)
    assert port == 51840 and len(got) == PEERS
    assert got == want

    # Our control reads it back whole: every peer, every network, across the dump's messages.
    t0 = time.monotonic()
    back = tool.cmd("peers")
    took_read = time.monotonic() - t0
    assert back["listen_port"] == 51840
    ours = {p["public_key"]: (p["endpoint"], set(p["allowed_ips"]), p["keepalive"])
            for p in back["peers"]}
    assert len(back["peers"]) == PEERS, "a peer was read twice or lost"
    assert ours == want

    # Read back and compared, the same list sends nothing.
    assert e2e_dp.SAME in tool.apply(priv, 51840, peers)["log"]
    # Half removed: the other half is untouched.
    gone = [p["public_key"] for p in peers[::2]]
    tool.apply(priv, 51840, remove=gone)
    got, _ = wg_dump_peers(host)
    assert got == {k: v for k, v in want.items() if k not in set(gone)}
    print(f"\n[kernel] {PEERS} peers: configure {took_set:.2f} s, read back {took_read:.2f} s "
          f"(emulated)", flush=True)
    tool.cmd("down")

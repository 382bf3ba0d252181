"""Joining a networking space end to end: members running our daemon on the lab network of
testbed/lab/lab.py, driven through the lab control server's control API (push, kick, refuse).

One lab with three members serves the whole module; tests that stop or break a member put it back
(restart) before they end, so the order of the tests does not matter for the others.
"""

import json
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

TOKEN_INVALID = "token无效或者过期。"
IFACE = "vorna0"


def wait_until(pred, timeout, step=0.2):
    """Polls pred (bounded); returns its last value."""
    deadline = time.time() + timeout
    while True:
        v = pred()
        if v or time.time() >= deadline:
            return v
        time.sleep(step)


def wg_peers(member):
    """Public key -> {endpoint, allowed, handshake, rx, tx} from `wg show vorna0 dump`."""
    p = member.host.run(["wg", "show", IFACE, "dump"], check=False, timeout=10)
    peers = {}
    if p.returncode != 0:
        return peers
    for line in p.stdout.splitlines()[1:]:
        f = line.split("\t")
        if len(f) < 8:
            continue
        peers[f[0]] = {"endpoint": f[2], "allowed": f[3], "handshake": int(f[4]),
                       "rx": int(f[5]), "tx": int(f[6])}
    return peers


def iface_exists(member):
    return member.host.run(["ip", "link", "show", IFACE], check=False, timeout=10).returncode == 0


def pub_of(member):
    with open(os.path.join(member.config_dir, "public.key")) as f:
        return f.read().strip()


def log_text(member):
    try:
        with open(member.log_path, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def control_post(lab, path, body):
    p = lab.server.run(["curl", "-sS", "--max-time", "5", "-X", "POST", "--data-binary", "@-",
                        f"http://127.0.0.1:{vlab.CONTROL_PORT}{path}"],
                       input=json.dumps(body), check=False, timeout=15)
    assert p.returncode == 0, p.stderr
    reply = json.loads(p.stdout)
    assert reply.get("ok"), reply
    return reply


def push(lab, member, msg):
    control_post(lab, "/push", {"pub": pub_of(member), "text": json.dumps(msg)})


def received(lab):
    return lab.control_get("/received").get("lines", [])


def keypair():
    priv = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
    pub = subprocess.run(["wg", "pubkey"], input=priv, capture_output=True, text=True,
                         check=True).stdout.strip()
    return pub


def peer(pub, ip, endpoint, online=True, node="lab-fake"):
    return {"node_id": node, "public_key": pub, "assigned_ip": ip, "allowed_ips": [f"{ip}/32"],
            "selected_endpoint": endpoint, "selection_level": "LEVEL_1_LAN_DIRECT",
            "use_derp_fallback": False, "use_turn_relay": False, "is_online": online}


def stop(member):
    member.terminate()
    member.finish(time.time() + 6)


def restart(lab, member, timeout=60):
    """Stops a member (SIGTERM) and starts it again; waits until it has an address and pings the
    gateway."""
    stop(member)
    member.start()
    assert wait_until(lambda: member.assigned_ip() and member.ping(vlab.GATEWAY_IP), timeout,
                      step=1.0), log_text(member)[-3000:]


@pytest.fixture(scope="module")
def lab3(build_dir):
    binary = os.path.join(build_dir, vlab.DAEMON)
    if not os.access(binary, os.X_OK):
        pytest.skip(f"{binary} is not built")
    with vlab.VornaLab(build_dir, members=3) as lab:
        result = lab.wait_joined(90)
        if not all(r["joined"] for r in result.values()):
            if any("客户端尚未支持常驻运行" in line for r in result.values()
                   for line in r["last_lines"]):
                pytest.skip("this build's client cannot run the daemon yet")
            text = "\n".join(f"{n}: {r['state']} ip={r['assigned_ip']}\n  " +
                             "\n  ".join(r["last_lines"]) for n, r in result.items())
            pytest.fail(f"members did not join:\n{text}")
        yield lab


def test_three_members_weld_and_reach_each_other_and_the_gateway(lab3):
    members = lab3.members
    addrs = {m.name: m.assigned_ip() for m in members}
    assert all(addrs.values()), addrs
    assert len(set(addrs.values())) == 3
    for m in members:
        # Logged once the grant is applied and the phase is Welded.
        assert f"已连接: sn={m.name} ip={addrs[m.name]}" in log_text(m), m.name
        others = [o for o in members if o is not m]

        def lan_direct():
            # LAN-direct: every other member is a peer at its lab LAN address.
            peers = wg_peers(m)
            return all(pub_of(o) in peers and peers[pub_of(o)]["endpoint"].startswith(o.ip + ":")
                       and peers[pub_of(o)]["allowed"] == f"{addrs[o.name]}/32" for o in others)
        # Members that joined later reach the earlier ones through diffs: allow them to arrive.
        assert wait_until(lan_direct, 15), (m.name, wg_peers(m), log_text(m)[-3000:])
    for m in members:
        assert m.ping(vlab.GATEWAY_IP, tries=5), f"{m.name} -> gateway"
        for o in members:
            if o is not m:
                assert m.ping(addrs[o.name], tries=5), f"{m.name} -> {o.name}"


def test_status_prints_the_lines_of_a_joined_member(lab3):
    m = lab3.members[0]
    rc, out = m.status()
    assert rc == 0
    ip = m.assigned_ip()
    want = [
        "version: 1.1.122",
        f"sn: {m.name}",
        f"server: {lab3.server_url}",
        "runtime.connected: true",
        f"runtime.assigned_ip: {ip}",
        f"interface {IFACE} exists: true",
        f"ui_listen: {m.ip}:{vlab.UI_PORT}",
        "ui_password_set: false",
    ]
    lines = out.splitlines()
    for w in want:
        assert w in lines, f"missing {w!r} in:\n{out}"
    for prefix in ("dataplane: ", "当前网络流量模式: ", "沃纳保障线路(DERP): ", "P2P映射: ", "QoS: ",
                   "auto_connect: true user_stopped: false force_update: false"):
        assert any(line.startswith(prefix) for line in lines), f"missing {prefix!r} in:\n{out}"


def test_diffs_change_only_the_named_peers(lab3):
    check_diffs_change_only_the_named_peers(lab3)


def check_diffs_change_only_the_named_peers(lab):
    """Diffs pushed to the lab's first member add, move and remove fake peers; its real peers
    (the other members) keep their endpoint, handshake and counters."""
    m1, others = lab.members[0], lab.members[1:]
    for o in others:
        assert m1.ping(o.assigned_ip(), tries=3)
    before = wg_peers(m1)
    reals = [pub_of(o) for o in others]
    assert all(before[p]["rx"] > 0 for p in reals)

    # A snapshot under our own sequence numbers, then diffs on top of it.
    snap_peers = [peer(pub_of(o), o.assigned_ip(),
                       f"{o.ip}:{before[pub_of(o)]['endpoint'].split(':')[1]}", node=o.name)
                  for o in others]
    push(lab, m1, {"version": 1, "event": "snap", "seq": 1000, "peers": snap_peers,
                   "derp_fingerprint": "", "qos_fingerprint": ""})
    x, y = keypair(), keypair()
    push(lab, m1, {"version": 1, "event": "diff", "seq": 1001, "base": 1000,
                   "add": [peer(x, "10.9.0.200", "10.201.0.200:51820"),
                           peer(y, "10.9.0.201", "10.201.0.201:51820")]})
    assert wait_until(lambda: x in wg_peers(m1) and y in wg_peers(m1), 10), wg_peers(m1)
    push(lab, m1, {"version": 1, "event": "diff", "seq": 1002, "base": 1001,
                   "update": [{"public_key": x, "selected_endpoint": "10.201.0.202:51821"}],
                   "delete": [y]})
    assert wait_until(lambda: wg_peers(m1).get(x, {}).get("endpoint") == "10.201.0.202:51821"
                      and y not in wg_peers(m1), 10), wg_peers(m1)
    after = wg_peers(m1)
    # The members' peers were left alone: same endpoint and handshake, counters never reset.
    for p in reals:
        assert after[p]["endpoint"] == before[p]["endpoint"]
        assert after[p]["handshake"] == before[p]["handshake"]
        assert after[p]["rx"] >= before[p]["rx"]
    assert m1.ping(others[0].assigned_ip(), tries=3)

    # Offline and revoked peers are removed.
    push(lab, m1, {"version": 1, "event": "diff", "seq": 1003, "base": 1002,
                   "update": [{"public_key": x, "is_online": False}]})
    assert wait_until(lambda: x not in wg_peers(m1), 10), wg_peers(m1)
    z = keypair()
    push(lab, m1, {"version": 1, "event": "diff", "seq": 1004, "base": 1003,
                   "add": [peer(z, "10.9.0.203", "10.201.0.203:51820")]})
    assert wait_until(lambda: z in wg_peers(m1), 10)
    push(lab, m1, {"version": 1, "event": "diff", "seq": 1005, "base": 1004,
                   "revoke_keys": [z]})
    assert wait_until(lambda: z not in wg_peers(m1), 10), wg_peers(m1)
    assert all(p in wg_peers(m1) for p in reals)


def test_diff_with_a_wrong_base_brings_resync_and_a_fresh_snap(lab3):
    m1 = lab3.members[0]
    pub = pub_of(m1)
    n_before = len(received(lab3))
    push(lab3, m1, {"version": 1, "event": "diff", "seq": 999999, "base": 999998,
                    "delete": [pub_of(lab3.members[1])]})
    line = f"up pub={pub} kind=resync"
    assert wait_until(lambda: line in received(lab3)[n_before:], 10), received(lab3)[n_before:]
    # The server's snap restores the member list: member-2 stays a peer and answers.
    assert wait_until(lambda: pub_of(lab3.members[1]) in wg_peers(m1), 10)
    assert m1.ping(lab3.members[1].assigned_ip(), tries=5)


def test_kick_other_than_dup_stops_redialling_and_dup_does_not(lab3):
    m2, m3 = lab3.members[1], lab3.members[2]
    p2, p3 = pub_of(m2), pub_of(m3)

    n = len(received(lab3))
    control_post(lab3, "/kick", {"pub": p2, "why": "dup"})
    assert wait_until(lambda: any(line.startswith(f"join pub={p2}")
                                  for line in received(lab3)[n:]), 30), received(lab3)[n:]

    n = len(received(lab3))
    control_post(lab3, "/kick", {"pub": p3, "why": "admin"})
    time.sleep(12)  # well past the signalling back-off and a slot of the run loop
    assert not any(line.startswith(f"join pub={p3}") for line in received(lab3)[n:])
    assert m3.proc.poll() is None
    # The session is dead: the data plane is torn down once and stays down.
    assert wait_until(lambda: not iface_exists(m3), 40)
    restart(lab3, m3)


def test_token_refused_as_invalid_stops_joining_until_a_user_connect(lab3):
    m3 = lab3.members[2]
    p3 = pub_of(m3)
    stop(m3)
    n = len(received(lab3))
    control_post(lab3, "/refuse", {"status": 401, "body": {"unix": int(time.time()),
                                                             "message": "无效的组网空间 Token"}})
    m3.start()
    assert wait_until(lambda: f"自动连接等待入网失败: {TOKEN_INVALID}" in log_text(m3), 45), \
        log_text(m3)[-3000:]
    time.sleep(10)
    assert not any(line.startswith(f"join pub={p3}") for line in received(lab3)[n:])
    assert not iface_exists(m3)
    restart(lab3, m3)  # a new process is the user's connect


def test_interface_deleted_under_a_member_is_rebuilt_with_auto_connect(lab3):
    m2 = lab3.members[1]
    # `status` may be slow to answer on a loaded machine: an empty answer is no address.
    old_ip = wait_until(m2.assigned_ip, 30)
    assert old_ip
    m2.host.run(["ip", "link", "del", IFACE])
    assert wait_until(lambda: "接口 vorna0 丢失，准备重连" in log_text(m2), 60), \
        log_text(m2)[-3000:]
    assert wait_until(lambda: iface_exists(m2) and m2.ping(vlab.GATEWAY_IP), 60, step=1.0), \
        log_text(m2)[-3000:]
    # runtime.json is written just after the data plane answers.
    assert wait_until(lambda: m2.assigned_ip() == old_ip, 10), m2.status()[1]


def test_interface_deleted_with_auto_connect_off_is_left_down(lab3):
    m3 = lab3.members[2]
    stop(m3)
    # auto_connect off; the pending-reconnect flag makes the new process join exactly once.
    m3.write_config()
    with open(m3.config) as f:
        cfg = f.read().replace("auto_connect: true", "auto_connect: false")
    with open(m3.config, "w") as f:
        f.write(cfg)
    with open(os.path.join(m3.config_dir, ".vorna_pending_reconnect"), "w") as f:
        f.write("lab\n")
    orig_write = m3.write_config
    m3.write_config = lambda: None  # keep the edited configuration on start
    try:
        m3.start()
        assert wait_until(lambda: m3.assigned_ip() and m3.ping(vlab.GATEWAY_IP), 60, step=1.0), \
            log_text(m3)[-3000:]
        m3.host.run(["ip", "link", "del", IFACE])
        assert wait_until(lambda: "接口 vorna0 丢失，准备重连" in log_text(m3), 60)
        time.sleep(8)
        assert not iface_exists(m3)
        status = m3.status()[1]
        assert "runtime.connected: false" in status, status + log_text(m3)[-3000:]
    finally:
        m3.write_config = orig_write
    restart(lab3, m3)


def test_disconnect_command_tears_down_without_touching_the_daemon_signalling(lab3):
    m1 = lab3.members[0]
    pub = pub_of(m1)
    n = len(received(lab3))
    p = m1.host.run([lab3.binary, "disconnect"], env=m1.env(), check=False, timeout=30)
    assert p.returncode == 0, p.stdout + p.stderr
    assert not iface_exists(m1)
    time.sleep(2)
    later = received(lab3)[n:]
    assert not any(line.startswith(f"close pub={pub}") for line in later), later
    assert pub in lab3.control_get("/members").get("members", [])
    restart(lab3, m1)


def test_sigterm_exits_zero_quickly_closes_1000_and_removes_the_interface(lab3):
    m2 = lab3.members[1]
    pub = pub_of(m2)
    n = len(received(lab3))
    t0 = time.time()
    os.kill(m2.proc.pid, signal.SIGTERM)
    rc = m2.proc.wait(timeout=10)
    took = time.time() - t0
    assert rc == 0
    assert took < 5.5, took
    assert wait_until(lambda: f"close pub={pub} code=1000" in received(lab3)[n:], 5), \
        received(lab3)[n:]
    assert not iface_exists(m2)
    with open(os.path.join(m2.config_dir, "runtime.json")) as f:
        assert json.load(f)["connected"] is False
    assert "收到退出信号，关信令 + 拆除" in log_text(m2)
    restart(lab3, m2)

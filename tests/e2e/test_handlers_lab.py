"""What the members do on their own, seen on the lab: the capability answer to "capq" with real
echo round trips, the load carried in the signalling pings, the page's ping of a peer and the
peers' latency, the path watch's lines, a free space applied from the page, and a silent peer
moved down the relay ladder until traffic flows again.

One lab serves the module: the control server's hello asks for the shortest slot (5 s), members
1-3 run from the start with metrics on, member 4 joins and leaves inside the tests. The ladder
test runs last and leaves its rungs behind. Figures are printed with a "[handlers]" prefix.
"""

import json
import os
import re
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import lab as vlab  # noqa: E402
from test_faults import Pinger, joined, start_and_join, stop  # noqa: E402
from test_join import log_text, pub_of, push, received, wait_until, wg_peers  # noqa: E402
from test_status_metrics import parse_exposition, scrape, with_metrics  # noqa: E402
from test_webapi import Api  # noqa: E402

SLOT_S = 5
LAN = "LEVEL_1_LAN_DIRECT"
UDP = "LEVEL_4_DERP_UDP"
PLAIN = "LEVEL_4_DERP_PLAIN"
LOAD_TEXT = re.compile(r"c(\d+)m(\d+)f[01]")
PASSWORD = "lab-handlers-1"


def figure(text):
    print(f"\n[handlers] {text}", flush=True)


@pytest.fixture(scope="module")
def hlab(build_dir):
    binary = os.path.join(build_dir, vlab.DAEMON)
    if not os.access(binary, os.X_OK):
        pytest.skip(f"{binary} is not built")
    with vlab.VornaLab(build_dir, members=4, start_members=False,
                       control_args=["--keepalive", str(SLOT_S)]) as lab:
        for m in lab.members:
            with_metrics(m)
        for m in lab.members[:3]:
            m.start()
        lab._write_state()
        for m in lab.members[:3]:
            assert wait_until(lambda: joined(m), 90, step=1.0), log_text(m)[-3000:]
        yield lab


def member_messages(lab, member, event, since=0):
    """The data messages of one event a member sent, decoded, in arrival order."""
    head = f"msg pub={pub_of(member)} "
    out = []
    for line in received(lab)[since:]:
        if line.startswith(head):
            try:
                j = json.loads(line[len(head):])
            except ValueError:
                continue
            if j.get("event") == event:
                out.append(j)
    return out


def login(member, tmp_path):
    argv = member.status_argv()
    argv[-1:] = ["passwd", PASSWORD]
    p = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stdout + p.stderr
    api = Api(member, str(tmp_path / f"jar-{member.name}"))
    assert wait_until(lambda: api.call("/api/local/auth/status")[0] == 200, 30)
    st, _, data = api.call("/api/local/auth/login", "POST", {"password": PASSWORD})
    assert (st, data) == (200, {"ok": True}), data
    return api


def test_capq_answer_load_ping_and_echo_histogram(hlab):
    a, b, c = hlab.members[:3]
    peers = {pub_of(b): b, pub_of(c): c}
    for o in peers.values():
        assert a.ping(o.assigned_ip(), tries=5)
    # A few slots: every peer observed and echo-probed at least once.
    time.sleep(3 * SLOT_S)

    n = len(received(hlab))
    push(hlab, a, {"version": 1, "event": "capq", "kind": "lab", "peer": pub_of(b)})
    caps = wait_until(lambda: member_messages(hlab, a, "cap", n), 20)
    assert len(caps) == 1, caps
    cap = caps[0]
    figure(f"capq answer: {json.dumps(cap)}")
    assert cap["is_q"] is True and cap["version"] == 1
    assert 0 <= cap["cpu_pct"] <= 100 and 0 <= cap["mem_pct"] <= 100 and cap["mem_mb"] > 0
    edges = {e["public_key"]: e for e in cap.get("edges", [])}
    assert set(edges) == set(peers), edges
    device = wg_peers(a)
    for pub, o in peers.items():
        e = edges[pub]
        # An echo answer over the tunnel on the lab's LAN: milliseconds, never the seconds a
        # handshake estimate gives, never -1.
        assert 0 <= e["rtt_ms"] < 1000, e
        assert device[pub]["handshake"] > 0 and 0 <= e["hs_age_s"] <= 180, (e, device[pub])
        assert e["hs_ep"] == device[pub]["endpoint"] and e["hs_ep"].startswith(f"{o.ip}:"), e
        assert e["mode"] == LAN, e

    # No peer lost: every slot pinged the server with the load text.
    pings = [ln.split("payload=", 1)[1] for ln in received(hlab)
             if ln.startswith(f"ping pub={pub_of(a)} payload=")]
    assert len(pings) >= 2, received(hlab)[-20:]
    for text in pings:
        m = LOAD_TEXT.fullmatch(text)
        assert m and int(m.group(1)) <= 100 and int(m.group(2)) <= 100, text
    assert not member_messages(hlab, a, "lost")
    figure(f"load pings of member-1: {len(pings)}, last {pings[-1]}")

    # The echo probes' round trips are in the metrics.
    _, _, body = scrape(a)
    _, s = parse_exposition(body)
    count = s[("vorna_echo_rtt_seconds_count", ())]
    total = s[("vorna_echo_rtt_seconds_sum", ())]
    figure(f"echo RTT histogram of member-1: {int(count)} samples, mean "
           f"{1000 * total / max(count, 1):.2f} ms")
    assert count >= len(peers), body
    assert 0 < total / count < 1.0


def test_page_ping_peer_latency_and_path_watch(hlab, tmp_path):
    a, b, _, d = hlab.members
    api = login(a, tmp_path)
    st, _, data = api.call(f"/api/local/ping?ip={b.assigned_ip()}")
    figure(f"page ping member-1 -> member-2: {data}")
    assert st == 200 and 0 <= data["latency"] < 1000, data
    assert api.call("/api/local/ping?ip=not-an-ip")[2] == {"latency": -1}

    def latency_of(member):
        st, _, rows = api.call("/api/local/peers")
        row = next((r for r in rows if r.get("id") == member.name), {}) if st == 200 else {}
        return row.get("latency")
    # The background pass runs every 15 s.
    ms = wait_until(lambda: latency_of(b) is not None and latency_of(b) >= 0, 40)
    assert ms, api.call("/api/local/peers")
    figure(f"peers view latency of member-2: {latency_of(b)} ms")

    # Member 4 comes: the watch writes its "new" line; it leaves (the server's diff deletes it):
    # its "gone" line.
    off = len(log_text(a))
    start_and_join(d)
    pd = pub_of(d)[:8]
    new = re.compile(rf"\[P2P\] \S+ pathwatch new ip={re.escape(d.assigned_ip())} lv={LAN} "
                     rf"pub={re.escape(pd)} wg_ep={re.escape(d.ip)}:\d+ hs=-?\d+ rx=\d+ tx=\d+")
    assert wait_until(lambda: new.search(log_text(a)[off:]), 20), log_text(a)[off:][-3000:]
    off = len(log_text(a))
    stop(d)
    gone = re.compile(rf"\[P2P\] \S+ pathwatch gone ip=\S* lv=\S* pub={re.escape(pd)} "
                      rf"prev_ep={re.escape(d.ip)}:\d+")
    assert wait_until(lambda: gone.search(log_text(a)[off:]), 20), log_text(a)[off:][-3000:]
    assert pub_of(d) not in wg_peers(a)


FORWARDER = r"""
import socket, sys, threading
listen, target = sys.argv[1], sys.argv[2]
lh, lp = listen.rsplit(":", 1)
th, tp = target.rsplit(":", 1)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((lh, int(lp)))
srv.listen(16)
print("ready", flush=True)

def pipe(src, dst):
    try:
        while True:
            b = src.recv(65536)
            if not b:
                break
            dst.sendall(b)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

while True:
    c, _ = srv.accept()
    try:
        u = socket.create_connection((th, int(tp)), timeout=10)
        u.settimeout(None)
    except OSError:
        c.close()
        continue
    for x, y in ((c, u), (u, c)):
        threading.Thread(target=pipe, args=(x, y), daemon=True).start()
"""


def builtin_server_url(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        m = re.search(r"^VORNA_DEFAULT_SERVER_URL:STRING=(\S+)$", f.read(), re.M)
    return m.group(1) if m else ""


def config_of(member):
    import yaml  # noqa: PLC0415
    with open(member.config) as f:
        return yaml.safe_load(f)


def test_free_space_from_the_page_joins_the_official_server(hlab, build_dir, tmp_path):
    d = hlab.members[3]
    # The official server is a build setting; in the lab it must be a loopback address, which a
    # forwarder inside member 4's namespace carries to the lab server.
    url = builtin_server_url(build_dir)
    m = re.fullmatch(r"http://(127\.\d+\.\d+\.\d+):(\d+)", url)
    if not m:
        pytest.skip(f"built-in server {url!r} is not on loopback")
    if d.proc is None or d.proc.poll() is not None:
        start_and_join(d)
    fwd = d.host.popen(["/usr/bin/python3", "-c", FORWARDER, f"{m.group(1)}:{m.group(2)}",
                        f"{vlab.SERVER_IP}:{vlab.SIGNAL_PORT}"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    try:
        assert fwd.stdout.readline().strip() == "ready"
        assert config_of(d)["api_mode"] == "custom"
        api = login(d, tmp_path)
        n = len(received(hlab))
        st, _, data = api.call("/api/local/apply_free", "POST", {})
        figure(f"apply_free answer: ok={data.get('ok')} token=...{data.get('token', '')[-6:]}")
        assert st == 200 and data["ok"] is True, data
        token = data["token"]
        assert token.startswith("VORNA_NET_") and token != hlab.token
        lines = received(hlab)[n:]
        assert f"apply_free sn={d.name} token=...{token[-6:]}" in lines, lines

        cfg = config_of(d)
        assert (cfg["api_mode"], cfg.get("server_url") or "", cfg["network_token"]) == \
            ("official", "", token), cfg

        # It leaves the lab's space and joins the free one through the official address.
        pd = pub_of(d)
        hs = re.compile(rf"handshake pub={re.escape(pd)} .* token=\.\.\.{re.escape(token[-6:])}$")
        assert wait_until(lambda: any(hs.match(ln) for ln in received(hlab)[n:]), 60), \
            received(hlab)[n:]
        assert wait_until(lambda: any(ln.startswith(f"join pub={pd} ")
                                      for ln in received(hlab)[n:]), 30)
        assert wait_until(lambda: joined(d), 60, step=1.0), log_text(d)[-3000:]
        st, _, status = api.call("/api/local/status")
        assert status["assigned_ip"] == d.assigned_ip(), status
        assert hlab.members[0].ping(d.assigned_ip(), tries=5)
    finally:
        stop(d)
        fwd.kill()
        fwd.wait(timeout=10)


def lost_modes(lab, member, peer, since):
    return [j.get("mode", "") for j in member_messages(lab, member, "lost", since)
            if j.get("peer") == pub_of(peer)]


def relayed(member, peer):
    return wg_peers(member).get(pub_of(peer), {}).get("endpoint", "").startswith("127.0.0.1:")


def test_lost_peers_move_down_the_ladder_until_pings_flow(hlab):
    """Member 1 stops hearing members 2 and 3 directly (every UDP datagram between their LAN
    addresses dropped); member 3 cannot reach the UDP relay either. Member 1 reports both lost,
    moves member 2 to the UDP relay, member 3 first there and, silent still, on to the plain TCP
    relay; pings flow again on both. The handshake-age rules make this take minutes."""
    a, b, c = hlab.members[:3]
    for o in (b, c):
        assert a.ping(o.assigned_ip(), tries=5)
    pb, pc = pub_of(b), pub_of(c)
    dev = wg_peers(a)
    assert all(not relayed(a, o) for o in (b, c)), dev
    now = time.time()
    ages = {o.name: int(now - dev[pub_of(o)]["handshake"]) for o in (b, c)}

    rules = []

    def drop(member, *rule):
        member.host.run(["iptables", "-w", "-I", *rule, "-j", "DROP"], timeout=20)
        rules.append((member, rule))

    pingers = []
    n = len(received(hlab))
    off = len(log_text(a))
    try:
        for o in (b, c):
            drop(a, "INPUT", "-s", o.ip, "-p", "udp")
            drop(a, "OUTPUT", "-d", o.ip, "-p", "udp")
        drop(c, "OUTPUT", "-d", vlab.SERVER_IP, "-p", "udp", "--dport", str(vlab.DERPUDP_PORT))
        cut = time.time()
        pingers = [Pinger(a, b.assigned_ip()), Pinger(a, c.assigned_ip())]
        ping_b, ping_c = pingers
        figure(f"direct UDP cut; handshake ages at the cut: {ages}")

        seen = {}

        def note(key, cond):
            if key not in seen and cond:
                seen[key] = time.time() - cut

        # Bounded: the ladder's own rules need about 140 s from the last handshake per peer,
        # 15-20 s more for the second rung.
        deadline = cut + 300
        while time.time() < deadline:
            note("lost b (LAN)", LAN in lost_modes(hlab, a, b, n))
            note("b relayed", relayed(a, b))
            note("lost c (LAN)", LAN in lost_modes(hlab, a, c, n))
            note("lost c (UDP)", UDP in lost_modes(hlab, a, c, n))
            note("c relayed", relayed(a, c))
            note("b answers", a.ping(b.assigned_ip()))
            note("c answers", a.ping(c.assigned_ip()))
            if "b answers" in seen and "c answers" in seen and "lost c (UDP)" in seen:
                time.sleep(3)  # the background pings' run of replies
                break
            time.sleep(1)
        for p in pingers:
            p.stop()
        pingers = []
        trace = log_text(a)[off:]
        figure("seconds after the cut: " + ", ".join(f"{k} {v:.0f}" for k, v in seen.items()))
        for p, o in ((ping_b, b), (ping_c, c)):
            back = p.recovered_at(cut)
            figure(f"member-1 -> {o.name}: {p.summary()}; pings flow again "
                   f"{'never' if back is None else f'{back - cut:.1f} s'} after the cut")

        # Member 2: one "lost" from the LAN level, then the UDP relay's local proxy.
        assert lost_modes(hlab, a, b, n)[:1] == [LAN], member_messages(hlab, a, "lost", n)
        assert f"lost-weld peer={pb[:8]} from={LAN} to={UDP}" in trace, trace[-3000:]
        assert relayed(a, b), wg_peers(a)
        assert ping_b.recovered_at(cut) is not None, ping_b.out[-2000:]
        # Member 3: the UDP rung stays silent, so it is reported again and moved on.
        assert lost_modes(hlab, a, c, n)[:2] == [LAN, UDP], member_messages(hlab, a, "lost", n)
        assert f"lost-weld peer={pc[:8]} from={UDP} to={PLAIN}" in trace, trace[-3000:]
        assert relayed(a, c), wg_peers(a)
        assert ping_c.recovered_at(cut) is not None, ping_c.out[-2000:]
        # The lost messages carry what the slot saw: a silent handshake of more than 120 s.
        for j in member_messages(hlab, a, "lost", n):
            assert j["kind"] == "l0" and j["hs_age_s"] > 120, j
        assert any(ln.startswith("forward") for ln in
                   hlab.relay_get("derpudp", "/received").get("lines", []))
    finally:
        for p in pingers:
            p.stop()
        for member, rule in rules:
            member.host.run(["iptables", "-w", "-D", *rule, "-j", "DROP"], check=False,
                            timeout=20)

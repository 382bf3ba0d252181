"""Networks users really have, on the lab: a member whose uplink has a small MTU behind routers
that drop "fragmentation needed", a member frozen (as in a laptop's sleep) while the world moves
on, a direct path that eats WireGuard's packets while everything else passes, and a lossy, slow
uplink.

One lab serves the module: the control server's hello asks for the shortest slot (5 s) and it
drops a session that has been silent for 15 s, as a real server times out a sleeping member.
Members 1-3 run from the start; member 4 joins while member 3 sleeps. Short forms only; the long
runs are bench/conditions (README). Figures are printed with a "[conditions]" prefix.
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
from test_faults import Pinger, daemon_children, joined, start_and_join, stop  # noqa: E402
from test_join import control_post, log_text, pub_of, wait_until, wg_peers  # noqa: E402

SLOT_S = 5
SESSION_IDLE_S = 15
LAN = "LEVEL_1_LAN_DIRECT"
UDP = "LEVEL_4_DERP_UDP"
PLAIN = "LEVEL_4_DERP_PLAIN"
BLOB_MB = 20
HTTP_PORT = 18080
SMALL_MTU = 1280
# The long forms (bench/conditions) stretch these.
FREEZE_S = int(os.environ.get("VORNA_COND_FREEZE_S", "40"))
LOSS_S = int(os.environ.get("VORNA_COND_LOSS_S", "20"))  # per relay level


def figure(text):
    print(f"\n[conditions] {text}", flush=True)


@pytest.fixture(scope="module")
def clab(build_dir):
    binary = os.path.join(build_dir, vlab.DAEMON)
    if not os.access(binary, os.X_OK):
        pytest.skip(f"{binary} is not built")
    with vlab.VornaLab(build_dir, members=4, start_members=False,
                       control_args=["--keepalive", str(SLOT_S),
                                     "--session-idle", str(SESSION_IDLE_S)]) as lab:
        for m in lab.members[:3]:
            m.start()
        lab._write_state()
        for m in lab.members[:3]:
            assert wait_until(lambda: joined(m), 90, step=1.0), log_text(m)[-3000:]
        yield lab


def set_level(lab, member, level):
    control_post(lab, "/level", {"pub": pub_of(member), "level": level, "endpoint": ""})


def relayed(member, peer):
    return wg_peers(member).get(pub_of(peer), {}).get("endpoint", "").startswith("127.0.0.1:")


def on_level(member, peer, level):
    ep = wg_peers(member).get(pub_of(peer), {}).get("endpoint", "")
    return ep.startswith("127.0.0.1:") if level != LAN else ep.startswith(f"{peer.ip}:")


def vorna0_mtu(member):
    out = member.host.run(["ip", "-o", "link", "show", "vorna0"], check=False).stdout
    m = re.search(r" mtu (\d+)", out)
    return int(m.group(1)) if m else 0


def serve_blob(lab, member):
    """An HTTP server in the member's namespace serving a file of BLOB_MB MiB."""
    d = os.path.join(lab.workdir, f"www-{member.name}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "blob"), "wb") as f:
        f.write(os.urandom(BLOB_MB << 20))
    proc = member.host.popen(["/usr/bin/python3", "-m", "http.server", "--bind", "0.0.0.0",
                              "--directory", d, str(HTTP_PORT)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_until(lambda: f":{HTTP_PORT} " in member.host.run(["ss", "-Hltn"]).stdout, 15)
    return proc


def download(client, server, stall_s=8, limit_s=90):
    """Fetches the blob over the overlay; a transfer that stalls for stall_s seconds is given up.
    Returns (bytes received, seconds)."""
    url = f"http://{server.assigned_ip()}:{HTTP_PORT}/blob"
    p = client.host.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download} %{time_total}",
                         "--connect-timeout", "10", "--speed-limit", "20000", "--speed-time",
                         str(stall_s), "--max-time", str(limit_s), url],
                        check=False, timeout=limit_s + 15)
    size, secs = (p.stdout.split() + ["0", "0"])[:2]
    return int(float(size)), float(secs)


def test_mtu_black_hole_download_completes_direct_and_relayed(clab):
    """Member 1's uplink has MTU 1280 and the segment drops larger frames towards it without a
    word (no ICMP). A 20 MiB download from member 2 across the overlay completes on the direct
    path, the UDP relay and the plain TCP relay. With vorna0's MTU put back to the grant's, the
    same download stalls: the tunnel's packets no longer fit the uplink."""
    a, b = clab.members[:2]
    server = serve_blob(clab, b)
    try:
        stop(a)
        a.host.run(["ip", "link", "set", "eth0", "mtu", str(SMALL_MTU)])
        a.host.set_port_mtu("eth0", SMALL_MTU)
        start_and_join(a)
        mtu = vorna0_mtu(a)
        figure(f"member-1 uplink MTU {SMALL_MTU}: vorna0 MTU {mtu}")
        results = {}
        for level in (LAN, UDP, PLAIN):
            for m in (a, b):
                set_level(clab, m, level)
            assert wait_until(lambda: on_level(a, b, level) and on_level(b, a, level), 30), \
                (wg_peers(a), wg_peers(b))
            assert a.ping(b.assigned_ip(), tries=10)
            results[level] = download(a, b)
        figure("20 MiB over the overlay to member-1: " + ", ".join(
            f"{lv} {n} bytes in {s:.1f} s" for lv, (n, s) in results.items()))
        for level, (n, _) in results.items():
            assert n == BLOB_MB << 20, (level, results)

        # Without the fitted MTU: vorna0 at the grant's 1380 (the MSS clamp follows vorna0, so it
        # clamps to a size the uplink cannot carry either).
        for m in (a, b):
            set_level(clab, m, LAN)
        assert wait_until(lambda: on_level(a, b, LAN) and on_level(b, a, LAN), 30)
        a.host.run(["ip", "link", "set", "vorna0", "mtu", "1380"])
        n, secs = download(a, b, limit_s=40)
        figure(f"same download with vorna0 MTU 1380: {n} bytes in {secs:.1f} s")
        assert n < BLOB_MB << 20
    finally:
        server.terminate()
        server.wait(timeout=10)
        for m in (a, b):
            set_level(clab, m, LAN)
        stop(a)
        a.host.run(["ip", "link", "set", "eth0", "mtu", "1500"])
        a.host.set_port_mtu("eth0", 1500)
        start_and_join(a)


def freeze(pids, sig):
    for p in pids:
        try:
            os.kill(p, sig)
        except ProcessLookupError:
            pass


def test_member_frozen_while_the_world_moves_recovers_without_restart(clab):
    """Member 3's daemon and its wireguard-go are stopped (SIGSTOP) longer than the server keeps a
    silent session. Meanwhile member 4 joins, member 2 leaves and member 3's uplink gets a new
    address. After SIGCONT, with the same process, member 3 answers member 1, reaches member 4
    and its member list no longer shows member 2 (its WireGuard peer may stay: a snapshot removes
    only revoked keys, as members missing from it may be on their way back)."""
    a, b, c, d = clab.members
    if clab.backend != "userspace":
        pytest.skip("freezes wireguard-go")
    pid = c.proc.pid
    pids = [pid] + daemon_children(c, "wireguard-go")
    assert len(pids) == 2, pids
    old_ip = c.ip
    freeze(pids, signal.SIGSTOP)
    frozen_at = time.time()
    try:
        # The server drops the silent session; member 1 sees member 3 go offline.
        assert wait_until(lambda: pub_of(c) not in clab.control_get("/members")["members"],
                          SESSION_IDLE_S + 20), clab.control_get("/members")
        start_and_join(d)
        stop(b)
        c.renumber(f"{vlab.LAN_PREFIX}.{60 + c.index}")
        # The rest of the sleep.
        time.sleep(max(0.0, frozen_at + FREEZE_S - time.time()))
    finally:
        freeze(pids, signal.SIGCONT)
    woke = time.time()
    seen = {}
    deadline = woke + 120
    while time.time() < deadline and len(seen) < 4:
        for key, cond in (("member-1 answers", lambda: c.ping(a.assigned_ip())),
                          ("member-4 answers", lambda: c.ping(d.assigned_ip())),
                          ("member-1 reaches it", lambda: a.ping(c.assigned_ip())),
                          ("member-2 gone", lambda: f"peer {b.name} " not in c.status()[1])):
            if key not in seen and cond():
                seen[key] = time.time() - woke
        time.sleep(0.5)
    figure(f"frozen {woke - frozen_at:.0f} s; after the wake-up: " +
           ", ".join(f"{k} {v:.1f} s" for k, v in seen.items()))
    try:
        assert c.proc.poll() is None and c.proc.pid == pid
        assert set(seen) == {"member-1 answers", "member-4 answers", "member-1 reaches it",
                             "member-2 gone"}, (seen, log_text(c)[-3000:])
        assert pub_of(c) in clab.control_get("/members")["members"]
    finally:
        stop(d)
        stop(c)
        c.renumber(old_ip)
        start_and_join(c)
        start_and_join(b)


def test_direct_path_that_eats_wireguard_moves_to_a_relay_and_back(clab):
    """Between members 1 and 2 every UDP datagram to WireGuard's port is dropped on the way; their
    pings over the LAN and everything else pass. The silent handshake brings "lost" reports, the
    ladder moves the pair to the UDP relay and pings flow again. When the path heals and the
    server sets the pair's level again, the pair follows it back to the direct path."""
    a, b = clab.members[:2]
    for m in (a, b):
        set_level(clab, m, LAN)
    assert wait_until(lambda: on_level(a, b, LAN) and on_level(b, a, LAN), 30)
    assert a.ping(b.assigned_ip(), tries=5)
    # The lost rules count from the last handshake: cut when it is about 100 s old, so the
    # short form waits for the report instead of for the handshake to age.
    def handshake():
        return wg_peers(a).get(pub_of(b), {}).get("handshake", 0)
    wait_until(lambda: handshake() and time.time() - handshake() >= 100, 130, step=2)
    hs = handshake()
    rules = []
    for m, o in ((a, b), (b, a)):
        port = wg_peers(o)[pub_of(m)]["endpoint"].rsplit(":", 1)[1]
        rule = ["INPUT", "-s", o.ip, "-p", "udp", "--dport", port]
        m.host.run(["iptables", "-w", "-I", *rule, "-j", "DROP"])
        rules.append((m, rule))
    cut = time.time()
    pinger = Pinger(a, b.assigned_ip())
    try:
        assert a.host.run(["ping", "-c1", "-W2", b.ip], check=False).returncode == 0
        moved = wait_until(lambda: relayed(a, b) and relayed(b, a), 240, step=1)
        moved_at = time.time() - cut
        assert moved, (wg_peers(a), log_text(a)[-3000:])
        time.sleep(8)  # the pinger's run of replies
    finally:
        pinger.stop()
    back = pinger.recovered_at(cut)
    figure(f"eaten path: cut at handshake age {int(cut - hs)} s; both sides relayed "
           f"{moved_at:.0f} s after the cut; pings flow again "
           f"{'never' if back is None else f'{back - cut:.1f} s'} after the cut; "
           f"{pinger.summary()}")
    assert back is not None, pinger.out[-2000:]
    assert f"lost-weld peer={pub_of(b)[:8]} from={LAN} to={UDP}" in log_text(a)

    # Healed: the server's decision (LAN again, told in a diff) is what the pair follows.
    for m, rule in rules:
        m.host.run(["iptables", "-w", "-D", *rule, "-j", "DROP"], check=False)
    # The client does not leave the relay on its own: the path level is the server's to set.
    time.sleep(2 * SLOT_S)
    assert relayed(a, b) and relayed(b, a), (wg_peers(a), wg_peers(b))
    healed = time.time()
    for m in (a, b):
        set_level(clab, m, LAN)
    assert wait_until(lambda: on_level(a, b, LAN) and on_level(b, a, LAN), 30), \
        (wg_peers(a), wg_peers(b))
    assert a.ping(b.assigned_ip(), tries=10)
    figure(f"healed: direct again {time.time() - healed:.1f} s after the server's level")


def relay_switches(member, since):
    """Node moves of the relay clients since a log offset (the first connection is no move)."""
    return len(re.findall(r"切换 \S* -> \S+ \((?!start\))", log_text(member)[since:]))


def test_lossy_slow_uplink_joins_relays_and_does_not_flap(clab):
    """5 % loss and 150 ms delay (netem; the loss alone where the kernel has no netem) on member
    3's uplink: it joins afresh, its relayed paths carry
    pings, and meanwhile neither relay client switches nodes nor is any peer moved as lost."""
    a, c = clab.members[0], clab.members[2]
    stop(c)
    shaped = c.host.run(["tc", "qdisc", "replace", "dev", "eth0", "root", "netem", "loss", "5%",
                         "delay", "150ms"], check=False).returncode == 0
    if not shaped:
        # A kernel without netem (sch_netem): the loss alone, both ways, from the firewall.
        figure("no netem in this kernel: 5 % loss each way from iptables, no delay")
        for chain, way in (("INPUT", "-i"), ("OUTPUT", "-o")):
            c.host.run(["iptables", "-w", "-I", chain, way, "eth0", "-m", "statistic",
                        "--mode", "random", "--probability", "0.05", "-j", "DROP"])
    try:
        t0 = time.time()
        start_and_join(c, timeout=120)
        how = "5 % loss and 150 ms" if shaped else "5 % loss each way"
        figure(f"join over {how}: {time.time() - t0:.1f} s")
        off = len(log_text(c))
        summary = {}
        for level in (UDP, PLAIN):
            set_level(clab, c, level)
            assert wait_until(lambda: relayed(a, c), 30), wg_peers(a)
            p = Pinger(a, c.assigned_ip())
            time.sleep(LOSS_S)
            p.stop()
            sent, got = p.counts()
            summary[level] = (sent, got)
            assert got > 0 and p.recovered_at(0) is not None, p.out[-2000:]
        switches = relay_switches(c, off)
        lost = log_text(c)[off:].count("lost-weld")
        figure("relayed pings member-1 -> member-3: " + ", ".join(
            f"{lv} {g}/{s}" for lv, (s, g) in summary.items()) +
            f"; relay switches {switches}, lost moves {lost}")
        assert switches == 0 and lost == 0, log_text(c)[off:][-3000:]
    finally:
        set_level(clab, c, LAN)
        if shaped:
            c.host.run(["tc", "qdisc", "del", "dev", "eth0", "root"], check=False)
        for chain, way in (("INPUT", "-i"), ("OUTPUT", "-o")):
            c.host.run(["iptables", "-w", "-D", chain, way, "eth0", "-m", "statistic",
                        "--mode", "random", "--probability", "0.05", "-j", "DROP"], check=False)

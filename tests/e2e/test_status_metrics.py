"""A running member seen from its host: `status` with the live view over the root-only control
socket, `status --json`, the Prometheus metrics on their own listener, and the member's page
reached from the host through the lab's forwarder (scripts/lab_forward.py).
"""

import json
import os
import re
import select
import shutil
import subprocess
import sys
import time
import urllib.request
import http.cookiejar

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import lab as vlab  # noqa: E402
from test_join import control_post, pub_of, received, wait_until  # noqa: E402

MEMBERS = 4
METRICS_PORT = 9464
FORWARD_BASE = 37890  # member i on 127.0.0.1:37890+i, clear of a lab a person runs on 1789x


def with_metrics(member):
    """Makes the member's configuration switch the metrics listener on, on its lab address."""
    plain = member.write_config

    def write_config():
        plain()
        with open(member.config, "a") as f:
            f.write(f'metrics_listen: "{member.ip}:{METRICS_PORT}"\n')
    member.write_config = write_config


@pytest.fixture(scope="module")
def mlab(build_dir):
    """Members with metrics switched on, all joined."""
    binary = os.path.join(build_dir, vlab.DAEMON)
    if not os.access(binary, os.X_OK):
        pytest.skip(f"{binary} is not built")
    with vlab.VornaLab(build_dir, members=MEMBERS, start_members=False) as lab:
        for m in lab.members:
            with_metrics(m)
            m.start()
        lab._write_state()
        result = lab.wait_joined(90)
        if not all(r["joined"] for r in result.values()):
            pytest.fail("members did not join: " + json.dumps(result, indent=1)[-3000:])
        yield lab


def status(m, *args, user=None):
    argv = m.status_argv() + list(args)
    if user:
        i = argv.index("env")
        argv[i:i] = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"]
    p = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    return p.stdout


def parse_exposition(text):
    """A small parser of the Prometheus text format (0.0.4) that refuses what a scraper would:
    samples before their TYPE, bad names or label sets, non-numbers, duplicate series, counters
    without _total. Returns {family: type} and {(name, labels): value}."""
    sample = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{((?:[a-zA-Z_][a-zA-Z0-9_]*="'
                        r'(?:[^"\\\n]|\\.)*",?)*)\})? (\S+)$')
    label = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\.)*)"')
    types, samples = {}, {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, typ = line.split(" ", 3)
            assert name not in types, line
            assert typ in ("counter", "gauge", "histogram"), line
            assert typ != "counter" or name.endswith("_total"), line
            types[name] = typ
            continue
        if line.startswith("#") or not line:
            continue
        m = sample.match(line)
        assert m, f"malformed: {line!r}"
        name, labels, value = m.group(1), tuple(label.findall(m.group(2) or "")), m.group(3)
        fam = re.sub(r"_(bucket|sum|count)$", "", name)
        assert name in types or types.get(fam) == "histogram", f"no TYPE before {line!r}"
        assert (name, labels) not in samples, f"duplicate {line!r}"
        samples[(name, labels)] = float(value)
    return types, samples


def promtool_check(text):
    """Prometheus' own linter, when installed (Debian's prometheus package brings it; the lab
    does not install that 96 MB server): its complaints fail the test like the parser's."""
    tool = shutil.which("promtool")
    if tool is None:
        return
    p = subprocess.run([tool, "check", "metrics"], input=text, capture_output=True, text=True,
                       timeout=30)
    assert p.returncode == 0, p.stdout + p.stderr


def scrape(m, path="/metrics"):
    p = m.host.run(["curl", "-s", "-m", "10", "-w", "\n%{http_code} %{content_type}",
                    f"http://{m.ip}:{METRICS_PORT}{path}"], check=False, timeout=20)
    body, _, tail = p.stdout.rpartition("\n")
    code, _, ctype = tail.partition(" ")
    return int(code or 0), ctype, body + "\n"


def test_live_status_json_and_metrics(mlab):
    a = mlab.members[0]
    others = {m.name: m.assigned_ip() for m in mlab.members[1:]}
    for ip in others.values():
        assert a.ping(ip, tries=5)

    # Plain status: the file lines exactly as before, then the live view with one line per peer.
    text = status(a)
    lines = text.splitlines()
    first_live = next(i for i, ln in enumerate(lines) if ln.startswith("live."))
    head = [ln for ln in lines[:first_live] if not ln.startswith("20")]  # log lines on stdout
    assert head[0] == "version: 1.1.122" and "ui_password_set: false" in head, text
    assert all(ln.startswith(("live.", "peer ")) for ln in lines[first_live:]), text
    assert "live.join_phase: Welded" in lines
    assert f"live.address: {a.assigned_ip()}" in lines
    for name, ip in others.items():
        row = next((ln for ln in lines if ln.startswith(f"peer {name} ")), None)
        assert row, text
        cols = row.split(" ")
        assert len(cols) == 13 and cols[2] == ip and cols[4] == "online", row
        # Why the peer is on its level: the server chose it, some seconds ago; nothing held back.
        assert cols[10] == "by=server" and re.fullmatch(r"since=\d+s", cols[11]), row
        assert cols[12] == "hold=—", row

    # JSON: the same, typed; the peers carry the traffic the pings made.
    j = json.loads(status(a, "--json"))
    print(json.dumps(j, ensure_ascii=False, indent=2))
    assert (j["schema"], j["schema_version"]) == ("vorna-client-linux/status", 2)
    assert j["daemon"]["running"] and j["daemon"]["socket"] == os.path.join(a.config_dir,
                                                                             "vorna.sock")
    assert j["files"]["runtime_connected"] is True
    assert j["files"]["runtime_assigned_ip"] == a.assigned_ip() == j["live"]["address"]
    live = j["live"]
    assert live["join_phase"] == "Welded" and live["signalling_connected"] is True
    assert live["dataplane"] == "userspace" and live["nat"]["type"]
    peers = {p["id"]: p for p in live["peers"]}
    for name, ip in others.items():
        p = peers[name]
        assert p["address"] == ip and p["online"] and p["level"].startswith("LEVEL_")
        assert p["rx_bytes"] > 0 and p["tx_bytes"] > 0 and p["last_handshake"] > 0, p
        assert p["level_by"] == "server" and p["level_from"] == "" and p["level_hold"] == "", p
        assert 0 < p["level_since"] <= live["now"], p

    # Only root reaches the daemon: another user gets the files' view and the reason.
    sock = os.path.join(a.config_dir, "vorna.sock")
    assert os.stat(sock).st_mode & 0o777 == 0o600
    assert "live." not in status(a, user=65534)
    j = json.loads(status(a, "--json", user=65534))
    assert j["daemon"]["running"] is False and j["live"] is None and j["daemon"]["note"]

    # Metrics: the text format on its own port, no login, every family we export.
    code, ctype, body = scrape(a)
    assert code == 200 and ctype.startswith("text/plain; version=0.0.4"), (code, ctype)
    types, s = parse_exposition(body)
    promtool_check(body)
    for fam, typ in {"vorna_join_phase": "gauge", "vorna_peers": "gauge",
                     "vorna_peer_received_bytes_total": "counter",
                     "vorna_peer_sent_bytes_total": "counter",
                     "vorna_peer_last_handshake_age_seconds": "gauge",
                     "vorna_relay_connections": "gauge", "vorna_relay_failovers_total": "counter",
                     "vorna_relay_reconnects_total": "counter",
                     "vorna_signalling_reconnects_total": "counter",
                     "vorna_signalling_kicks_total": "counter",
                     "vorna_echo_rtt_seconds": "histogram", "vorna_lost_reports_total": "counter",
                     "vorna_update_state": "gauge"}.items():
        assert types.get(fam) == typ, fam
    assert s[("vorna_join_phase", (("phase", "Welded"),))] == 1
    assert sum(v for (n, _), v in s.items() if n == "vorna_peers") == len(live["peers"])
    for name, ip in others.items():
        key = (("peer", name), ("address", ip))
        assert s[("vorna_peer_received_bytes_total", key)] > 0
        assert s[("vorna_peer_last_handshake_age_seconds", key)] >= 0
    # Counters never go back between scrapes.
    _, _, body2 = scrape(a)
    _, s2 = parse_exposition(body2)
    for (n, lab), v in s.items():
        if n.endswith("_total") or n.endswith("_count") or n.endswith("_bucket"):
            assert s2.get((n, lab), v) >= v, (n, lab)
    # Nothing of the page or its API is served there.
    assert scrape(a, "/api/local/status")[0] == 404
    assert scrape(a, "/")[0] == 404


def test_page_reachable_from_the_host_through_the_forwarder(mlab):
    fwd = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "scripts", "lab_forward.py"), "--parent",
         str(os.getpid()), "--workdir", mlab.workdir, "--base-port", str(FORWARD_BASE)],
        stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([fwd.stdout], [], [], 30)
        banner = fwd.stdout.readline() if ready else ""
        base = f"http://127.0.0.1:{FORWARD_BASE + 1}"
        assert f"member-1 web page from this host: {base}/" in banner, banner
        jar = http.cookiejar.CookieJar()
        opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))

        def call(path, body=None):
            req = urllib.request.Request(base + path, method="GET" if body is None else "POST",
                                         data=None if body is None else json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
            try:
                with opener.open(req, timeout=15) as r:
                    return r.status, r.read()
            except urllib.error.HTTPError as e:
                return e.code, e.read()

        assert wait_until(lambda: call("/login.html")[0] == 200, 20)
        a = mlab.members[0]
        argv = a.status_argv()
        argv[-1:] = ["passwd", "forwarded-1"]
        assert subprocess.run(argv, capture_output=True, timeout=30).returncode == 0
        st, body = call("/api/local/peers")
        assert st == 401, body
        st, body = call("/api/local/auth/login", {"password": "forwarded-1"})
        assert (st, json.loads(body)) == (200, {"ok": True}), body
        st, body = call("/api/local/peers")
        assert st == 200, body
        ids = {p["id"] for p in json.loads(body)}
        assert {m.name for m in mlab.members[1:]} <= ids, ids
        st, body = call("/api/local/status")
        assert st == 200 and json.loads(body)["assigned_ip"] == mlab.members[0].assigned_ip()
    finally:
        fwd.terminate()
        fwd.wait(timeout=10)


def test_kick_and_rejoin_are_counted(mlab):
    m = mlab.members[1]
    _, _, body = scrape(m)
    _, before = parse_exposition(body)
    n = len(received(mlab))
    # A "dup" kick ends the session; the member dials again at once.
    control_post(mlab, "/kick", {"pub": pub_of(m), "why": "dup"})
    assert wait_until(lambda: any(line.startswith(f"join pub={pub_of(m)}")
                                  for line in received(mlab)[n:]), 30)

    def counted():
        _, _, b = scrape(m)
        _, s = parse_exposition(b)
        return s
    after = wait_until(lambda: (lambda s: s if s[("vorna_signalling_reconnects_total", ())] >
                                before[("vorna_signalling_reconnects_total", ())] else None)(
                                    counted()), 20)
    assert after, "no reconnect counted"
    assert after[("vorna_signalling_kicks_total", ())] == \
        before[("vorna_signalling_kicks_total", ())] + 1
    assert after[("vorna_join_phase", (("phase", "Welded"),))] == 1 or wait_until(
        lambda: counted()[("vorna_join_phase", (("phase", "Welded"),))] == 1, 30)

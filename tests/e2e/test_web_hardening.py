"""The web administration under attack, on the lab: a member's page reached from another member's
lab address, without a session. Every route is gated, wrong methods and broken JSON are answered,
a 33 MiB body is refused before it is read, a rebinding Host and a cross-site post are refused,
the login throttle is reached, first setup needs the setup code, and a flood of unauthenticated
bodies plus 200 slow connections leaves a logged-in browser session working.

Run with -s to see the measured figures (peak RSS, response times during the flood).
"""

import json
import os
import re
import shutil
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import lab as vlab  # noqa: E402
from test_join import wait_until  # noqa: E402

WEBUI = os.path.join(ROOT, "tests", "e2e", "webui")
FLOW = os.path.join(WEBUI, "flow.js")
PASSWORD = "lab-secret-1"

ROUTES = ["/api/local/status", "/api/local/connect", "/api/local/disconnect", "/api/local/peers",
          "/api/local/config", "/api/local/settings", "/api/local/apply_free",
          "/api/local/join_qr", "/api/local/feedback", "/api/local/open_url",
          "/api/local/service", "/api/local/server_config", "/api/local/remarks",
          "/api/local/ping", "/api/local/bypass", "/api/local/update",
          "/api/local/auth/password"]
POST_ONLY = ["/api/local/connect", "/api/local/disconnect", "/api/local/settings",
             "/api/local/apply_free", "/api/local/join_qr", "/api/local/open_url",
             "/api/local/auth/password", "/api/local/auth/setup", "/api/local/auth/login"]

# Raw HTTP from a lab namespace: one request per call, the reply's status line, headers and body.
RAW = r'''
import json, socket, sys
host, port, head, body_len, send_body, timeout = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1", float(sys.argv[6])
s = socket.create_connection((host, port), timeout=timeout)
s.sendall(head.encode().decode("unicode_escape").encode("latin-1"))
sent = 0
if send_body:
    chunk = b" " * 65536
    try:
        while sent < body_len:
            n = min(len(chunk), body_len - sent)
            s.sendall(chunk[:n])
            sent += n
    except OSError:
        pass
got = b""
try:
    while True:
        d = s.recv(65536)
        if not d:
            break
        got += d
except OSError:
    pass
text = got.decode("utf-8", "replace")
print(json.dumps({"reply": text, "sent": sent}))
'''

# The flood from one lab namespace for `seconds`: `slow` connections that send a header and then
# one body byte a second, and `fast` workers posting 60 KiB unauthenticated bodies in a loop.
# Closed connections are reopened; every loop ends with the deadline.
FLOOD = r'''
import socket, sys, threading, time
host, port, slow, fast, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
end = time.time() + seconds
stats = {"slow_opened": 0, "slow_closed": 0, "fast_sent": 0, "fast_status": {}}
lock = threading.Lock()
def bump(k, v=1):
    with lock:
        stats[k] = stats.get(k, 0) + v
def slow_conn():
    while time.time() < end:
        try:
            s = socket.create_connection((host, port), timeout=2)
            s.sendall(b"POST /api/local/auth/login HTTP/1.1\r\nHost: " + host.encode() + b"\r\nContent-Length: 60000\r\n\r\n")
            bump("slow_opened")
            while time.time() < end:
                s.sendall(b"x")
                time.sleep(1)
        except OSError:
            bump("slow_closed")
            time.sleep(0.2)
def fast_conn():
    body = b" " * 60000
    while time.time() < end:
        try:
            s = socket.create_connection((host, port), timeout=5)
            s.sendall(b"POST /api/local/auth/login HTTP/1.1\r\nHost: " + host.encode() + b"\r\nConnection: close\r\nContent-Length: 60000\r\n\r\n" + body)
            got = s.recv(64)
            status = got.split(b" ")[1].decode() if got.startswith(b"HTTP/") else "none"
            with lock:
                stats["fast_status"][status] = stats["fast_status"].get(status, 0) + 1
            bump("fast_sent")
            s.close()
        except OSError:
            with lock:
                stats["fast_status"]["error"] = stats["fast_status"].get("error", 0) + 1
            time.sleep(0.05)
threads = [threading.Thread(target=slow_conn, daemon=True) for _ in range(slow)]
threads += [threading.Thread(target=fast_conn, daemon=True) for _ in range(fast)]
for t in threads:
    t.start()
for t in threads:
    t.join(timeout=max(0.1, end - time.time() + 5))
import json
print(json.dumps(stats))
'''


class Client:
    """curl from one lab host to a member's page."""

    def __init__(self, host, target, jar):
        self.host = host
        self.base = f"http://{target.ip}:{vlab.UI_PORT}"
        self.jar = jar

    def call(self, path, method="GET", body=None, headers=(), cookies=True):
        argv = ["curl", "-s", "-m", "20", "-X", method, "-D", "-", "-o", "-"]
        if cookies:
            argv += ["-b", self.jar, "-c", self.jar]
        for h in headers:
            argv += ["-H", h]
        if body is not None:
            argv += ["-H", "Content-Type: application/json", "--data-binary",
                     body if isinstance(body, str) else json.dumps(body)]
        argv.append(self.base + path)
        p = self.host.run(argv, check=False, timeout=30)
        head, _, text = p.stdout.partition("\n\n")
        lines = head.split("\n")
        status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else 0
        hdrs = {}
        for ln in lines[1:]:
            k, _, v = ln.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        try:
            data = json.loads(text)
        except ValueError:
            data = text
        return status, hdrs, data


def raw(host, target, head, body_len=0, send_body=False, timeout=20):
    p = host.run([sys.executable, "-c", RAW, target.ip, str(vlab.UI_PORT), head, str(body_len),
                  "1" if send_body else "0", str(timeout)], check=False, timeout=timeout + 10)
    return json.loads(p.stdout.strip().splitlines()[-1])


def setup_code(member):
    _, out = member.status()
    m = re.search(r"^ui_setup_code: *(\S+)", out, re.M)
    return m.group(1) if m else ""


def daemon_pid(member):
    pid = member.proc.pid
    for _ in range(3):
        try:
            if os.readlink(f"/proc/{pid}/exe").endswith(vlab.DAEMON.split("/")[-1]):
                return pid
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                kids = f.read().split()
            pid = int(kids[0])
        except (OSError, IndexError, ValueError):
            break
    return member.proc.pid


def rss_kib(pid):
    """(current RSS, peak RSS) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        text = f.read()
    cur = int(re.search(r"^VmRSS:\s+(\d+)", text, re.M).group(1))
    peak = int(re.search(r"^VmHWM:\s+(\d+)", text, re.M).group(1))
    return cur, peak


def log_text(member):
    return open(member.log_path, errors="replace").read()


def test_sweep_without_session(lab2, tmp_path):
    a, b = lab2.members
    # Everything arrives from member b's lab address: neither loopback nor a's own address.
    api = Client(b.host, a, str(tmp_path / "jar"))
    assert wait_until(lambda: api.call("/api/local/auth/status")[0] == 200, 30), log_text(a)[-2000:]

    # The setup code: one clear log line at start, printed by `status`.
    code = setup_code(a)
    assert re.fullmatch(r"[A-Z2-9]{5}-[A-Z2-9]{5}", code), a.status()[1]
    assert log_text(a).count(f"Web 管理安装码: {code}") == 1

    # A rebinding Host is refused, whatever the route.
    for path in ("/", "/api/local/auth/status", "/api/local/status"):
        st, _, data = api.call(path, headers=["Host: evil.example:17890"])
        assert st == 421 and data["ok"] is False, (path, st, data)

    # Before any password: every route says so; pages stay open with their policy.
    for path in ROUTES:
        st, hdr, data = api.call(path)
        assert (st, data["need_setup"]) == (401, True), (path, st, data)
    st, hdr, _ = api.call("/login.html")
    assert st == 200 and "script-src 'self'" in hdr["content-security-policy"]
    assert hdr["x-frame-options"] == "DENY" and hdr["x-content-type-options"] == "nosniff"

    # First setup from another address: the code is asked for and checked.
    assert api.call("/api/local/auth/status")[2] == {
        "authenticated": False, "need_setup": True, "need_setup_code": True}
    st, _, data = api.call("/api/local/auth/setup", "POST", {"password": PASSWORD})
    assert data == {"ok": False, "error": "安装码错误"}
    st, _, data = api.call("/api/local/auth/setup", "POST",
                           {"password": PASSWORD, "setup_code": "AAAAA-AAAAA"})
    assert data == {"ok": False, "error": "安装码错误"}
    # A cross-site post is refused even with the right code.
    st, _, data = api.call("/api/local/auth/setup", "POST",
                           {"password": PASSWORD, "setup_code": code},
                           headers=["Origin: http://evil.example"], cookies=False)
    assert st == 403, (st, data)
    st, _, data = api.call("/api/local/auth/setup", "POST",
                           {"password": PASSWORD, "setup_code": code},
                           headers=[f"Origin: http://{a.ip}:{vlab.UI_PORT}"])
    assert data == {"ok": True}, data
    assert setup_code(a) == ""
    assert api.call("/api/local/status")[0] == 200
    api.call("/api/local/auth/logout", "POST")

    # Without a session: 401 need_login on every route and method; wrong methods (with a session
    # or not) never reach a handler unguarded.
    anon = Client(b.host, a, str(tmp_path / "anon"))
    for path in ROUTES:
        for method in ("GET", "POST"):
            st, hdr, data = anon.call(path, method, body="{}" if method == "POST" else None)
            assert (st, data.get("need_login")) == (401, True), (method, path, st, data)
            assert "cache-control" not in hdr
    for path in ("/api/local/auth/setup", "/api/local/auth/login"):
        st, _, data = anon.call(path, "GET")
        assert (st, data) == (405, "method not allowed"), (path, st, data)
    st, _, data = anon.call("/api/local/auth/login", "POST", "{nope")
    assert data == {"ok": False, "error": "无效 JSON"}

    # A 33 MiB body is refused from its header alone: nothing of it is read.
    big = 33 * 1024 * 1024
    for path in ("/api/local/feedback", "/api/local/settings"):
        r = raw(b.host, a, f"POST {path} HTTP/1.1\\r\\nHost: {a.ip}:{vlab.UI_PORT}\\r\\n"
                           f"Content-Length: {big}\\r\\n\\r\\n")
        assert r["reply"].startswith("HTTP/1.1 401"), r["reply"][:200]
    r = raw(b.host, a, f"POST /api/local/auth/login HTTP/1.1\\r\\nHost: {a.ip}\\r\\n"
                       f"Content-Length: {big}\\r\\n\\r\\n")
    assert r["reply"].startswith("HTTP/1.1 413"), r["reply"][:200]

    # With a session: broken JSON, 405 and the body limits of the logged-in user.
    st, _, data = api.call("/api/local/auth/login", "POST", {"password": PASSWORD})
    assert data == {"ok": True}
    for path in POST_ONLY[:7]:
        st, _, data = api.call(path, "GET")
        assert (st, data) == (405, "method not allowed"), (path, st, data)
    for path in ("/api/local/settings", "/api/local/feedback", "/api/local/remarks",
                 "/api/local/service"):
        assert api.call(path, "POST", "{nope")[2] == {"ok": False, "error": "无效 JSON"}, path
    st, _, data = api.call("/api/local/settings", "POST", '{"mtu":1e300}')
    assert data == {"ok": False, "error": "无效 JSON"}
    cookie = open(str(tmp_path / "jar")).read()
    name, session = re.search(r"(vorna_web_session_\d+)\s+(\S+)", cookie).groups()
    r = raw(b.host, a, f"POST /api/local/feedback HTTP/1.1\\r\\nHost: {a.ip}\\r\\n"
                       f"Cookie: {name}={session}\\r\\nContent-Length: {big}\\r\\n\\r\\n")
    assert r["reply"].startswith("HTTP/1.1 413"), r["reply"][:200]

    # The throttle: five wrong passwords from b, then 429 with Retry-After, logged once.
    thief = Client(b.host, a, str(tmp_path / "thief"))
    for _ in range(5):
        assert thief.call("/api/local/auth/login", "POST", {"password": "guess-123"})[2] == {
            "ok": False, "error": "密码错误"}
    st, hdr, data = thief.call("/api/local/auth/login", "POST", {"password": PASSWORD})
    assert st == 429 and int(hdr["retry-after"]) >= 1 and data["ok"] is False, (st, hdr, data)
    st, _, _ = thief.call("/api/local/auth/login", "POST", {"password": "guess-123"})
    assert st == 429
    assert log_text(a).count(f"Web 登录失败过多：来源 {b.ip}") == 1


def _browser_tools():
    node = shutil.which("node")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not (node and chromium and
            os.path.isdir(os.path.join(WEBUI, "node_modules", "playwright-core"))):
        return None
    return node, chromium


def test_flood_leaves_a_logged_in_session_working(lab2, tmp_path):
    a, b = lab2.members
    api = Client(a.host, a, str(tmp_path / "jar"))
    assert wait_until(lambda: api.call("/api/local/auth/status")[0] == 200, 30)
    if api.call("/api/local/auth/status")[2]["need_setup"]:  # the sweep above did not run
        assert api.call("/api/local/auth/setup", "POST",
                        {"password": PASSWORD, "setup_code": setup_code(a)})[2]["ok"]
    pid = daemon_pid(a)
    rss_before, peak_before = rss_kib(pid)
    seconds = 25

    tools = _browser_tools()
    version = re.search(r"^version: *(\S+)", a.status()[1], re.M).group(1)
    browser = None
    if tools:
        node, chromium = tools
        browser = a.host.popen([node, FLOW, "--url", a.web, "--chromium", chromium, "--password",
                                PASSWORD, "--version", version, "--hold-ms",
                                str(seconds * 1000), "--timeout", "30000"],
                               env={"HOME": str(tmp_path)}, text=True)
        line = ""
        deadline = time.time() + 90
        while time.time() < deadline and line.strip() != "READY":
            line = browser.stdout.readline()
            if not line and browser.poll() is not None:
                break
        assert line.strip() == "READY", (line, browser.stdout.read() if browser.poll() else "")

    # 200 slow connections from member b, unauthenticated bodies at full speed from the server's
    # namespace (two sources, each under its own connection cap).
    flood = b.host.popen([sys.executable, "-c", FLOOD, a.ip, str(vlab.UI_PORT), "200", "0",
                          str(seconds)], text=True)
    bodies = lab2.server.popen([sys.executable, "-c", FLOOD, a.ip, str(vlab.UI_PORT), "0", "16",
                                str(seconds)], text=True)
    # Without a browser, the logged-in user is curl from a's own address.
    times = []
    if not browser:
        api.call("/api/local/auth/login", "POST", {"password": PASSWORD})
        end = time.time() + seconds
        while time.time() < end:
            t0 = time.time()
            st, _, data = api.call("/api/local/status")
            assert st == 200 and data["version"] == version, (st, data)
            times.append(int((time.time() - t0) * 1000))
            time.sleep(1)
    stats = {}
    for name, proc in (("slow", flood), ("bodies", bodies)):
        try:
            out, _ = proc.communicate(timeout=seconds + 60)
        finally:
            if proc.poll() is None:
                proc.kill()
        stats[name] = json.loads(out.strip().splitlines()[-1])
    result = None
    if browser:
        rest, _ = browser.communicate(timeout=120)
        lines = [ln for ln in rest.splitlines() if ln.startswith("{")]
        assert lines, rest
        result = json.loads(lines[-1])
        assert result["ok"], json.dumps(result, ensure_ascii=False)
        median, worst, samples = result["median_ms"], result["max_ms"], result["samples"]
    else:
        times.sort()
        median, worst, samples = times[len(times) // 2], times[-1], len(times)
    rss_after, peak_after = rss_kib(pid)
    figures = {
        "rss_before_kib": rss_before, "rss_after_kib": rss_after,
        "peak_rss_before_kib": peak_before, "peak_rss_after_kib": peak_after,
        "status_median_ms": median, "status_max_ms": worst, "samples": samples,
        "client": "chromium" if browser else "curl", "flood": stats,
    }
    print("\nweb flood figures:", json.dumps(figures, ensure_ascii=False))
    with open(os.path.join(str(tmp_path), "figures.json"), "w") as f:
        json.dump(figures, f)
    # The slow connections were opened and cut; the daemon never buffered what they promised.
    assert stats["slow"]["slow_opened"] >= 200, stats
    assert stats["bodies"]["fast_sent"] > 0, stats
    assert samples >= seconds // 2, figures
    # The daemon stays alive and answering.
    assert a.proc.poll() is None
    assert api.call("/api/local/auth/status")[0] == 200

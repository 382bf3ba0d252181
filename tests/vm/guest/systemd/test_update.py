"""The self-update under systemd: the lab publishes a newer build and pushes "ota"; the service
downloads, checks, swaps, is restarted by systemd on the new build and joins again. A wrong hash
or a cut download leaves the old program running and says why."""

import http.server
import os
import shutil
import socketserver
import threading

import pytest

from conftest import (PROGRAM, SERVER, UPDATE_DIR, VM_DIR, deb, deb_version, ensure_service,
                      joined, journal, journal_cursor, main_pid, public_key, read, sha256,
                      wait_until)

NEXT_PROGRAM = os.path.join(VM_DIR, "next", "program", "vorna-client-linux")
CUT_PORT = 8090


def ota(version, url, digest):
    return {"version": 1, "event": "ota", "platform": "linux-amd64", "latest_version": version,
            "fingerprint": f"vm-{version}", "download_url": url, "sha256": digest}


class CutServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def cut_handler(body):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            # The whole length is announced, then the connection ends half way.
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True

        def log_message(self, *a):
            pass
    return Handler


@pytest.fixture
def cut_server():
    with open(NEXT_PROGRAM, "rb") as f:
        body = f.read()
    srv = CutServer(("127.0.0.1", CUT_PORT), cut_handler(body))
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield f"http://127.0.0.1:{CUT_PORT}/vorna-client-linux"
    srv.shutdown()
    srv.server_close()


def publish():
    """The newer build in the control server's update folder; returns its address and hash."""
    shutil.copy(NEXT_PROGRAM, os.path.join(UPDATE_DIR, "vorna-client-linux"))
    return f"{SERVER}/api/v1/update/download/vorna-client-linux", sha256(NEXT_PROGRAM)


@pytest.mark.parametrize("fault", ["bad hash", "cut download"])
def test_a_bad_update_leaves_the_old_program_running(control, cut_server, fault):
    pid = ensure_service(control)
    before = sha256(PROGRAM)
    if fault == "bad hash":
        # Any file shows it; a small one keeps the emulated guest quick.
        blob = os.path.join(UPDATE_DIR, "blob")
        with open(blob, "wb") as f:
            f.write(os.urandom(1 << 20))
        url, digest = f"{SERVER}/api/v1/update/download/blob", "0" * 64
        why = f"sha256 不匹配 expect={digest} got={sha256(blob)}"
    else:
        url, digest = cut_server, sha256(NEXT_PROGRAM)
        why = ""
    cursor = journal_cursor()
    control.push(public_key(), ota("9.9.9", url, digest))

    def failed():
        return [ln for ln in journal(cursor).splitlines() if "信令 ota 热更失败" in ln]
    lines = wait_until(failed, 120)
    assert lines, journal(cursor)[-3000:]
    assert why in lines[0], lines
    assert main_pid() == pid and sha256(PROGRAM) == before
    assert os.readlink(f"/proc/{pid}/exe") == PROGRAM
    assert not os.path.exists(PROGRAM + ".new")
    assert joined(control)


def test_ota_updates_restarts_through_systemd_and_joins_again(control):
    pid = ensure_service(control)
    old_hash = sha256(PROGRAM)
    new_version = deb_version(deb("next"))
    url, digest = publish()
    joins = len(control.joins())
    cursor = journal_cursor()
    control.push(public_key(), ota(new_version, url, digest))

    assert wait_until(lambda: main_pid() not in (0, pid), 180), journal(cursor)[-4000:]
    log = journal(cursor)
    assert "已预约 2 秒后重启服务 vorna-client" in log, log[-4000:]
    # The new process's boot report names the new build.
    assert wait_until(lambda: f"version={new_version}" in journal(cursor), 60), \
        journal(cursor)[-4000:]
    assert wait_until(lambda: joined(control, joins), 120), journal(cursor)[-4000:]
    assert "检测到升级后待重连标记，将自动入网" in journal(cursor)
    # What the member told the server of itself when it signed in again.
    assert any(f"firmware={new_version} " in ln for ln in control.lines()
               if ln.startswith("handshake ")), control.lines()[-10:]
    assert sha256(PROGRAM) == digest
    assert sha256(PROGRAM + ".old") == old_hash
    assert os.readlink(f"/proc/{main_pid()}/exe") == PROGRAM
    assert read("/etc/vorna/.vorna_applied_update") is not None

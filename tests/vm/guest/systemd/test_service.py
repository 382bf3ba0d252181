"""The daemon's own systemd service under a real systemd: the first root `run` installs and hands
over, `fix-unit` repairs, the page restarts and disables through transient units, and a stop
takes vorna0 down."""

import http.cookiejar
import json
import os
import time
import urllib.error
import urllib.request

from conftest import (DROPIN, EXPECTED_DROPIN, PROGRAM, SERVICE, UNIT, deb, dpkg, ensure_service,
                      expected_unit, iface_exists, installed_version, is_active, is_enabled,
                      joined, journal, main_pid, read, run_foreground, sh, show, wait_until,
                      write_config)

WEB = "http://127.0.0.1:17890"


def test_first_root_run_installs_the_unit_and_hands_over(control):
    if installed_version():
        dpkg("--purge", "vorna-client-linux")
    dpkg("-i", deb("current"))
    assert not os.path.exists(UNIT)
    write_config()
    joins = len(control.joins())

    started = time.monotonic()
    rc, out = run_foreground()
    took = time.monotonic() - started
    assert rc == 0, out
    assert "已交由 systemd 服务运行" in out, out
    assert read(UNIT) == expected_unit()
    assert oct(os.stat(UNIT).st_mode & 0o777) == "0o644"
    assert is_active() and is_enabled(), journal()[-3000:]
    print(f"run to handover: {took:.1f} s")

    # The service itself brings the stop settings in place at its start.
    assert wait_until(lambda: read(DROPIN, "rb") == EXPECTED_DROPIN, 30), read(DROPIN, "rb")
    assert len(EXPECTED_DROPIN) == 72
    assert wait_until(lambda: joined(control, joins), 90), journal()[-3000:]
    assert wait_until(iface_exists, 30)
    # The process systemd watches is the installed program, not the shell's.
    assert os.readlink(f"/proc/{main_pid()}/exe") == PROGRAM
    # A second run while the service runs does not start a second daemon.
    rc, out = run_foreground()
    assert rc == 0 and "已在运行" in out, out


def test_fix_unit_repairs_a_changed_unit(service):
    good = expected_unit()
    broken = good.replace("Restart=always\n", "Restart=on-failure\n").replace(
        "KillMode=mixed\n", "ExecStop=/usr/sbin/vorna-client-linux disconnect\n")
    with open(UNIT, "w") as f:
        f.write(broken)
    with open(DROPIN, "wb") as f:
        f.write(EXPECTED_DROPIN[:-1])  # one byte short
    sh("systemctl", "daemon-reload")

    rc, out = sh(PROGRAM, "fix-unit", check=False)
    assert rc == 0, out
    assert "已纠偏 vorna-client.service" in out, out
    assert read(UNIT) == good
    assert read(DROPIN, "rb") == EXPECTED_DROPIN
    # systemd has read the repaired files.
    assert show("NeedDaemonReload") == "no"
    assert show("Restart") == "always" and show("KillMode") == "mixed"
    assert show("TimeoutStopUSec") == "15s"
    assert "disconnect" not in show("ExecStop")
    # The running service was left alone.
    assert main_pid() == service


class Page:
    """The local web API as the page uses it, with its session cookie."""

    def __init__(self):
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))

    def call(self, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(WEB + path, data=data,
                                     headers={"Content-Type": "application/json"})
        try:
            with self.opener.open(req, timeout=timeout) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def login(self):
        assert wait_until(lambda: self._up(), 60)
        _, st = self.call("/api/local/auth/status")
        if st.get("need_setup"):
            # From loopback the first password needs no setup code.
            code, r = self.call("/api/local/auth/setup", {"password": "vm-secret-1"})
            if code == 200 and r.get("ok"):
                return
        code, r = self.call("/api/local/auth/login", {"password": "vm-secret-1"})
        assert code == 200 and r.get("ok"), (code, r)

    def _up(self):
        try:
            return self.call("/api/local/auth/status", timeout=5)[0] == 200
        except OSError:
            return False


def test_page_restart_and_disable_go_through_transient_units(control, service):
    page = Page()
    page.login()
    code, st = page.call("/api/local/service")
    assert code == 200 and st["supported"] and st["installed"] and st["active"], st
    assert st["running_under_systemd"] is True, st

    joins = len(control.joins())
    code, r = page.call("/api/local/service", {"action": "restart"})
    # The answer comes back: the restart waits in a unit of its own until we have replied.
    assert code == 200 and r.get("ok"), r
    assert wait_until(lambda: main_pid() not in (0, service), 30), journal()[-3000:]
    assert wait_until(lambda: joined(control, joins), 90), journal()[-3000:]
    assert "已预约重启服务 vorna-client" in journal()
    restarted = main_pid()

    page = Page()
    page.login()
    code, r = page.call("/api/local/service", {"action": "disable"})
    assert code == 200 and r.get("ok"), r
    assert wait_until(lambda: not is_active() and not is_enabled(), 30), journal()[-3000:]
    assert "已预约 disable --now vorna-client" in journal()
    assert show("Result") == "success", show("Result")
    assert not os.path.exists(f"/proc/{restarted}")
    assert not iface_exists()
    # Both were carried out by transient units of systemd's own, not by the service's process.
    log = pid1_log()
    for what in ("systemctl restart vorna-client", "systemctl disable --now vorna-client"):
        assert any("run-" in ln and what in ln for ln in log), "\n".join(log[-40:])

    sh("systemctl", "enable", "--now", SERVICE)
    assert wait_until(is_active, 30)


def pid1_log():
    """systemd's own journal lines (units started and finished)."""
    out = sh("journalctl", "-q", "--no-pager", "-o", "cat", "_PID=1", check=False, timeout=60)[1]
    return out.splitlines()


def test_systemctl_stop_ends_the_daemon_and_removes_vorna0(control):
    pid = ensure_service(control)
    assert wait_until(iface_exists, 30)
    started = time.monotonic()
    sh("systemctl", "stop", SERVICE, timeout=60)
    took = time.monotonic() - started
    assert not is_active()
    # Ended by our own SIGTERM handling, not by the 15 s timeout's SIGKILL.
    assert show("Result") == "success", (show("Result"), journal()[-3000:])
    assert not os.path.exists(f"/proc/{pid}")
    assert not iface_exists()
    print(f"systemctl stop: {took:.1f} s")
    sh("systemctl", "start", SERVICE)
    assert wait_until(is_active, 30)

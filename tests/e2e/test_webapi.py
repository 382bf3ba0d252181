"""The daemon's local API as the page uses it, over real HTTP inside a lab member's namespace:
the login gate, the status and peer views, the settings rules, remarks, the join code and the
update progress.
"""

import base64
import io
import json
import os
import re
import sys
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import lab as vlab  # noqa: E402
from test_join import wait_until  # noqa: E402


class Api:
    """curl inside the member's namespace, with a cookie jar of its own."""

    def __init__(self, member, jar):
        self.m = member
        self.jar = jar

    def call(self, path, method="GET", body=None, cookies=True):
        argv = ["curl", "-s", "-m", "20", "-X", method, "-D", "-", "-o", "-",
                f"http://{self.m.ip}:{vlab.UI_PORT}{path}"]
        if cookies:
            argv[1:1] = ["-b", self.jar, "-c", self.jar]
        if body is not None:
            argv[1:1] = ["-H", "Content-Type: application/json", "--data-binary",
                         body if isinstance(body, str) else json.dumps(body)]
        p = self.m.host.run(argv, check=False, timeout=30)
        # Text mode has turned CRLF into LF.
        head, _, text = p.stdout.partition("\n\n")
        lines = head.split("\n")
        status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else 0
        headers = {}
        for ln in lines[1:]:
            k, _, v = ln.partition(":")
            headers[k.strip().lower()] = v.strip()
        try:
            data = json.loads(text)
        except ValueError:
            data = text
        return status, headers, data


def setup_code(member):
    """The one-time setup code `status` prints while no password is set ("" when none)."""
    _, out = member.status()
    m = re.search(r"^ui_setup_code: *(\S+)", out, re.M)
    return m.group(1) if m else ""


def test_gate_views_settings_and_remarks(lab2, tmp_path):
    a, b = lab2.members
    api = Api(a, str(tmp_path / "jar"))
    web_up = wait_until(lambda: api.call("/api/local/auth/status")[0] == 200, 30)
    assert web_up, open(a.log_path, errors="replace").read()[-2000:]

    # The gate: no password yet, then a password without a session; the pages stay open.
    st, hdr, data = api.call("/api/local/status")
    assert (st, data["need_setup"], data["ok"]) == (401, True, False)
    assert "cache-control" not in hdr
    assert api.call("/login.html")[0] == 200
    # The page is reached on the member's lab address, not loopback: setup needs the code.
    assert api.call("/api/local/auth/status")[2]["need_setup_code"] is True
    code = setup_code(a)
    assert code, a.status()[1]
    st, _, data = api.call("/api/local/auth/setup", "POST",
                           {"password": "lab-secret-1", "setup_code": code})
    assert data == {"ok": True}
    assert setup_code(a) == ""
    anon = Api(a, str(tmp_path / "anon"))
    st, _, data = anon.call("/api/local/status")
    assert (st, data["need_login"]) == (401, True)

    # Status and peers of a joined member.
    st, hdr, s = api.call("/api/local/status")
    assert st == 200 and hdr["cache-control"] == "no-store"
    assert s["is_connected"] and s["sig_connected"] == s["sigConnected"] is True
    assert s["assigned_ip"] == a.assigned_ip() and s["version"] and s["token_ready"]
    assert s["nat_type"] and s["derp_error"] == "" and s["turn_configured"] == 0
    _, _, peers = api.call("/api/local/peers")
    row = next(p for p in peers if p["id"] == b.name)
    assert row["allowedIps"] == b.assigned_ip() + "/32" and row["status"] == "online"
    assert row["typeName"] == "Linux客户端" and row["levelShort"] == "P2P"
    assert api.call("/api/local/connect")[0] == 405
    assert api.call("/api/local/bypass")[2] == []

    # Settings: an empty token keeps the stored one; the space is unchanged and stays joined.
    _, _, cfg = api.call("/api/local/config")
    assert cfg["api_mode"] == "custom" and cfg["network_token"] == lab2.token
    body = {"api_mode": "custom", "server_url": cfg["server_url"], "network_token": "",
            "mtu": 0, "auto_connect": True, "ui_listen": "", "auto_install_service": False}
    _, _, r = api.call("/api/local/settings", "POST", body)
    assert r == {"ok": True, "need_restart": False}
    _, _, cfg2 = api.call("/api/local/config")
    assert (cfg2["network_token"], cfg2["mtu"], cfg2["ui_listen"]) == (
        lab2.token, 1380, cfg["ui_listen"])
    assert api.call("/api/local/settings", "POST", "{nope")[2] == {"ok": False, "error": "无效 JSON"}
    # The save re-joined the member (it was connected): joined again and reachable.
    def rejoined():
        s = api.call("/api/local/status")[2]
        return s["is_connected"] and not s["connecting"] and a.ping(b.assigned_ip())
    assert wait_until(rejoined, 45, step=1), open(a.log_path, errors="replace").read()[-3000:]

    # Remarks survive in the file; blanks remove them.
    assert api.call("/api/local/remarks", "POST", {"key": b.name, "remark": "备注"})[2]["ok"]
    assert api.call("/api/local/remarks")[2] == {b.name: "备注"}
    assert api.call("/api/local/remarks", "POST", {"key": b.name, "remark": "  "})[2]["ok"]
    assert api.call("/api/local/remarks")[2] == {}

    # The join code from the configuration when the request carries no token.
    _, _, qr = api.call("/api/local/join_qr", "POST", {"api_mode": "official", "token": ""})
    assert qr["ok"] and json.loads(qr["payload"])["token"] == lab2.token
    assert qr["png_base64"].startswith("iVBORw0KGgo")

    # No update check has run: an idle progress record.
    _, _, up = api.call("/api/local/update")
    assert up["phase"] == "idle" and up["show"] is False
    # A body that is not JSON starts a check, never an apply; the check ends without an overlay.
    _, _, r = api.call("/api/local/update", "POST", "not json")
    assert r == {"ok": True, "message": "已触发升级检查", "action": "check"}
    done = wait_until(lambda: api.call("/api/local/update")[2]["phase"] in
                      ("idle", "available", "error"), 30)
    assert done and api.call("/api/local/update")[2]["show"] is False
    _, _, svc = api.call("/api/local/service", "POST", {"action": "bogus"})
    assert svc == {"ok": False, "error": "未知 action，支持 install/disable/restart"}

    # Logout ends the session.
    assert api.call("/api/local/auth/logout", "POST")[2]["ok"]
    assert api.call("/api/local/status")[0] == 401


def test_feedback_with_diagnostics_reaches_the_server_without_secrets(lab2, tmp_path):
    a, b = lab2.members
    api = Api(a, str(tmp_path / "jar"))
    st, _, r = api.call("/api/local/auth/login", "POST", {"password": "lab-secret-1"})
    if r.get("need_setup"):  # this module's first test did not run
        r = api.call("/api/local/auth/setup", "POST",
                     {"password": "lab-secret-1", "setup_code": setup_code(a)})[2]
    assert r["ok"], r

    body = {"category": "bug", "title": "节点掉线", "description": "desc", "images_b64": [],
            "include_logs": True}
    _, _, r = api.call("/api/local/feedback", "POST", body)
    assert r["ok"] and r["id"], r
    _, _, mine = api.call("/api/local/feedback?mine=1")
    assert any(item.get("title") == "节点掉线" for item in mine["items"]), mine
    _, _, one = api.call(f"/api/local/feedback?id={r['id']}")
    rec = one["data"]
    assert (rec["sn"], rec["platform"], rec["token_hint"]) == (a.name, "linux", lab2.token[-6:])
    assert rec["include_logs"] is True

    with zipfile.ZipFile(io.BytesIO(base64.b64decode(rec["logs_b64"]))) as z:
        names = z.namelist()
        snap = json.loads(z.read("runtime.json"))
    assert any(n.endswith(".log") for n in names), names
    assert snap["sn"] == a.name and snap["connected"] and snap["sig_connected"]
    assert snap["assigned_ip"] == a.assigned_ip()
    assert any(p["assigned_ip"].startswith(b.assigned_ip()) for p in snap["peers"]), snap["peers"]
    # The interface's private key never leaves the host.
    private = open(os.path.join(a.config_dir, "private.key")).read().strip()
    assert private not in json.dumps(snap) and "REDACTED" in snap["wg_dump"]

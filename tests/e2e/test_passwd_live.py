"""`passwd` beside a running daemon, as an administrator meets it: the page's login takes the new
password at once, the sessions made under the old one end, and a settings save on the page
afterwards does not bring the old one back.
"""

import subprocess

from test_join import wait_until  # noqa: E402
from test_webapi import Api, setup_code  # noqa: E402


def run_passwd(member, password):
    argv = member.status_argv()
    argv[-1] = "passwd"
    return subprocess.run(argv + [password], capture_output=True, text=True, timeout=60)


def test_passwd_takes_effect_in_the_running_daemon(lab2, tmp_path):
    a = lab2.members[0]
    page = Api(a, str(tmp_path / "page"))
    assert wait_until(lambda: page.call("/api/local/auth/status")[0] == 200, 30)
    assert page.call("/api/local/auth/setup", "POST",
                     {"password": "lab-secret-1", "setup_code": setup_code(a)})[2] == {"ok": True}

    p = run_passwd(a, "lab-secret-2")
    assert p.returncode == 0, p.stdout + p.stderr

    def login(jar, password):
        return Api(a, str(tmp_path / jar)).call("/api/local/auth/login", "POST",
                                                 {"password": password})[2]

    assert login("j1", "lab-secret-1") == {"ok": False, "error": "密码错误"}
    assert login("j2", "lab-secret-2") == {"ok": True}

    # The change is the answer to a suspected compromise: the page's old session is over.
    st, _, data = page.call("/api/local/config")
    assert (st, data) == (401, {"ok": False, "error": "未登录", "need_login": True})
    relogin = page.call("/api/local/auth/login", "POST", {"password": "lab-secret-2"})
    assert relogin[2] == {"ok": True}
    _, _, cfg = page.call("/api/local/config")
    body = {"api_mode": "custom", "server_url": cfg["server_url"], "network_token": "",
            "mtu": 1400, "auto_connect": True, "ui_listen": "", "auto_install_service": False}
    assert page.call("/api/local/settings", "POST", body)[2]["ok"]
    assert login("j3", "lab-secret-2") == {"ok": True}
    assert login("j4", "lab-secret-1") == {"ok": False, "error": "密码错误"}
    with open(a.config) as f:
        text = f.read()
    assert "mtu: 1400\n" in text and "\nui_password_enc: v1." in text

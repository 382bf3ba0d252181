"""The daemon's web page in a real browser: a headless Chromium, driven by tests/e2e/webui/flow.js
(playwright-core), opens the page a lab member serves on its lab address and walks first-time
setup, the main page with the peer rows, logout and a wrong password.

The lab's addresses live in namespaces the host cannot reach, so the browser runs inside the
member's own network namespace.
"""

import json
import os
import re
import shutil

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from conftest import joined_lab  # noqa: E402

WEBUI = os.path.join(ROOT, "tests", "e2e", "webui")
FLOW = os.path.join(WEBUI, "flow.js")


def _browser_tools():
    """(node, chromium) or a reason to skip."""
    node = shutil.which("node")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not node:
        return None, "node is not installed (scripts/bootstrap.sh)"
    if not chromium:
        return None, "chromium is not installed (scripts/bootstrap.sh)"
    if not os.path.isdir(os.path.join(WEBUI, "node_modules", "playwright-core")):
        return None, "playwright-core is not installed in tests/e2e/webui (scripts/bootstrap.sh)"
    return (node, chromium), ""


@pytest.fixture(scope="module")
def lab2(build_dir):
    tools, why = _browser_tools()
    if not tools:
        pytest.skip(why)
    with joined_lab(build_dir) as lab:
        yield lab, tools


def test_setup_main_page_logout_and_wrong_password(lab2, tmp_path):
    lab, (node, chromium) = lab2
    a, b = lab.members
    _, out = a.status()
    version = re.search(r"^version: *(\S+)", out, re.M).group(1)
    other_ip = b.assigned_ip()
    assert other_ip, out
    _, status_text = a.status()
    code = re.search(r"^ui_setup_code: *(\S+)", status_text, re.M)
    assert code, status_text
    argv = [node, FLOW, "--url", a.web, "--chromium", chromium, "--password", "lab-secret-1",
            "--setup-code", code.group(1),
            "--version", version, "--expect", a.name, "--expect", other_ip,
            "--shots", str(tmp_path), "--timeout", "30000"]
    p = a.host.run(argv, check=False, timeout=300, env={"HOME": str(tmp_path)})
    lines = [ln for ln in p.stdout.splitlines() if ln.startswith("{")]
    assert lines, f"flow.js printed no result (status {p.returncode}):\n{p.stdout}\n{p.stderr}"
    result = json.loads(lines[-1])
    log = open(a.log_path, errors="replace").read()[-3000:]
    assert result["ok"], f"{json.dumps(result, ensure_ascii=False, indent=1)}\n--- {a.name} log:\n{log}"
    main = next(s["main page"] for s in result["steps"] if isinstance(s, dict) and "main page" in s)
    # The local row comes first and the other member is listed with its overlay address.
    assert main["rows"][0].startswith(a.name), main
    assert any(other_ip in row for row in main["rows"][1:]), main
    assert version in main["title"], main
    # The other member's detail says who chose its path and since when.
    detail = next(s["peer detail"] for s in result["steps"]
                  if isinstance(s, dict) and "peer detail" in s)
    assert detail["levelWhy"].startswith("服务器选择 · "), detail

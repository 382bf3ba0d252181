"""Runs a guest-side pytest suite in a fresh lab VM and turns its outcome into the host test's."""

import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "vm"))

import vm  # noqa: E402


def guest_pytest(suite, build_dir, mode="minimal", timeout=1500, env=None, args=()):
    """Boots a guest in `mode`, runs `pytest tests/vm/guest/<suite>` there and fails the calling
    test with the guest's output when the suite fails. Returns the vm.Result."""
    genv = {"VORNA_IN_VM": "1", "VORNA_BUILD": build_dir, "PYTHONDONTWRITEBYTECODE": "1"}
    genv.update({k: v for k, v in os.environ.items()
                 if k.startswith(("ASAN_", "UBSAN_", "LSAN_"))})
    genv.update(env or {})
    cmd = ["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rfE",
           os.path.join("tests", "vm", "guest", suite), *args]
    res = vm.run(cmd, mode=mode, timeout=timeout, env=genv, cwd=ROOT,
                 progress=lambda line: print(f"[vm] {line}", flush=True))
    print(f"vm: {suite} ({mode}): boot {res.boot_s:.1f} s, total {res.total_s:.1f} s, "
          f"exit {res.rc}{' (timed out)' if res.timed_out else ''}", flush=True)
    report = os.environ.get("VORNA_VM_REPORT")
    if report:
        with open(report, "a") as f:
            f.write(f"{suite} {mode} {res.boot_s:.0f} {res.total_s:.0f} {res.rc}\n")
    if res.rc != 0:
        tail = "\n".join(res.console.splitlines()[-30:])
        pytest.fail(f"guest suite {suite} ({mode}) exited {res.rc}"
                    f"{' (timed out)' if res.timed_out else ''}\n--- output ---\n{res.output}"
                    f"\n--- console tail ---\n{tail}\njob folder: {res.jobdir}", pytrace=False)
    return res

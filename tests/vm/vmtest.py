"""Runs a guest-side pytest suite in a fresh lab VM and turns its outcome into the host test's."""

import glob
import os
import shutil
import subprocess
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


def _cache_value(build_dir, name):
    """A variable of a build tree's CMakeCache.txt, or ""."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                if key.split(":")[0] == name:
                    return value
    except OSError:
        pass
    return ""


def newer_version(version):
    """The version one step above `version`: its last number plus one (1.1.122 -> 1.1.123)."""
    parts = version.split(".")
    parts[-1] = str(int(parts[-1]) + 1)
    return ".".join(parts)


def prepare_packages(build_dir):
    """What the systemd suite installs, in <build_dir>/vm-systemd: current/ the package of the
    build under test, next/ the package of the same sources built with the next version (in
    <build_dir>-next, only the program; the compiler cache makes it one file and a link) and
    next/program/vorna-client-linux, the newer program as a self-update publishes it."""
    version = _cache_value(build_dir, "VORNA_VERSION")
    if not version:
        pytest.fail(f"{build_dir} has no VORNA_VERSION in its CMakeCache.txt (configure it again)")
    nxt = newer_version(version)
    next_dir = build_dir.rstrip("/") + "-next"
    env = dict(os.environ)
    env.setdefault("CCACHE_DIR", os.path.expanduser("~/.cache/vorna-ccache"))
    env.setdefault("CCACHE_BASEDIR", ROOT)
    env.setdefault("CCACHE_NOHASHDIR", "1")
    flags = [f"-D{name}={_cache_value(build_dir, name)}"
             for name in ("CMAKE_BUILD_TYPE", "CMAKE_CXX_FLAGS", "VORNA_SANITIZE", "VORNA_TSAN")]
    run = lambda *argv: subprocess.run(argv, check=True, env=env, cwd=ROOT)  # noqa: E731
    run("cmake", "-S", ROOT, "-B", next_dir, "-G", "Ninja", *flags, f"-DVORNA_VERSION={nxt}",
        "-DVORNA_BUILD_TESTS=OFF")
    run("cmake", "--build", next_dir, "--target", "vorna-client-linux")
    out = os.path.join(build_dir, "vm-systemd")
    shutil.rmtree(out, ignore_errors=True)
    for name, tree in (("current", build_dir), ("next", next_dir)):
        run("bash", os.path.join(ROOT, "scripts", "package.sh"), "--from", tree, "--out",
            os.path.join(out, name), "--fast")
    debs = glob.glob(os.path.join(out, "next", "*.deb"))
    tree = os.path.join(out, "next", "tree")
    run("dpkg-deb", "-x", debs[0], tree)
    os.makedirs(os.path.join(out, "next", "program"))
    shutil.move(os.path.join(tree, "usr", "sbin", "vorna-client-linux"),
                os.path.join(out, "next", "program", "vorna-client-linux"))
    shutil.rmtree(tree)
    return out

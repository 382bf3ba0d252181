#!/usr/bin/python3
"""The lab virtual machine: Debian's own kernel (with wireguard.ko) under qemu-system-x86_64 with
software emulation, seeing this machine's file system read-only over 9p with a memory overlay for
writes, so a guest runs the programs the build just made with the host's Python, iproute2 and
wireguard-tools, on a real kernel WireGuard and, in the "systemd" mode, with systemd as PID 1.

Each run boots a fresh guest for one job (a shell command run as root in the guest with the
caller's working directory), collects its output and exit status through a shared job folder
(/vmjob in the guest) and powers the guest off. Files a job leaves in /vmjob come back too.

As a program:
    vm.py run [--mode minimal|systemd] [--timeout S] [--mem 3G] [--keep DIR] -- COMMAND...
    vm.py check        whether this machine can boot the lab VM (exit 0) and why not
From Python:
    r = vm.run("wg show", mode="minimal")   # r.rc, r.output, r.console, r.jobdir, r.boot_s

Needs root (qemu reads /boot/vmlinuz-*, which is root's), qemu-system-x86, busybox-static and
linux-image-amd64 from Debian (scripts/bootstrap.sh installs them).
"""

import argparse
import dataclasses
import glob
import hashlib
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.environ.get("VORNA_VM_CACHE", os.path.expanduser("~/.cache/vorna-vm"))
# Only what the first stage needs to reach the host's files; everything else (wireguard, tun,
# netfilter) is loaded by the guest's own modprobe from the host's /lib/modules.
FIRST_STAGE_MODULES = ["virtio_pci", "9pnet_virtio", "9p", "overlay"]
BUSYBOX = "/bin/busybox"


class VMError(RuntimeError):
    pass


def find_kernel():
    """The newest Debian kernel whose modules include WireGuard: (vmlinuz path, release)."""
    found = []
    for path in glob.glob("/boot/vmlinuz-*"):
        release = os.path.basename(path)[len("vmlinuz-"):]
        mods = f"/lib/modules/{release}"
        if glob.glob(f"{mods}/kernel/drivers/net/wireguard/wireguard.ko*"):
            found.append((os.path.getmtime(path), path, release))
    if not found:
        raise VMError("no /boot/vmlinuz-* with wireguard.ko in /lib/modules "
                      "(install linux-image-amd64: scripts/bootstrap.sh)")
    found.sort()
    return found[-1][1], found[-1][2]


def why_not():
    """None when a lab VM can boot here, else the reason."""
    if os.geteuid() != 0:
        return "the lab VM needs root"
    for prog in ("qemu-system-x86_64", "cpio"):
        if shutil.which(prog) is None:
            return f"{prog} is not installed"
    if not os.access(BUSYBOX, os.X_OK):
        return "busybox-static is not installed"
    try:
        find_kernel()
    except VMError as e:
        return str(e)
    return None


def _module_paths(release):
    """Module files of FIRST_STAGE_MODULES with their dependencies, in load order."""
    base = f"/lib/modules/{release}"
    deps = {}
    with open(f"{base}/modules.dep") as f:
        for line in f:
            mod, _, rest = line.partition(":")
            deps[mod.strip()] = rest.split()
    by_name = {}
    for mod in deps:
        name = os.path.basename(mod).split(".ko")[0].replace("-", "_")
        by_name[name] = mod
    order = []

    def visit(mod):
        if mod in order:
            return
        # modules.dep lists every dependency, direct or not, deepest last.
        for d in reversed(deps.get(mod, [])):
            visit(d)
        order.append(mod)

    for name in FIRST_STAGE_MODULES:
        if name not in by_name:
            raise VMError(f"module {name} not found for {release}")
        visit(by_name[name])
    return [(m, f"{base}/{m}") for m in order]


def _initramfs(release):
    """Builds (once per kernel and init script) the first-stage initramfs; returns its path."""
    with open(os.path.join(HERE, "initramfs_init.sh"), "rb") as f:
        init = f.read()
    mods = _module_paths(release)
    h = hashlib.sha256(init + release.encode() + "\n".join(m for m, _ in mods).encode())
    with open(BUSYBOX, "rb") as f:
        busybox = f.read()
    h.update(hashlib.sha256(busybox).digest())
    out = os.path.join(CACHE, f"initramfs-{release}-{h.hexdigest()[:16]}.cpio")
    if os.path.exists(out):
        return out
    os.makedirs(CACHE, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=CACHE) as tree:
        for d in ("bin", "dev", "proc", "sys", "modules"):
            os.makedirs(os.path.join(tree, d))
        shutil.copy(BUSYBOX, os.path.join(tree, "bin", "busybox"))
        with open(os.path.join(tree, "init"), "wb") as f:
            f.write(init)
        os.chmod(os.path.join(tree, "init"), 0o755)
        names = []
        for _, path in mods:
            name = os.path.basename(path)
            if name.endswith(".xz"):
                subprocess.run(["xz", "-dkc", path], check=True,
                               stdout=open(os.path.join(tree, "modules", name[:-3]), "wb"))
                name = name[:-3]
            else:
                shutil.copy(path, os.path.join(tree, "modules", name))
            names.append(name)
        with open(os.path.join(tree, "modules.order"), "w") as f:
            f.write("\n".join(names) + "\n")
        files = subprocess.run(["find", "."], cwd=tree, check=True, capture_output=True).stdout
        tmp = out + ".tmp"
        with open(tmp, "wb") as f:
            subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"], cwd=tree,
                           input=files, stdout=f, check=True)
        os.replace(tmp, out)
    return out


def _pass_lines(path, seen, progress, whole):
    """Hands the lines of `path` past offset `seen` to `progress`; while the job runs (`whole`
    false) a line still being written waits for its end. Returns the new offset."""
    try:
        with open(path, "rb") as f:
            f.seek(seen)
            chunk = f.read()
    except FileNotFoundError:
        return seen
    cut = len(chunk) if whole else chunk.rfind(b"\n") + 1
    for line in chunk[:cut].decode(errors="replace").splitlines():
        progress(line)
    return seen + cut


@dataclasses.dataclass
class Result:
    rc: int               # the job's exit status; -1 when the guest never reported one
    output: str           # the job's standard output and error
    console: str          # the guest's serial console (kernel and init messages)
    jobdir: str           # the job folder: files the job left in /vmjob
    boot_s: float         # from qemu's start to the job's start (-1: never started)
    total_s: float        # from qemu's start to its exit
    timed_out: bool = False


def run(command, mode="minimal", timeout=900, mem="3G", smp=2, env=None, cwd=None, keep=None,
        progress=None):
    """Boots a guest, runs `command` (a shell text, or an argument list) in it as root and returns
    a Result. `keep` names a folder to use as the job folder (kept afterwards); otherwise a
    temporary one is used and removed unless the run failed to report a status. `progress`, when
    given, is called with each new line of the job's output while it runs."""
    reason = why_not()
    if reason:
        raise VMError(reason)
    if mode not in ("minimal", "systemd"):
        raise VMError(f"unknown mode {mode}")
    vmlinuz, release = find_kernel()
    initrd = _initramfs(release)
    if not isinstance(command, str):
        command = shlex.join(command)
    cwd = os.path.abspath(cwd or os.getcwd())
    jobdir = keep or tempfile.mkdtemp(prefix="vorna-vm-")
    os.makedirs(jobdir, exist_ok=True)
    for name in ("output", "rc", "booted", "console.log"):
        try:
            os.unlink(os.path.join(jobdir, name))
        except FileNotFoundError:
            pass
    shutil.copy(os.path.join(HERE, "stage2.sh"), os.path.join(jobdir, "stage2.sh"))
    lines = ["#!/bin/sh", "echo started >/vmjob/booted", "export HOME=/root LANG=C.UTF-8",
             "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]
    for k, v in (env or {}).items():
        lines.append(f"export {k}={shlex.quote(str(v))}")
    lines += [f"cd {shlex.quote(cwd)} || exit 125", command, ""]
    with open(os.path.join(jobdir, "job.sh"), "w") as f:
        f.write("\n".join(lines))
    # The guest starts with empty temporary folders: a checkout or build there (a CI clone in
    # /tmp) stays visible at its own path.
    keep_paths = [cwd] + [str(v) for v in (env or {}).values()]
    with open(os.path.join(jobdir, "keep"), "w") as f:
        for p in dict.fromkeys(os.path.abspath(v) for v in keep_paths if str(v).startswith("/")):
            if p.startswith(("/tmp/", "/var/tmp/")) and os.path.isdir(p):
                f.write(p + "\n")
    console = os.path.join(jobdir, "console.log")
    append = f"console=ttyS0 panic=-1 quiet loglevel=4 vorna.mode={mode} rdinit=/init"
    if mode == "systemd":
        append += " systemd.unit=vorna-vm.target systemd.show_status=0"
    argv = [
        "qemu-system-x86_64", "-machine", "q35", "-cpu", "max", "-smp", str(smp),
        "-accel", "tcg,thread=multi", "-m", mem, "-nodefaults", "-no-reboot",
        "-display", "none", "-serial", f"file:{console}", "-monitor", "none",
        "-kernel", vmlinuz, "-initrd", initrd, "-append", append,
        "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
        "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
        "-fsdev", f"local,id=vmjob,path={jobdir},security_model=none",
        "-device", "virtio-9p-pci,fsdev=vmjob,mount_tag=vmjob",
        "-device", "virtio-rng-pci",
    ]
    start = time.monotonic()
    boot_s = None
    seen = 0
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    timed_out = False
    out_path = os.path.join(jobdir, "output")
    try:
        while proc.poll() is None:
            if time.monotonic() - start > timeout:
                timed_out = True
                os.killpg(proc.pid, signal.SIGKILL)
                break
            if boot_s is None and os.path.exists(os.path.join(jobdir, "booted")):
                boot_s = time.monotonic() - start
            if progress is not None:
                seen = _pass_lines(out_path, seen, progress, whole=False)
            time.sleep(0.2)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        qemu_out = proc.communicate()[0].decode(errors="replace")
    if progress is not None:
        _pass_lines(out_path, seen, progress, whole=True)
    total = time.monotonic() - start

    def read(name):
        try:
            with open(os.path.join(jobdir, name), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    rc_text = read("rc").strip()
    rc = int(rc_text) if rc_text.lstrip("-").isdigit() else -1
    result = Result(rc=rc, output=read("output"), console=read("console.log") + qemu_out,
                    jobdir=jobdir, boot_s=boot_s if boot_s is not None else -1.0,
                    total_s=total, timed_out=timed_out)
    if keep is None and rc == 0:
        shutil.rmtree(jobdir, ignore_errors=True)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run")
    r.add_argument("--mode", default="minimal", choices=["minimal", "systemd"])
    r.add_argument("--timeout", type=float, default=900)
    r.add_argument("--mem", default="3G")
    r.add_argument("--keep", help="job folder to use and keep")
    r.add_argument("command", nargs=argparse.REMAINDER)
    sub.add_parser("check")
    a = ap.parse_args()
    if a.cmd == "check":
        reason = why_not()
        print(reason or "ok")
        return 1 if reason else 0
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not cmd:
        ap.error("no command")
    res = run(cmd if len(cmd) > 1 else cmd[0], mode=a.mode, timeout=a.timeout, mem=a.mem,
              keep=a.keep, progress=lambda line: print(line, flush=True))
    sys.stdout.flush()
    print(f"vm: mode {a.mode}, boot {res.boot_s:.1f} s, total {res.total_s:.1f} s, "
          f"exit {res.rc}{' (timed out)' if res.timed_out else ''}", file=sys.stderr)
    if res.rc != 0:
        print("--- guest console (last 40 lines) ---", file=sys.stderr)
        print("\n".join(res.console.splitlines()[-40:]), file=sys.stderr)
        print(f"job folder: {res.jobdir}", file=sys.stderr)
    return res.rc if res.rc >= 0 else 124


if __name__ == "__main__":
    sys.exit(main())

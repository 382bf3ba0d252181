"""The guest side of the systemd suite: systemd 252 is PID 1, the guest is ours to change (its
/etc, /usr and /run live in memory), and its only network is loopback.

The host test (tests/vm/test_vm.py) hands over, in VORNA_VM_DIR, two packages of the build under
test: the build's own version and a newer one (the same sources built with a higher
VORNA_VERSION), plus the newer program for the self-update. The lab control server runs on
127.0.0.1:8080, the daemon's built-in server address.
"""

import glob
import hashlib
import json
import os
import secrets
import shutil
import subprocess
import time
import urllib.error
import urllib.request

import pytest

BUILD = os.environ.get("VORNA_BUILD", "")
VM_DIR = os.environ.get("VORNA_VM_DIR", "")
CONTROL = os.path.join(BUILD, "testbed", "control", "vorna-lab-control")
PROGRAM = "/usr/sbin/vorna-client-linux"
UNIT = "/etc/systemd/system/vorna-client.service"
DROPIN = "/etc/systemd/system/vorna-client.service.d/stop.conf"
RUNTIME = "/etc/vorna/runtime.json"
SERVICE = "vorna-client"
SERVER = "http://127.0.0.1:8080"
CONTROL_API = "http://127.0.0.1:8081"
UPDATE_DIR = "/var/tmp/vorna-vm-update"
TOKEN = "VORNA_NET_" + secrets.token_hex(16)
# The order the modules run in: each leaves the host as the next one can use it, and the last
# one purges the package.
MODULE_ORDER = ["test_service.py", "test_update.py", "test_package.py"]

# The job runs as a systemd service: what a shell of an administrator would not have must not
# reach the commands we start, or `run` takes itself for the service.
for _name in ("INVOCATION_ID", "JOURNAL_STREAM", "SYSTEMD_EXEC_PID", "MANAGERPID"):
    os.environ.pop(_name, None)


def pytest_sessionstart(session):
    # man-db's trigger would index every manual page of the host over 9p at each dpkg call.
    try:
        os.unlink("/var/lib/man-db/auto-update")
    except OSError:
        pass
    # The daemon signs in only with a default route (its uplink); the guest has loopback alone,
    # so it gets one that leads nowhere: a veth pair whose far end is up but has no address.
    # udev does not run here: /dev/net/tun (for wireguard-go) appears once the module is in.
    subprocess.run(["modprobe", "tun"], check=True)
    for argv in (["ip", "link", "add", "vmup0", "type", "veth", "peer", "name", "vmup1"],
                 ["ip", "addr", "add", "10.250.0.2/24", "dev", "vmup0"],
                 ["ip", "link", "set", "vmup1", "up"], ["ip", "link", "set", "vmup0", "up"],
                 ["ip", "route", "add", "default", "via", "10.250.0.1", "dev", "vmup0"]):
        subprocess.run(argv, check=True)


def pytest_collection_modifyitems(items):
    def key(item):
        name = os.path.basename(str(item.fspath))
        return MODULE_ORDER.index(name) if name in MODULE_ORDER else len(MODULE_ORDER)
    items.sort(key=key)


def sh(*argv, check=True, timeout=120, env=None):
    """Runs a command; returns (rc, stdout+stderr)."""
    p = subprocess.run(list(argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=timeout, env=env, errors="replace")
    if check and p.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} exited {p.returncode}:\n{p.stdout}")
    return p.returncode, p.stdout


def wait_until(pred, timeout, step=0.5):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            return v
        time.sleep(step)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def show(prop):
    """A property of the service as systemd reports it."""
    return sh("systemctl", "show", "-p", prop, "--value", SERVICE, check=False)[1].strip()


def main_pid():
    v = show("MainPID")
    return int(v) if v.isdigit() else 0


def is_active():
    return sh("systemctl", "is-active", "--quiet", SERVICE, check=False)[0] == 0


def is_enabled():
    return sh("systemctl", "is-enabled", "--quiet", SERVICE, check=False)[0] == 0


def journal(since_cursor=None):
    argv = ["journalctl", "-q", "--no-pager", "-o", "cat", "-u", SERVICE]
    if since_cursor:
        argv += ["--after-cursor", since_cursor]
    return sh(*argv, check=False, timeout=60)[1]


def journal_cursor():
    out = sh("journalctl", "-q", "--no-pager", "-n", "0", "--show-cursor", check=False)[1]
    for line in out.splitlines():
        if line.startswith("-- cursor: "):
            return line[len("-- cursor: "):].strip()
    return None


def iface_exists(name="vorna0"):
    return os.path.exists(f"/sys/class/net/{name}")


def expected_unit(binary=PROGRAM):
    return (
        "[Unit]\n"
        "Description=沃纳联网 Linux客户端 (vorna-client-linux)\n"
        "Documentation=file:///etc/vorna/client.yaml\n"
        "After=network-online.target\n"
        "Wants=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        f"ExecStart={binary} run\n"
        "# 停服只给主进程 SIGTERM，由 run 内 Shutdown（Close 1000 + 拆网卡）收尾。\n"
        "# 勿再 ExecStop=disconnect：会另起进程拆 vorna0，主进程停在 stop-sigterm 直到 90s SIGKILL。\n"
        "KillMode=mixed\n"
        "KillSignal=SIGTERM\n"
        "TimeoutStopSec=15\n"
        "# always：热更成功后主进程会干净退出（code 0），必须由 systemd 拉起新二进制\n"
        "Restart=always\n"
        "RestartSec=5\n"
        "Environment=VORNA_CONFIG=/etc/vorna/client.yaml\n"
        "Environment=VORNA_CONFIG_DIR=/etc/vorna\n"
        "EnvironmentFile=-/etc/vorna/client.env\n"
        "LimitNOFILE=65535\n"
        "# 建网卡需要 CAP_NET_ADMIN；以 root 运行时已具备\n"
        "AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n")


EXPECTED_DROPIN = b"[Service]\nExecStop=\nKillMode=mixed\nKillSignal=SIGTERM\nTimeoutStopSec=15\n"


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return None


# ----- the lab control server -----

class Control:
    def __init__(self, proc):
        self.proc = proc

    def get(self, path):
        with urllib.request.urlopen(CONTROL_API + path, timeout=10) as r:
            return json.loads(r.read())

    def post(self, path, body):
        req = urllib.request.Request(CONTROL_API + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def lines(self):
        return self.get("/received").get("lines", [])

    def joins(self):
        return [ln for ln in self.lines() if ln.startswith("join ")]

    def members(self):
        return self.get("/members").get("members", [])

    def push(self, pub, msg):
        r = self.post("/push", {"pub": pub, "text": json.dumps(msg)})
        assert r.get("ok"), r


@pytest.fixture(scope="session")
def control():
    if not os.access(CONTROL, os.X_OK):
        pytest.fail(f"{CONTROL} is not built")
    shutil.rmtree(UPDATE_DIR, ignore_errors=True)
    os.makedirs(UPDATE_DIR)
    log = open("/var/tmp/vorna-vm-control.log", "ab")
    # A grant without the centre's key is not put in place: the member would wait for a grant
    # forever. Nothing listens at the centre's endpoint; joining needs only the grant.
    center_pub = sh("sh", "-c", "wg genkey | wg pubkey")[1].strip()
    proc = subprocess.Popen([CONTROL, "--listen", "127.0.0.1:8080", "--control-listen",
                             "127.0.0.1:8081", "--token", TOKEN, "--update-dir", UPDATE_DIR,
                             "--keepalive", "10", "--center-pub", center_pub,
                             "--center-endpoint", "127.0.0.1:51820"],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    c = Control(proc)

    def up():
        try:
            c.get("/members")
            return True
        except (OSError, urllib.error.URLError):
            return proc.poll() is not None
    wait_until(up, 60)
    assert proc.poll() is None, read("/var/tmp/vorna-vm-control.log")
    yield c
    proc.terminate()
    proc.wait(timeout=20)


# ----- packages and the installed client -----

def deb(which):
    """The package of the build under test ("current") or of the newer build ("next")."""
    found = glob.glob(os.path.join(VM_DIR, which, "vorna-client-linux_*.deb"))
    if len(found) != 1:
        pytest.fail(f"no {which} package in {VM_DIR} (the host test builds them)")
    return found[0]


def deb_version(path):
    return sh("dpkg-deb", "-f", path, "Version")[1].strip()


def installed_version():
    rc, out = sh("dpkg-query", "-W", "-f", "${Status} ${Version}", "vorna-client-linux",
                 check=False)
    words = out.split()
    return words[-1] if rc == 0 and "installed" in words[:3] and len(words) == 4 else ""


def dpkg(*args):
    # The dependencies are the host's own packages, present but unknown to a fresh guest's view.
    return sh("dpkg", "--force-depends", *args, timeout=300)


def write_config():
    os.makedirs("/etc/vorna", mode=0o700, exist_ok=True)
    with open("/etc/vorna/client.yaml", "w") as f:
        f.write("api_mode: custom\n"
                f"server_url: \"{SERVER}\"\n"
                f"network_token: \"{TOKEN}\"\n"
                "auto_connect: true\n"
                "ui_listen: \"127.0.0.1:17890\"\n")
    os.chmod("/etc/vorna/client.yaml", 0o600)


def public_key():
    return (read("/etc/vorna/public.key") or "").strip()


def joined(control, since=0):
    """Whether the running service has joined: its key holds a signalling connection, the control
    server logged its join after the `since`-th join line, and the service's current process
    holds an address (its runtime record, written once the grant is in place, is newer than the
    process)."""
    pub, pid = public_key(), main_pid()
    if not pub or not pid or pub not in control.members():
        return False
    if not any(f"join pub={pub} " in ln for ln in control.joins()[since:]):
        return False
    try:
        rt = json.loads(read(RUNTIME) or "{}")
        fresh = os.stat(RUNTIME).st_mtime >= os.stat(f"/proc/{pid}").st_ctime - 1
    except (OSError, ValueError):
        return False
    return fresh and rt.get("connected") is True and bool(rt.get("assigned_ip"))


def run_foreground(timeout=120):
    """`vorna-client-linux run` as root from a shell; returns (rc, output)."""
    return sh(PROGRAM, "run", check=False, timeout=timeout)


def ensure_service(control, version=None):
    """The package (of `version`, default the current build's) installed and its service running
    and joined; returns the service's main PID."""
    want = deb("current") if version in (None, "current") else deb(version)
    if installed_version() != deb_version(want):
        dpkg("-i", want)
    if not os.path.exists("/etc/vorna/client.yaml"):
        write_config()
    if not is_active():
        rc, out = run_foreground()
        assert rc == 0, out
    assert wait_until(is_active, 30), journal()[-3000:]
    assert wait_until(lambda: joined(control), 90), journal()[-3000:]
    return main_pid()


@pytest.fixture
def service(control):
    return ensure_service(control)


# ----- what the guest held before we touched it -----

# Where a package, its service or its program could leave something; the scan stays small, as the
# guest reads the host's files over 9p. Of root's home (the host's compiler cache lives there) only
# the top level is looked at.
SCAN = ["/etc", "/usr/sbin", "/usr/share/doc/vorna-client-linux", "/usr/share/man/man8",
        "/usr/share/bash-completion/completions", "/run",
        "/var/lib", "/var/log", "/var/cache/vorna", "/opt", "/srv"]
SCAN_TOP = ["/root", "/var/cache", "/usr/lib/systemd/system", "/lib/systemd/system"]
# What systemd, the journal and our own test files change by themselves.
SCAN_NOISE = ("/run/systemd/", "/run/udev/", "/run/user/", "/run/log/", "/var/log/journal/",
              "/var/lib/systemd/", "/run/lock/", "/etc/systemd/system/multi-user.target.wants")


def scan():
    """Every path under SCAN and at the top of SCAN_TOP; dpkg's and apt's records left out."""
    found = set()
    for top in SCAN:
        for dirpath, dirnames, filenames in os.walk(top):
            if dirpath in ("/var/lib/dpkg", "/var/lib/apt", "/run/systemd", "/var/log/journal"):
                dirnames[:] = []
                continue
            for n in dirnames + filenames:
                found.add(os.path.join(dirpath, n))
    for top in SCAN_TOP:
        try:
            found.update(os.path.join(top, n) for n in os.listdir(top))
        except OSError:
            pass
    return found


def pytest_sessionfinish(session):
    # What the service and the control server said, for the host to look at afterwards.
    if os.path.isdir("/vmjob"):
        with open("/vmjob/journal.txt", "w") as f:
            f.write(sh("journalctl", "-q", "--no-pager", "-o", "short-precise", check=False,
                       timeout=120)[1])
        shutil.copy("/var/tmp/vorna-vm-control.log", "/vmjob/control.log")


@pytest.fixture(scope="session", autouse=True)
def baseline():
    """The guest's paths before the suite installs anything."""
    started = time.monotonic()
    paths = scan()
    print(f"baseline: {len(paths)} paths in {time.monotonic() - started:.1f} s")
    return paths

#!/usr/bin/python3
"""A lab network that runs our daemon: namespaces, the lab control server, coturn, a real centre
peer and N members (root only).

Topology (one bridge segment, all addresses inside lab namespaces):

    server  10.201.0.1  control server :8080 (control API on the server's own loopback :8081)
            10.201.0.2  second address, so coturn answers CHANGE-REQUEST (STUN :3478/:3479)
            wgcenter    centre peer (wireguard-go, or kernel WireGuard), overlay 10.9.0.1/24,
                        listening on 10.201.0.1:51820
            TCP relays  A on 10.201.0.1, B on 10.201.0.2: plain :3340, TLS :3341 (lab CA)
            UDP relay   10.201.0.1:34780, token from the grant
    member-i 10.201.0.(10+i)   vorna-client-linux run, web page on :17890

The centre's peer list follows the members the control server reports as connected, so the
overlay gateway answers ping over the tunnel once a member has joined.

WireGuard back-end: members run with VORNA_WG_BACKEND=<backend> ("userspace", the default, or
"kernel" where the kernel has WireGuard, as in the lab VM); the centre is wireguard-go or a kernel
WireGuard interface ("wireguard-go" or "kernel"; by default kernel when the members are).
VORNA_LAB_BACKEND sets the members' default back-end for every lab of a process.

As a program:
    lab.py up --members 3 --build build/run [--wait-joined 60] [--stay] [--workdir DIR]
              [--backend userspace|kernel] [--center wireguard-go|kernel]
    lab.py status member-1 [--workdir DIR]      status of a member of the running lab
From pytest:
    with VornaLab(build_dir, members=2) as lab: ...
"""

import argparse
import atexit
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import netlab  # noqa: E402

LAN_PREFIX = "10.201.0"
SERVER_IP = f"{LAN_PREFIX}.1"
SERVER_IP2 = f"{LAN_PREFIX}.2"
SIGNAL_PORT = 8080
CONTROL_PORT = 8081
STUN_PORT, STUN_ALT_PORT = 3478, 3479
CENTER_IF = "wgcenter"
CENTER_PORT = 51820
OVERLAY_SUBNET = "10.9.0.0/24"
GATEWAY_IP = "10.9.0.1"
UI_PORT = 17890
BACKENDS = ("userspace", "kernel")
CENTERS = ("wireguard-go", "kernel")
DEFAULT_WORKDIR = "/tmp/vorna-lab"
STATE_FILE = "lab.json"

DAEMON = os.path.join("cmd", "vorna-client-linux", "vorna-client-linux")
CONTROL = os.path.join("testbed", "control", "vorna-lab-control")
STUN_TOOL = os.path.join("testbed", "stuntool", "vorna-stun-tool")
DERP = os.path.join("testbed", "derp", "vorna-lab-derp")
DERPUDP = os.path.join("testbed", "derpudp", "vorna-lab-derpudp")
DERP_PLAIN_PORT, DERP_TLS_PORT = 3340, 3341
DERPUDP_PORT = 34780
# Control APIs of the relays, on the server namespace's own loopback.
DERPUDP_CONTROL_PORT = 8082
DERP_CONTROL_PORTS = {"a": 8083, "b": 8084}
DERP_HOSTS = {"a": SERVER_IP, "b": SERVER_IP2}


class LabError(RuntimeError):
    pass


def _tail(path, n=15):
    try:
        with open(path, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
    except OSError:
        return []
    return lines[-n:]


def _ready_line(path, offset):
    """The first JSON object with a "port" that a lab server wrote to its log past `offset`.

    Logs are appended across labs in one workdir, so the ready line of an earlier (killed) run
    must not count for this one."""
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            text = f.read().decode(errors="replace")
    except OSError:
        return None
    for line in text.splitlines():
        try:
            j = json.loads(line)
        except ValueError:
            continue
        if isinstance(j, dict) and "port" in j:
            return j
    return None


def _write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def _wg(*args, input=None):
    p = subprocess.run(["wg", *args], input=input, capture_output=True, text=True, timeout=10)
    if p.returncode != 0:
        raise LabError(f"wg {' '.join(args)}: {p.stderr.strip()}")
    return p.stdout.strip()


def _start_ticks(pid):
    """The process's start time in clock ticks since boot (0 when it does not exist): with the pid
    it names one process, even after the pid is reused."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return 0


def _lab_alive(state):
    pid = state.get("pid", 0)
    return bool(pid) and _start_ticks(pid) == state.get("start", -1)


def _yaml_quote(s):
    # Double-quoted YAML scalar; our values are plain ASCII, but quote anyway so a token can never
    # turn into YAML syntax.
    return json.dumps(s)


class Member:
    def __init__(self, lab, index):
        self.lab = lab
        self.index = index
        self.name = f"member-{index}"
        self.ip = f"{LAN_PREFIX}.{10 + index}"
        self.dir = os.path.join(lab.workdir, self.name)
        self.config_dir = os.path.join(self.dir, "config")
        self.config = os.path.join(self.config_dir, "client.yaml")
        self.log_path = os.path.join(self.dir, "stdout.log")
        self.host = None
        self.proc = None
        self.log = None

    @property
    def web(self):
        return f"http://{self.ip}:{UI_PORT}/"

    def env(self):
        return {
            "VORNA_CONFIG": self.config,
            "VORNA_CONFIG_DIR": self.config_dir,
            "VORNA_SN": self.name,
            "VORNA_WG_BACKEND": self.lab.backend,
            # The guaranteed line's relays carry certificates of the lab's own CA.
            "SSL_CERT_FILE": self.lab.ca_file,
        }

    def write_config(self):
        os.makedirs(self.config_dir, mode=0o700, exist_ok=True)
        lines = [
            "api_mode: custom",
            f"server_url: {_yaml_quote(self.lab.server_url)}",
            f"network_token: {_yaml_quote(self.lab.token)}",
            "auto_connect: true",
            "auto_install_service: false",
            f"ui_listen: {_yaml_quote(f'{self.ip}:{UI_PORT}')}",
        ]
        _write_private(self.config, "\n".join(lines) + "\n")

    def start(self):
        self.write_config()
        self.log = open(self.log_path, "ab")
        self.proc = self.host.popen([self.lab.binary, "run"], env=self.env(), stdout=self.log,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def status_argv(self):
        """The command line that prints this member's status from the host."""
        envs = [f"{k}={v}" for k, v in self.env().items()]
        return ["nsenter", "-t", str(self.host.pid), "-m", "-n", "--", "env", *envs,
                self.lab.binary, "status"]

    def status(self, timeout=15):
        p = subprocess.run(self.status_argv(), capture_output=True, text=True, timeout=timeout)
        return p.returncode, p.stdout

    def assigned_ip(self):
        try:
            _, out = self.status()
        except subprocess.TimeoutExpired:
            return ""
        m = re.search(r"^runtime\.assigned_ip: *(\S*)", out, re.M)
        return m.group(1) if m else ""

    def renumber(self, new_ip):
        """Moves the member's LAN address to new_ip as a DHCP renumbering would: the old address
        goes (and the kernel takes its routes with it), the new one comes, the default route is
        set again. Returns the old address."""
        old = self.ip
        self.host.run(["ip", "addr", "del", f"{old}/24", "dev", "eth0"])
        self.host.run(["ip", "addr", "add", f"{new_ip}/24", "dev", "eth0"])
        self.host.route_default(SERVER_IP)
        self.ip = new_ip
        return old

    def setup_code(self, wait=0):
        """The one-time code the page asks for before its password is set; "" when there is none
        (a password is set, or the daemon has not started its page within `wait` seconds)."""
        path = os.path.join(self.config_dir, ".vorna_setup_code")
        deadline = time.time() + wait
        while True:
            try:
                with open(path) as f:
                    code = f.read().strip()
                if code:
                    return code
            except OSError:
                pass
            if time.time() >= deadline:
                return ""
            time.sleep(0.2)

    def ping(self, addr, tries=1):
        for _ in range(tries):
            if self.host.run(["ping", "-c1", "-W1", addr], check=False, timeout=5).returncode == 0:
                return True
        return False

    def report(self):
        """What the process did so far: running, or its exit status, plus its last log lines."""
        if self.proc is None:
            state = "not started"
        elif self.proc.poll() is None:
            state = f"running (pid {self.proc.pid})"
        else:
            state = f"exited with status {self.proc.returncode}"
        return {"name": self.name, "state": state, "log": self.log_path,
                "last_lines": _tail(self.log_path)}

    def terminate(self):
        """Asks the daemon to leave: SIGTERM to it alone, so it takes its own interface (and
        wireguard-go) down as part of a normal exit."""
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def finish(self, deadline):
        """Waits for the daemon until `deadline`, then kills whatever is left of its process group
        (a stuck daemon, an orphaned wireguard-go)."""
        if self.proc is None:
            return
        p = self.proc
        try:
            p.wait(timeout=max(0.0, deadline - time.time()))
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if p.poll() is None:
            p.wait(timeout=5)
        if self.log:
            self.log.close()
            self.log = None


class VornaLab:
    def __init__(self, build_dir, members=3, workdir=None, log=None, start_members=True,
                 backend=None, center=None, control_args=(), member_net=None):
        self.backend = backend or os.environ.get("VORNA_LAB_BACKEND") or "userspace"
        if self.backend not in BACKENDS:
            raise LabError(f"unknown WireGuard back-end {self.backend!r} (one of {BACKENDS})")
        self.center = center or ("kernel" if self.backend == "kernel" else "wireguard-go")
        if self.center not in CENTERS:
            raise LabError(f"unknown centre {self.center!r} (one of {CENTERS})")
        self.control_args = list(control_args)  # more settings of the control server (--mtu N)
        # member_net(lab, member, lan segment) wires a member's host instead of the plain LAN
        # (routers, NATs; it sets member.ip); natlab.py builds these.
        self.member_net = member_net
        self.build = os.path.abspath(build_dir)
        self.binary = os.path.join(self.build, DAEMON)
        self.control_bin = os.path.join(self.build, CONTROL)
        self.stun_tool = os.path.join(self.build, STUN_TOOL)
        self.derp_bin = os.path.join(self.build, DERP)
        self.derpudp_bin = os.path.join(self.build, DERPUDP)
        self.udp_token = secrets.token_hex(16)
        self.ca_file = ""
        self.relay_procs = {}  # name -> Popen
        self.n = members
        self.start_members = start_members  # False: the caller starts each member itself
        self.workdir = os.path.abspath(workdir) if workdir else None
        self._own_workdir = workdir is None
        self.token = "VORNA_NET_" + secrets.token_hex(16)
        self.server_url = f"http://{SERVER_IP}:{SIGNAL_PORT}"
        self.net = None
        self.server = None
        self.members = []
        self.center_priv = self.center_pub = ""
        self.control_proc = self.coturn_proc = self.center_proc = None
        self._stop = threading.Event()
        self._sync = None
        self._closed = False
        self._wrote_state = False  # the state file is ours to remove
        self._lock = threading.Lock()
        self.center_peers = {}  # member public key -> overlay address on the centre
        self._log = log or (lambda msg: print(f"[lab] {msg}", flush=True))

    # ----- bring-up -----

    def __enter__(self):
        try:
            self.up()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _check_prereqs(self):
        if not netlab.have_root():
            raise LabError("the lab needs root with ip and nsenter")
        tools = ["wg", "turnserver", "curl"]
        if self.backend == "userspace" or self.center == "wireguard-go":
            tools.append("wireguard-go")
        for tool in tools:
            if shutil.which(tool) is None:
                raise LabError(f"{tool} is not installed (scripts/bootstrap.sh)")
        if "kernel" in (self.backend, self.center):
            subprocess.run(["modprobe", "wireguard"], capture_output=True, timeout=60)
            if not os.path.isdir("/sys/module/wireguard"):
                raise LabError("this kernel has no WireGuard module (the lab VM has one: "
                               "testbed/vm/vm.py)")
        for tool in ("openssl",):
            if shutil.which(tool) is None:
                raise LabError(f"{tool} is not installed (scripts/bootstrap.sh)")
        for path in (self.control_bin, self.binary, self.derp_bin, self.derpudp_bin):
            if not os.access(path, os.X_OK):
                raise LabError(f"{path} is not built")

    def up(self):
        self._check_prereqs()
        if self.workdir is None:
            self.workdir = tempfile.mkdtemp(prefix="vorna-lab-")
        os.makedirs(self.workdir, exist_ok=True)
        self._refuse_running_lab()
        atexit.register(self.close)
        self.net = netlab.Lab().__enter__()
        lan = self.net.segment("lan")
        self.server = self.net.host("server")
        self.server.link(lan, f"{SERVER_IP}/24")
        self.server.run(["ip", "addr", "add", f"{SERVER_IP2}/24", "dev", "eth0"])
        self._write_state()
        self._start_coturn()
        self._start_center()
        self._start_relays()
        self._start_control()
        for i in range(1, self.n + 1):
            m = Member(self, i)
            m.host = self.net.host(f"m{i}")
            if self.member_net is not None:
                self.member_net(self, m, lan)
            else:
                m.host.link(lan, f"{m.ip}/24")
                # The daemon dials only with a physical uplink, i.e. a default route, as on a
                # real LAN.
                m.host.route_default(SERVER_IP)
            self.members.append(m)
        self._sync = threading.Thread(target=self._sync_loop, name="center-sync", daemon=True)
        self._sync.start()
        if self.start_members:
            for m in self.members:
                m.start()
        self._write_state()
        self._log(f"lab up in {self.workdir}: server {SERVER_IP}, {self.n} member(s), "
                  f"back-end {self.backend}, centre {self.center}")

    def _refuse_running_lab(self):
        """Refuses a work dir whose lab still runs; cleans up after one that was killed outright
        (its namespaces and whatever still runs inside them)."""
        path = os.path.join(self.workdir, STATE_FILE)
        try:
            with open(path) as f:
                state = json.load(f)
        except (OSError, ValueError):
            return
        if state.get("pid") != os.getpid() and _lab_alive(state):
            raise LabError(f"a lab already runs from {self.workdir} (pid {state['pid']})")
        stale = [ns for ns in state.get("namespaces", []) if ns.startswith("vn")]
        for ns in stale:
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True,
                                  timeout=10).stdout.split()
            for p in pids:
                try:
                    os.kill(int(p), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=10)
        if stale:
            self._log(f"removed the namespaces of an earlier lab: {' '.join(stale)}")
        os.remove(path)

    def _wait(self, what, pred, timeout, proc=None, log=None):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if pred():
                return
            if proc is not None and proc.poll() is not None:
                tail = "\n".join(_tail(log)) if log else ""
                raise LabError(f"{what}: process exited with status {proc.returncode}\n{tail}")
            time.sleep(0.1)
        raise LabError(f"{what}: not ready after {timeout} s")

    def _start_coturn(self):
        log = os.path.join(self.workdir, "coturn.log")
        with open(log, "ab") as f:
            # Two listening addresses make coturn answer CHANGE-REQUEST; binding requests need no
            # TURN credentials, and --stun-only keeps the relay part off.
            self.coturn_proc = self.server.popen(
                ["turnserver", "-n", "--stun-only", "--no-tls", "--no-dtls", "--no-tcp", "--no-cli",
                 "--log-file", "stdout", "--simple-log", "-L", SERVER_IP, "-L", SERVER_IP2,
                 "--listening-port", str(STUN_PORT), "--alt-listening-port", str(STUN_ALT_PORT)],
                stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def bound():
            out = self.server.run(["ss", "-Hlun"], check=False).stdout
            return all(f"{a}:{p}" in out for a in (SERVER_IP, SERVER_IP2)
                       for p in (STUN_PORT, STUN_ALT_PORT))
        self._wait("coturn", bound, 15, self.coturn_proc, log)

    def _start_center(self):
        self.center_priv = _wg("genkey")
        self.center_pub = _wg("pubkey", input=self.center_priv + "\n")
        key = os.path.join(self.workdir, "center.key")
        _write_private(key, self.center_priv + "\n")
        if self.center == "kernel":
            self.server.run(["ip", "link", "add", "dev", CENTER_IF, "type", "wireguard"])
        else:
            log = os.path.join(self.workdir, "wgcenter.log")
            with open(log, "ab") as f:
                self.center_proc = self.server.popen(["wireguard-go", "-f", CENTER_IF], stdout=f,
                                                     stderr=subprocess.STDOUT,
                                                     stdin=subprocess.DEVNULL)
            sock = f"/var/run/wireguard/{CENTER_IF}.sock"
            self._wait("wireguard-go", lambda: self.server.run(["test", "-S", sock], check=False)
                       .returncode == 0, 15, self.center_proc, log)
        self.server.run(["wg", "set", CENTER_IF, "private-key", key, "listen-port",
                         str(CENTER_PORT)])
        self.server.run(["ip", "addr", "add", f"{GATEWAY_IP}/24", "dev", CENTER_IF])
        self.server.run(["ip", "link", "set", CENTER_IF, "up"])

    def _make_certs(self):
        """A lab CA and one relay certificate for both server addresses (IP names)."""
        d = os.path.join(self.workdir, "tls")
        os.makedirs(d, mode=0o700, exist_ok=True)
        ca_key, ca, key, csr, crt = (os.path.join(d, n) for n in
                                     ("ca.key", "ca.pem", "relay.key", "relay.csr", "relay.pem"))
        ext = os.path.join(d, "san.ext")
        with open(ext, "w") as f:
            f.write(f"subjectAltName=IP:{SERVER_IP},IP:{SERVER_IP2}\n")

        def ssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)
        ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
            "-days", "2", "-subj", "/CN=vorna lab CA")
        ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=vorna lab relay")
        ssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", crt, "-days", "2", "-extfile", ext)
        self.ca_file = ca
        return crt, key

    def _start_ready(self, name, argv):
        """Starts a lab server in the server namespace and waits for its JSON ready line."""
        log = os.path.join(self.workdir, f"{name}.log")
        with open(log, "ab") as f:
            offset = f.tell()
            proc = self.server.popen(argv, stdout=f, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.relay_procs[name] = proc
        self._wait(name, lambda: _ready_line(log, offset) is not None, 15, proc, log)

    def _start_relays(self):
        crt, key = self._make_certs()
        for tag, host in DERP_HOSTS.items():
            self._start_ready(f"derp-{tag}", [
                self.derp_bin, "--listen", f"{host}:{DERP_PLAIN_PORT}",
                "--tls-listen", f"{host}:{DERP_TLS_PORT}", "--tls-cert", crt, "--tls-key", key,
                "--control-listen", f"127.0.0.1:{DERP_CONTROL_PORTS[tag]}",
                "--server-info", f"vorna-lab-derp-{tag}"])
        self._start_ready("derpudp", [
            self.derpudp_bin, "--listen", f"{SERVER_IP}:{DERPUDP_PORT}",
            "--control-listen", f"127.0.0.1:{DERPUDP_CONTROL_PORT}", "--token", self.udp_token])

    def relay_catalogue_args(self):
        """The control server's relay catalogue: A before B on both the plain relay and the
        guaranteed line, and the UDP relay."""
        args = []
        for tls, port in ((0, DERP_PLAIN_PORT), (1, DERP_TLS_PORT)):
            for prio, (tag, host) in enumerate(DERP_HOSTS.items(), start=1):
                args += ["--derp", f"lab-{tag},{host},{port},{tls},{prio * 10}"]
        args += ["--derp", f"lab-udp,{SERVER_IP},{DERPUDP_PORT},0,0,udp",
                 "--derp-udp-token", self.udp_token]
        return args

    def relay_get(self, name, path, timeout=5):
        """GET on a relay's control API: name is "derp-a", "derp-b" or "derpudp"."""
        port = (DERPUDP_CONTROL_PORT if name == "derpudp"
                else DERP_CONTROL_PORTS[name.split("-")[1]])
        p = self.server.run(["curl", "-sS", "--max-time", str(timeout),
                             f"http://127.0.0.1:{port}{path}"], check=False, timeout=timeout + 5)
        if p.returncode != 0:
            raise LabError(f"{name} control API {path}: {p.stderr.strip()}")
        return json.loads(p.stdout) if p.stdout.strip() else {}

    def _start_control(self):
        log = os.path.join(self.workdir, "control.log")
        argv = [self.control_bin, "--listen", f"{SERVER_IP}:{SIGNAL_PORT}",
                "--control-listen", f"127.0.0.1:{CONTROL_PORT}", "--token", self.token,
                "--subnet", OVERLAY_SUBNET, "--center-pub", self.center_pub,
                "--center-endpoint", f"{SERVER_IP}:{CENTER_PORT}",
                "--stun", f"{SERVER_IP}:{STUN_PORT}", "--stun", f"{SERVER_IP2}:{STUN_PORT}",
                *self.relay_catalogue_args(),
                "--update-dir", os.path.join(self.workdir, "update"),
                "--feedback-dir", os.path.join(self.workdir, "feedback"),
                # A restarted server hands every member the address it had.
                "--state-file", os.path.join(self.workdir, "control-state.json"),
                *self.control_args]
        with open(log, "ab") as f:
            offset = f.tell()
            self.control_proc = self.server.popen(argv, stdout=f, stderr=subprocess.STDOUT,
                                                  stdin=subprocess.DEVNULL)
        ready = {}

        def started():
            j = _ready_line(log, offset)
            if j is not None:
                ready.update(j)
            return j is not None
        self._wait("control server", started, 15, self.control_proc, log)
        self.control_ready = ready

    def restart_control(self, down=0.0):
        """Kills the control server outright (no goodbye to the members), waits `down` seconds
        and starts it again with the same settings and address table."""
        p = self.control_proc
        if p is not None and p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait(timeout=10)
        time.sleep(down)
        self._start_control()

    # ----- the control API and the centre's peer list -----

    def control_get(self, path, timeout=5):
        """GET on the control server's control API (inside the server namespace)."""
        p = self.server.run(["curl", "-sS", "--max-time", str(timeout),
                             f"http://127.0.0.1:{CONTROL_PORT}{path}"],
                            check=False, timeout=timeout + 5)
        if p.returncode != 0:
            raise LabError(f"control API {path}: {p.stderr.strip()}")
        return json.loads(p.stdout)

    def joined_members(self):
        """Public key -> overlay address of every member the control server has connected."""
        connected = self.control_get("/members").get("members", [])
        ips = {}
        for line in self.control_get("/received").get("lines", []):
            m = re.match(r"join pub=(\S+) ip=(\S+)", line)
            if m:
                ips[m.group(1)] = m.group(2)
        return {k: ips[k] for k in connected if k in ips}

    def sync_center(self):
        """Makes the centre's WireGuard peers match the connected members; returns the map."""
        want = self.joined_members()
        with self._lock:
            for pub, ip in want.items():
                if self.center_peers.get(pub) != ip:
                    self.server.run(["wg", "set", CENTER_IF, "peer", pub, "allowed-ips",
                                     f"{ip}/32"], timeout=10)
                    self._log(f"centre: peer {pub[:8]}… {ip}")
            for pub in [k for k in self.center_peers if k not in want]:
                self.server.run(["wg", "set", CENTER_IF, "peer", pub, "remove"], check=False,
                                timeout=10)
                self._log(f"centre: removed {pub[:8]}…")
            self.center_peers = dict(want)
        return want

    def _sync_loop(self):
        while not self._stop.wait(1.0):
            try:
                self.sync_center()
            except (LabError, RuntimeError, ValueError, subprocess.TimeoutExpired) as e:
                if not self._stop.is_set():
                    self._log(f"centre sync: {e}")

    # ----- joining -----

    def wait_joined(self, timeout):
        """Waits (bounded) until every member reports an address and pings the gateway. Returns
        {member name: {"joined": bool, "assigned_ip": str, "state": ...}}."""
        deadline = time.time() + timeout
        result = {m.name: {"joined": False, "assigned_ip": ""} for m in self.members}
        while True:
            pending = [m for m in self.members if not result[m.name]["joined"]]
            for m in pending:
                if m.proc.poll() is not None:
                    continue
                ip = m.assigned_ip()
                result[m.name]["assigned_ip"] = ip
                if ip:
                    try:
                        self.sync_center()
                    except (LabError, ValueError, subprocess.TimeoutExpired):
                        pass
                    result[m.name]["joined"] = m.ping(GATEWAY_IP)
            pending = [m for m in self.members
                       if not result[m.name]["joined"] and m.proc.poll() is None]
            if not pending or time.time() >= deadline:
                break
            time.sleep(1.0)
        for m in self.members:
            result[m.name].update(m.report())
        return result

    # ----- state for `lab.py status` -----

    def _write_state(self):
        state = {
            "pid": os.getpid(),
            "start": _start_ticks(os.getpid()),
            "build": self.build,
            "binary": self.binary,
            "backend": self.backend,
            "center": self.center,
            "server_url": self.server_url,
            "namespaces": [self.net.switch] + [h.ns for h in self.net.hosts],
            "members": {m.name: {"ip": m.ip, "web": m.web, "holder_pid": m.host.pid,
                                 "ns": m.host.ns, "env": m.env(), "log": m.log_path,
                                 "status_argv": m.status_argv()}
                        for m in self.members if m.proc is not None},
        }
        _write_private(os.path.join(self.workdir, STATE_FILE), json.dumps(state, indent=2) + "\n")
        self._wrote_state = True

    def how_to_reach(self):
        lines = []
        for m in self.members:
            lines.append(f"{m.name}  lan {m.ip}  log {m.log_path}")
            lines.append(f"  status: {os.path.abspath(__file__)} status {m.name}"
                         f" --workdir {self.workdir}")
            lines.append(f"      or: {' '.join(m.status_argv())}")
            lines.append(f"  web:    {m.web}  (from the host: ip netns exec {m.host.ns}"
                         f" curl -s {m.web})")
            code = m.setup_code(wait=5 if m.proc is not None else 0)
            if code:
                lines.append(f"  setup code: {code}  (the page asks for it once, to set the "
                             f"administrator password)")
        return "\n".join(lines)

    # ----- tear-down -----

    def close(self):
        with self._lock:
            if self._closed:
                return
            self._closed = True
        self._stop.set()
        if self._sync is not None:
            self._sync.join(timeout=20)
        # Every member leaves at once; together they get the daemon's 6 s exit bound.
        for m in self.members:
            m.terminate()
        deadline = time.time() + 6.0
        for m in self.members:
            try:
                m.finish(deadline)
            except Exception as e:  # keep tearing down the rest
                self._log(f"{m.name}: stop: {e}")
        if self.net is not None:
            self.net.close()
            self.net = None
        if self._wrote_state:
            try:
                os.remove(os.path.join(self.workdir, STATE_FILE))
            except OSError:
                pass
        if self._own_workdir and self.workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)


# ----- the program -----

def _print_reports(result):
    for name, r in result.items():
        joined = "joined" if r.get("joined") else "not joined"
        ip = r.get("assigned_ip") or "-"
        print(f"{name}: {joined}, assigned_ip {ip}, process {r['state']}", flush=True)
        for line in r.get("last_lines", []):
            print(f"    | {line}", flush=True)


def cmd_up(args):
    lab = VornaLab(args.build, members=args.members, workdir=args.workdir, backend=args.backend,
                   center=args.center)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    ok = True
    try:
        lab.up()
        if args.wait_joined > 0:
            print(f"[lab] waiting up to {args.wait_joined} s for every member to join", flush=True)
            result = lab.wait_joined(args.wait_joined)
            ok = all(r["joined"] for r in result.values())
        else:
            time.sleep(1)
            result = {m.name: dict(m.report(), joined=False, assigned_ip="") for m in lab.members}
        _print_reports(result)
        print(lab.how_to_reach(), flush=True)
        if args.stay:
            print("[lab] running; Ctrl-C takes everything down", flush=True)
            seen_exit = set()
            while True:
                time.sleep(1)
                for m in lab.members:
                    if m.proc.poll() is not None and m.name not in seen_exit:
                        seen_exit.add(m.name)
                        r = m.report()
                        print(f"[lab] {m.name}: {r['state']}", flush=True)
                        for line in r["last_lines"]:
                            print(f"    | {line}", flush=True)
    except KeyboardInterrupt:
        print("\n[lab] stopping", flush=True)
    except LabError as e:
        print(f"[lab] {e}", file=sys.stderr, flush=True)
        ok = False
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        lab.close()
        print("[lab] down", flush=True)
    return 0 if ok else 1


def cmd_status(args):
    path = os.path.join(args.workdir, STATE_FILE)
    try:
        with open(path) as f:
            state = json.load(f)
    except (OSError, ValueError):
        print(f"no running lab in {args.workdir}", file=sys.stderr)
        return 1
    if not _lab_alive(state):
        print(f"the lab of {args.workdir} is not running", file=sys.stderr)
        return 1
    m = state["members"].get(args.member)
    if m is None:
        print(f"unknown member {args.member}; members: {', '.join(state['members'])}",
              file=sys.stderr)
        return 1
    p = subprocess.run(m["status_argv"], timeout=30)
    print(f"web: {m['web']}")
    return p.returncode


def main(argv=None):
    ap = argparse.ArgumentParser(prog="lab.py", description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    up = sub.add_parser("up", help="bring the lab up")
    up.add_argument("--members", type=int, default=3)
    up.add_argument("--build", default=os.path.join(ROOT, "build", "run"))
    up.add_argument("--workdir", default=DEFAULT_WORKDIR)
    up.add_argument("--wait-joined", type=float, default=0,
                    help="seconds to wait for every member to join (0 = do not wait)")
    up.add_argument("--stay", action="store_true", help="keep running until Ctrl-C or SIGTERM")
    up.add_argument("--backend", choices=BACKENDS, default=None,
                    help="members' WireGuard back-end (default $VORNA_LAB_BACKEND or userspace)")
    up.add_argument("--center", choices=CENTERS, default=None,
                    help="the centre peer (default: kernel with kernel members, else wireguard-go)")
    st = sub.add_parser("status", help="print a member's status")
    st.add_argument("member")
    st.add_argument("--workdir", default=DEFAULT_WORKDIR)
    args = ap.parse_args(argv)
    if args.cmd == "up":
        if args.members < 1 or args.members > 200:
            ap.error("--members must be 1..200")
        return cmd_up(args)
    return cmd_status(args)


if __name__ == "__main__":
    sys.exit(main())

"""Lab networks made of network namespaces, for end-to-end tests (root only).

A lab has one "switch" namespace holding a bridge per segment; every host is its own network
namespace plus a private mount namespace (so each has its own /var/run/wireguard), kept alive by a
holder process and entered with nsenter. Nothing is created in the caller's namespaces, so only
addresses of the lab's own namespaces are ever used.

    with Lab() as lab:
        wan = lab.segment("wan")
        a = lab.host("a"); a.link(wan, "10.201.0.2/24")
        b = lab.host("b"); b.link(wan, "10.201.0.3/24")
        a.run(["ping", "-c1", "-W1", "10.201.0.3"])
"""

import os
import secrets
import shutil
import signal
import subprocess
import time

BASE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def have_root():
    return os.geteuid() == 0 and shutil.which("ip") is not None and shutil.which("nsenter") is not None


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


class Host:
    def __init__(self, lab, name):
        self.lab = lab
        self.name = name
        self.ns = f"{lab.prefix}-{name}"
        self.ifaces = {}
        self.ports = {}  # interface name -> its veth peer on the segment's bridge (switch side)
        _ip("netns", "add", self.ns)
        script = ("mount --make-rprivate / && mkdir -p /var/run/wireguard && "
                  "mount -t tmpfs tmpfs /var/run/wireguard && exec sleep infinity")
        self.holder = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, "unshare", "-m", "sh", "-c", script],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self._wait_holder()
        self.run(["ip", "link", "set", "lo", "up"])

    def _wait_holder(self):
        # The holder's mount namespace is ready once its tmpfs shows up in its mount table.
        deadline = time.time() + 10
        while time.time() < deadline:
            pid = self._sleep_pid()
            if pid:
                try:
                    with open(f"/proc/{pid}/mounts") as f:
                        if "/run/wireguard " in f.read():
                            self.pid = pid
                            return
                except OSError:
                    pass
            time.sleep(0.05)
        raise RuntimeError(f"namespace holder for {self.ns} did not start")

    def _sleep_pid(self):
        # `exec sleep` keeps the holder's pid; `ip netns exec` execs too, so the pid is the Popen's.
        try:
            with open(f"/proc/{self.holder.pid}/comm") as f:
                return self.holder.pid if f.read().strip() == "sleep" else None
        except OSError:
            return None

    def argv(self, argv):
        return ["nsenter", "-t", str(self.pid), "-m", "-n", "--", *argv]

    def run(self, argv, check=True, timeout=60, env=None, input=None):
        e = dict(os.environ, PATH=os.environ.get("PATH", BASE_PATH))
        if env:
            e.update(env)
        p = subprocess.run(self.argv(argv), capture_output=True, text=True, timeout=timeout,
                           env=e, input=input)
        if check and p.returncode != 0:
            raise RuntimeError(f"{self.name}: {' '.join(argv)} -> {p.returncode}\n{p.stdout}{p.stderr}")
        return p

    def popen(self, argv, env=None, **kw):
        e = dict(os.environ, PATH=os.environ.get("PATH", BASE_PATH))
        if env:
            e.update(env)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.STDOUT)
        p = subprocess.Popen(self.argv(argv), env=e, start_new_session=True, **kw)
        self.lab._procs.append(p)
        return p

    def link(self, segment, cidr=None, ifname=None):
        """Connects this host to a segment; returns the interface name inside the host."""
        ifname = ifname or f"eth{len(self.ifaces)}"
        tag = secrets.token_hex(3)
        outer, inner = f"vs{tag}", f"vh{tag}"
        _ip("link", "add", outer, "type", "veth", "peer", "name", inner)
        _ip("link", "set", outer, "netns", self.lab.switch)
        _ip("link", "set", inner, "netns", self.ns)
        _ip("-n", self.lab.switch, "link", "set", outer, "master", segment)
        _ip("-n", self.lab.switch, "link", "set", outer, "up")
        self.run(["ip", "link", "set", inner, "name", ifname])
        self.run(["ip", "link", "set", ifname, "up"])
        if cidr:
            self.run(["ip", "addr", "add", cidr, "dev", ifname])
        self.ifaces[ifname] = cidr
        self.ports[ifname] = outer
        return ifname

    def set_port_mtu(self, ifname, mtu):
        """Sets the MTU of the switch side of a link: the segment drops larger frames towards this
        host without a word (no ICMP), as a router that filters "fragmentation needed" does."""
        _ip("-n", self.lab.switch, "link", "set", self.ports[ifname], "mtu", str(mtu))

    def route_default(self, via):
        self.run(["ip", "route", "replace", "default", "via", via])

    def enable_forwarding(self):
        self.run(["sysctl", "-qw", "net.ipv4.ip_forward=1"])


class Lab:
    def __init__(self):
        self.prefix = "vn" + secrets.token_hex(3)
        self.switch = f"{self.prefix}-sw"
        self.hosts = []
        self._procs = []

    def __enter__(self):
        _ip("netns", "add", self.switch)
        _ip("-n", self.switch, "link", "set", "lo", "up")
        return self

    def __exit__(self, *exc):
        self.close()

    def segment(self, name):
        _ip("-n", self.switch, "link", "add", name, "type", "bridge")
        _ip("-n", self.switch, "link", "set", name, "up")
        return name

    def host(self, name):
        h = Host.__new__(Host)
        self.hosts.append(h)
        h.__init__(self, name)
        return h

    def close(self):
        for p in self._procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in self._procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        for h in self.hosts:
            holder = getattr(h, "holder", None)
            if holder is not None:
                try:
                    os.killpg(holder.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                holder.wait()
            if hasattr(h, "ns"):
                _ip("netns", "del", h.ns, check=False)
        _ip("netns", "del", self.switch, check=False)

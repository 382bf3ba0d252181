"""A stop signal ends the daemon quickly and cleanly whatever it is busy with: SIGTERM in each of
the states below must end the process with status 0 within 5 s, with vorna0 gone, runtime.json
saying not connected, and close code 1000 at the control server when the signalling connection
was alive.

States, each set up on a member that has joined:
- dial: the control server drops the SYNs of a new signalling dial, so the re-dial hangs;
- relay: the relay nodes complete the TCP handshake and then drop everything, while a peer wants
  the guaranteed line (TLS) and the plain relay;
- dns: the control server's name stops being answered, so the re-dial hangs in resolution;
- download: an update download from a lab endpoint that trickles its bytes;
- relayed: many peers relayed through the plain relay.

Each state runs VORNA_STOP_RUNS times (default 2; the figures were taken with 10); the slowest stop of each state is printed.
The daemon runs from a copy of the executable in a directory of its own, so an update's staging
file never lands in the build tree.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import lab as vlab  # noqa: E402
from test_join import control_post, keypair, log_text, pub_of, wait_until  # noqa: E402

IFACE = "vorna0"
RUNS = int(os.environ.get("VORNA_STOP_RUNS", "2"))
STOP_BOUND = 5.0
DNS_NAME = "control.vorna-lab.test"
SLOW_PORT = 8090

# A DNS server for the lab: answers A queries for every name with the control server's address,
# or reads and drops every query while the flag file exists.
DNS_SERVER = r"""
import os, socket, struct, sys
addr, flag = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((addr, 53))
print("ready", flush=True)
while True:
    q, peer = s.recvfrom(512)
    if os.path.exists(flag) or len(q) < 12:
        continue
    end = 12
    while end < len(q) and q[end] != 0:
        end += q[end] + 1
    question = q[12:end + 5]
    qtype = struct.unpack("!H", q[end + 1:end + 3])[0] if end + 3 <= len(q) else 0
    answer = b""
    if qtype == 1:
        answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 5, 4) + socket.inet_aton(addr)
    head = q[:2] + b"\x81\x80" + struct.pack("!HHHH", 1, 1 if answer else 0, 0, 0)
    s.sendto(head + question + answer, peer)
"""

# An HTTP endpoint that announces a large file and sends it a few bytes at a time.
SLOW_SERVER = r"""
import http.server, socketserver, sys, time
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("get", self.path, flush=True)
        self.send_response(200)
        self.send_header("Content-Length", str(64 << 20))
        self.end_headers()
        try:
            for _ in range(100000):
                self.wfile.write(b"x" * 64)
                self.wfile.flush()
                time.sleep(0.2)
        except OSError:
            pass
    def log_message(self, *a):
        pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
S((sys.argv[1], int(sys.argv[2])), H).serve_forever()
"""


def iptables(host, *rule):
    host.run(["iptables", "-w", *rule], timeout=20)


def iface_exists(member):
    return member.host.run(["ip", "link", "show", IFACE], check=False, timeout=10).returncode == 0


def runtime_connected(member):
    try:
        with open(os.path.join(member.config_dir, "runtime.json")) as f:
            return json.load(f).get("connected")
    except (OSError, ValueError):
        return None


def sockets(member, state, port):
    p = member.host.run(["ss", "-Htn", "state", state, "dport", f"= :{port}"], check=False,
                        timeout=10)
    return [line for line in p.stdout.splitlines() if line.strip()]


def fake_peer(i, level):
    return {"node_id": f"fake-{i}", "public_key": keypair(), "assigned_ip": f"10.9.0.{100 + i}",
            "allowed_ips": [f"10.9.0.{100 + i}/32"], "selected_endpoint": "",
            "selection_level": level, "use_derp_fallback": level == "LEVEL_4_DERP_FALLBACK",
            "use_turn_relay": False, "is_online": True}


def push(lab, member, msg):
    control_post(lab, "/push", {"pub": pub_of(member), "text": json.dumps(msg)})


def push_peers(lab, member, peers):
    push(lab, member, {"version": 1, "event": "snap", "seq": 100000, "peers": peers,
                       "derp_fingerprint": "", "qos_fingerprint": ""})


def closes_1000(lab, member):
    lines = lab.control_get("/received").get("lines", [])
    return sum(1 for line in lines if line == f"close pub={pub_of(member)} code=1000")


class StopLab:
    """One joined-member lab plus the helpers the states need: a DNS server, a slow HTTP endpoint,
    and the SIGTERM measurement."""

    def __init__(self, lab, workdir):
        self.lab = lab
        self.member = lab.members[0]
        self.workdir = workdir
        self.dns_flag = os.path.join(workdir, "dns-silent")
        self.slow_log = os.path.join(workdir, "slow.log")
        self.ip_url = lab.server_url
        self.times = {}

    def start_helpers(self):
        srv = self.lab.server
        dns_log = open(os.path.join(self.workdir, "dns.log"), "ab")
        srv.popen([sys.executable, "-c", DNS_SERVER, vlab.SERVER_IP, self.dns_flag],
                  stdout=dns_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        slow_log = open(self.slow_log, "ab")
        srv.popen([sys.executable, "-c", SLOW_SERVER, vlab.SERVER_IP, str(SLOW_PORT)],
                  stdout=slow_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        # The member asks the lab's DNS server, and nothing else, for names.
        resolv = os.path.join(self.workdir, "resolv.conf")
        with open(resolv, "w") as f:
            f.write(f"nameserver {vlab.SERVER_IP}\noptions timeout:5 attempts:2\n")
        self.member.host.run(["mount", "--bind", resolv, "/etc/resolv.conf"])
        ok = wait_until(lambda: "ready" in open(os.path.join(self.workdir, "dns.log")).read(), 10)
        assert ok, "lab DNS server did not start"

    def join(self, url=None):
        m = self.member
        self.lab.server_url = url or self.ip_url
        m.start()
        ok = wait_until(lambda: m.assigned_ip() and m.ping(vlab.GATEWAY_IP), 60, step=0.5)
        assert ok, log_text(m)[-3000:]

    def stop_and_check(self, state, expect_1000):
        m = self.member
        before = closes_1000(self.lab, m)
        t0 = time.monotonic()
        os.kill(m.proc.pid, signal.SIGTERM)
        try:
            rc = m.proc.wait(timeout=STOP_BOUND + 5)
        except subprocess.TimeoutExpired:
            rc = None
        took = time.monotonic() - t0
        # Looked at before the rest of the process group goes: a wireguard-go the daemon left
        # running would keep vorna0 alive.
        left_iface = iface_exists(m)
        connected = runtime_connected(m)
        m.finish(time.time())
        self.times.setdefault(state, []).append(took)
        tail = log_text(m)[-2500:]
        assert rc == 0, f"{state}: exit status {rc} after {took:.2f} s\n{tail}"
        assert took < STOP_BOUND, f"{state}: stop took {took:.2f} s\n{tail}"
        assert not left_iface, f"{state}: {IFACE} left behind\n{tail}"
        assert connected is False, f"{state}: runtime.json says connected={connected}\n{tail}"
        if expect_1000:
            assert wait_until(lambda: closes_1000(self.lab, m) > before, 5), \
                (f"{state}: no close 1000 at the control server\n"
                 f"{self.lab.control_get('/received').get('lines', [])[-15:]}\n{tail}")


@pytest.fixture(scope="module")
def stoplab(build_dir):
    binary = os.path.join(build_dir, vlab.DAEMON)
    if not os.access(binary, os.X_OK):
        pytest.skip(f"{binary} is not built")
    if shutil.which("iptables") is None:
        pytest.skip("iptables is not installed")
    workdir = tempfile.mkdtemp(prefix="vorna-stop-")
    try:
        copy = os.path.join(workdir, "bin", "vorna-client-linux")
        os.makedirs(os.path.dirname(copy))
        shutil.copy2(binary, copy)
        # Each run starts the member itself.
        lab = vlab.VornaLab(build_dir, members=1, start_members=False)
        lab.binary = copy
        try:
            lab.up()
            s = StopLab(lab, workdir)
            s.start_helpers()
            yield s
            for state, times in sorted(s.times.items()):
                print(f"\n[stop] {state}: runs={len(times)} max={max(times):.2f}s "
                      f"mean={sum(times) / len(times):.2f}s", flush=True)
        finally:
            lab.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def hanging_dial(s):
    """The control server drops new connections; a duplicate-login kick makes the member dial
    again into the drop."""
    m, srv = s.member, s.lab.server
    rule = ["INPUT", "-p", "tcp", "--syn", "--dport", str(vlab.SIGNAL_PORT), "-s", m.ip, "-j",
            "DROP"]
    iptables(srv, "-I", *rule)
    try:
        control_post(s.lab, "/kick", {"pub": pub_of(m), "why": "dup"})
        assert wait_until(lambda: sockets(m, "syn-sent", vlab.SIGNAL_PORT), 20), log_text(m)[-2000:]
        s.stop_and_check("dial", expect_1000=False)
    finally:
        iptables(srv, "-D", *rule)


def silent_relays(s):
    """Both relay nodes take the TCP handshake and then drop every segment; a peer needs both TCP
    relays, so the member dials them."""
    m, srv = s.member, s.lab.server
    rule = ["INPUT", "-p", "tcp", "-m", "multiport", "--dports",
            f"{vlab.DERP_PLAIN_PORT},{vlab.DERP_TLS_PORT}", "!", "--syn", "-j", "DROP"]
    iptables(srv, "-I", *rule)
    try:
        push_peers(s.lab, m, [fake_peer(1, "LEVEL_4_DERP_FALLBACK"),
                              fake_peer(2, "LEVEL_4_DERP_PLAIN")])
        assert wait_until(lambda: sockets(m, "established", vlab.DERP_TLS_PORT), 20), \
            log_text(m)[-2000:]
        s.stop_and_check("relay", expect_1000=True)
    finally:
        iptables(srv, "-D", *rule)


def hanging_dns(s):
    """The member joined through a host name; the name server goes quiet and a kick makes the
    member resolve again."""
    m = s.member
    open(s.dns_flag, "w").close()
    try:
        control_post(s.lab, "/kick", {"pub": pub_of(m), "why": "dup"})
        # A re-dial is in resolution once the kick was taken and the member asked the DNS server.
        assert wait_until(lambda: "信令踢出: dup" in log_text(m), 10), log_text(m)[-2000:]
        time.sleep(3)
        s.stop_and_check("dns", expect_1000=False)
    finally:
        os.remove(s.dns_flag)


def running_download(s):
    """An update offered over signalling whose download trickles in."""
    m = s.member
    before = open(s.slow_log).read().count("get ")
    push(s.lab, m, {"version": 1, "event": "ota", "platform": "", "latest_version": "99.0.0",
                    "fingerprint": "stop-test",
                    "download_url": f"http://{vlab.SERVER_IP}:{SLOW_PORT}/vorna-client-linux",
                    "sha256": "0" * 64})
    assert wait_until(lambda: open(s.slow_log).read().count("get ") > before, 20), \
        log_text(m)[-2000:]
    time.sleep(1)
    s.stop_and_check("download", expect_1000=True)


def many_relayed(s):
    """Forty peers on the plain relay."""
    m = s.member
    push_peers(s.lab, m, [fake_peer(i, "LEVEL_4_DERP_PLAIN") for i in range(1, 41)])

    def relayed():
        p = m.host.run(["wg", "show", IFACE, "endpoints"], check=False, timeout=10)
        return p.stdout.count("127.0.0.1:") >= 40
    assert wait_until(relayed, 30), log_text(m)[-2000:]
    s.stop_and_check("relayed", expect_1000=True)


STATES = {
    "dial": (hanging_dial, False),
    "relay": (silent_relays, False),
    "dns": (hanging_dns, True),
    "download": (running_download, False),
    "relayed": (many_relayed, False),
}


@pytest.mark.parametrize("state", list(STATES))
def test_sigterm_is_bounded_and_cleans_up(stoplab, state):
    run, by_name = STATES[state]
    url = f"http://{DNS_NAME}:{vlab.SIGNAL_PORT}" if by_name else None
    for _ in range(RUNS):
        stoplab.join(url)
        run(stoplab)

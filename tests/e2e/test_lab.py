"""The lab network that runs our daemon (testbed/lab/lab.py): what it brings up, and that it leaves
nothing behind."""

import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import lab as vlab  # noqa: E402

LAB_PY = os.path.join(ROOT, "testbed", "lab", "lab.py")


def need_built(build_dir):
    for rel in (vlab.DAEMON, vlab.CONTROL):
        if not os.access(os.path.join(build_dir, rel), os.X_OK):
            pytest.skip(f"{rel} not built in {build_dir}")
    for tool in ("wireguard-go", "turnserver"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            pytest.skip(f"{tool} not installed")


@pytest.fixture(scope="module")
def vl(build_dir):
    need_built(build_dir)
    with vlab.VornaLab(build_dir, members=2) as lab:
        yield lab


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split()[2] != "Z"
    except OSError:
        return False


def netns_names():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def test_control_server_answers_on_the_lab_address(vl):
    m = vl.members[0]
    p = m.host.run(["curl", "-sS", "--max-time", "5", "-w", "\n%{http_code}",
                    f"{vl.server_url}/api/v1/update/check"], check=False)
    body, code = p.stdout.rsplit("\n", 1)
    assert code == "404", p.stdout + p.stderr  # no update catalogue in the lab: a JSON refusal
    assert "没有升级目录" in body
    assert "http GET /api/v1/update/check" in vl.control_get("/received")["lines"]
    assert vl.control_get("/members")["ok"] is True


def test_coturn_answers_stun_binding(vl):
    if not os.access(vl.stun_tool, os.X_OK):
        pytest.skip("vorna-stun-tool not built")
    m = vl.members[1]
    p = m.host.run([vl.stun_tool, "--wait-ms", "400", f"{vlab.SERVER_IP}:{vlab.STUN_PORT}",
                    f"{vlab.SERVER_IP2}:{vlab.STUN_PORT}"], check=False, timeout=30)
    r = json.loads(p.stdout)
    assert r["error"] == "", r
    assert r["mapped"].rsplit(":", 1)[0] == m.ip  # no NAT on the lab segment
    assert r["nat_type"] == "full_cone", r


def read_json_line(lines, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            return json.loads(lines.get(timeout=0.5))
        except queue.Empty:
            continue
    raise AssertionError("no line")


def wait_until(pred, timeout, what):
    deadline = time.time() + timeout
    while not pred():
        assert time.time() < deadline, what
        time.sleep(0.2)


def test_centre_follows_joined_members_and_answers_ping(vl):
    # A bare signalling member with a WireGuard interface of its own stands in for the daemon: the
    # grant names the lab's centre, the centre takes the member's key once it is connected, the
    # gateway answers over the tunnel, and the key goes when the member leaves.
    probe_bin = os.path.join(vl.build, "testbed", "lab", "vorna-lab-sigprobe")
    if not os.access(probe_bin, os.X_OK):
        pytest.skip("vorna-lab-sigprobe not built")
    dump = vl.server.run(["wg", "show", vlab.CENTER_IF, "dump"]).stdout.splitlines()
    assert dump[0].split("\t")[1:3] == [vl.center_pub, str(vlab.CENTER_PORT)]

    probe = vl.net.host("probe")
    probe.link("lan", f"{vlab.LAN_PREFIX}.200/24")
    priv = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout
    pub = subprocess.run(["wg", "pubkey"], input=priv, capture_output=True, text=True,
                         check=True).stdout.strip()
    key = os.path.join(vl.workdir, "probe.key")
    fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(priv)
    probe.popen(["wireguard-go", "-f", "wgprobe"], stdout=subprocess.DEVNULL)
    sock = "/var/run/wireguard/wgprobe.sock"
    wait_until(lambda: probe.run(["test", "-S", sock], check=False).returncode == 0, 15,
               "wireguard-go in the probe did not start")

    sp = probe.popen([probe_bin, "--server", vl.server_url, "--pub", pub, "--sn", "probe"],
                     env={"VORNA_NETWORK_TOKEN": vl.token}, stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(x) for x in sp.stdout] and None,
                     daemon=True).start()
    grant = read_json_line(lines, 20)
    assert grant["event"] == "grant", grant
    assert grant["center_pub"] == vl.center_pub
    assert grant["center_endpoint"] == f"{vlab.SERVER_IP}:{vlab.CENTER_PORT}"
    assert grant["center_allowed_ips"] == [f"{vlab.GATEWAY_IP}/32"]
    ip = grant["assigned_ip"]
    assert ip.startswith("10.9.0.") and ip != vlab.GATEWAY_IP

    probe.run(["wg", "set", "wgprobe", "private-key", key, "peer", vl.center_pub, "endpoint",
               grant["center_endpoint"], "allowed-ips", ",".join(grant["center_allowed_ips"]),
               "persistent-keepalive", "1"])
    probe.run(["ip", "addr", "add", f"{ip}/24", "dev", "wgprobe"])
    probe.run(["ip", "link", "set", "wgprobe", "up"])

    def centre_allowed():
        out = vl.server.run(["wg", "show", vlab.CENTER_IF, "allowed-ips"]).stdout
        return dict(line.split("\t", 1) for line in out.splitlines() if "\t" in line)
    wait_until(lambda: centre_allowed().get(pub) == f"{ip}/32", 15, "centre did not take the key")
    assert any(probe.run(["ping", "-c1", "-W1", vlab.GATEWAY_IP], check=False).returncode == 0
               for _ in range(10))

    sp.send_signal(signal.SIGTERM)
    sp.wait(timeout=10)
    assert sp.returncode == 0
    wait_until(lambda: pub not in centre_allowed(), 15, "centre kept a member that left")


def test_each_member_started_with_its_own_configuration(vl):
    dirs = set()
    for m in vl.members:
        assert m.proc is not None
        dirs.add(m.config_dir)
        st = os.stat(m.config)
        assert st.st_mode & 0o777 == 0o600
        with open(m.config) as f:
            text = f.read()
        for line in ("api_mode: custom", f'server_url: "{vl.server_url}"',
                     f'network_token: "{vl.token}"', "auto_connect: true",
                     "auto_install_service: false", f'ui_listen: "{m.ip}:17890"'):
            assert line in text.splitlines(), text
        assert m.env()["VORNA_SN"] == m.name
        # The process got its own environment whether or not it is still running: its daily log
        # directory sits under its own configuration directory.
        deadline = time.time() + 10
        while not os.path.isdir(os.path.join(m.config_dir, "log")):
            assert time.time() < deadline, m.report()
            time.sleep(0.1)
        r = m.report()
        assert r["state"].startswith(("running", "exited with status")), r
    assert len(dirs) == len(vl.members)


def test_members_join_and_reach_each_other(vl):
    result = vl.wait_joined(60)
    assert all(r["joined"] for r in result.values()), result
    ips = [r["assigned_ip"] for r in result.values()]
    assert len(set(ips)) == len(ips)
    for m in vl.members:
        for ip in ips + [vlab.GATEWAY_IP]:
            assert m.ping(ip, tries=10), f"{m.name} cannot reach {ip}"
    assert set(vl.sync_center().values()) == set(ips)


def lab_pids(lab):
    pids = [m.proc.pid for m in lab.members]
    pids += [lab.control_proc.pid, lab.coturn_proc.pid, lab.center_proc.pid]
    pids += [h.pid for h in lab.net.hosts]
    return pids


def test_close_leaves_no_namespace_and_no_process(build_dir):
    need_built(build_dir)
    lab = vlab.VornaLab(build_dir, members=2)
    with lab:
        # Joined members are past their start-up, so SIGTERM meets the daemon's own handling.
        joined = lab.wait_joined(60)
        pids = lab_pids(lab)
        names = {h.ns for h in lab.net.hosts} | {lab.net.switch}
        workdir = lab.workdir
        assert names <= netns_names()
    assert not names & netns_names()
    assert [p for p in pids if pid_alive(p)] == []
    assert not os.path.exists(workdir)
    # Members were asked to leave, not killed: each daemon ended by itself with status 0.
    assert [m.proc.returncode for m in lab.members] == [0, 0], joined
    lab.close()  # a second close (as atexit does) is harmless


def start_program(build_dir, workdir, members):
    """lab.py up --stay as a program; returns it once it is up, with its output so far."""
    p = subprocess.Popen([sys.executable, LAB_PY, "up", "--members", str(members), "--build",
                          build_dir, "--workdir", workdir, "--stay"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         start_new_session=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(x) for x in p.stdout] and None, daemon=True).start()
    out = []
    deadline = time.time() + 60
    while not out or "Ctrl-C takes everything down" not in out[-1]:
        if time.time() > deadline or (p.poll() is not None and lines.empty()):
            os.killpg(p.pid, signal.SIGKILL)
            pytest.fail("lab.py did not come up:\n" + "".join(out))
        try:
            out.append(lines.get(timeout=1))
        except queue.Empty:
            pass
    return p, lines, out


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_program_stops_cleanly_on_signal(build_dir, sig):
    need_built(build_dir)
    workdir = tempfile.mkdtemp(prefix="vorna-lab-test-")
    p, lines, out = start_program(build_dir, workdir, 2)
    try:
        state = json.load(open(os.path.join(workdir, vlab.STATE_FILE)))
        holders = [m["holder_pid"] for m in state["members"].values()]
        names = {m["ns"] for m in state["members"].values()}
        assert "status member-1" in "".join(out)
        # A second lab on the same work dir is refused and leaves the running one alone.
        with pytest.raises(vlab.LabError, match="already runs"):
            vlab.VornaLab(build_dir, members=1, workdir=workdir).__enter__()
        assert os.path.exists(os.path.join(workdir, vlab.STATE_FILE))
        # The helper finds the running lab and prints the member's status.
        st = subprocess.run([sys.executable, LAB_PY, "status", "member-1", "--workdir", workdir],
                            capture_output=True, text=True, timeout=60)
        assert "runtime.assigned_ip:" in st.stdout, st.stdout + st.stderr
        assert f"web: http://{vlab.LAN_PREFIX}.11:17890/" in st.stdout
        # The page's first step is one look away: the setup code stands beside its address.
        code = re.search(r"^ui_setup_code: (\S+)$", st.stdout, re.M)
        assert code, st.stdout
        assert f"  setup code: {code.group(1)}  " in "".join(out)

        p.send_signal(sig)
        p.wait(timeout=60)
        time.sleep(0.2)
        while not lines.empty():
            out.append(lines.get())
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    text = "".join(out)
    assert "[lab] down" in text, text
    assert not names & netns_names()
    assert [h for h in holders if pid_alive(h)] == []
    assert not os.path.exists(os.path.join(workdir, vlab.STATE_FILE))
    subprocess.run(["rm", "-rf", workdir])


def test_next_up_cleans_after_a_killed_lab(build_dir):
    need_built(build_dir)
    workdir = tempfile.mkdtemp(prefix="vorna-lab-test-")
    p, _, _ = start_program(build_dir, workdir, 1)
    state = json.load(open(os.path.join(workdir, vlab.STATE_FILE)))
    p.kill()  # no chance to clean up: namespaces and their processes stay behind
    p.wait()
    old = set(state["namespaces"])
    assert old <= netns_names()
    try:
        with vlab.VornaLab(build_dir, members=1, workdir=workdir) as lab:
            assert not old & netns_names()
            assert lab.server.run(["ss", "-Hltn"]).stdout.count(f":{vlab.SIGNAL_PORT} ") == 1
    finally:
        for ns in old & netns_names():
            for pid in subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                                      text=True).stdout.split():
                os.kill(int(pid), signal.SIGKILL)
            subprocess.run(["ip", "netns", "del", ns])
        subprocess.run(["rm", "-rf", workdir])
    assert [m["holder_pid"] for m in state["members"].values()
            if pid_alive(m["holder_pid"])] == []

"""The lab network that runs our daemon (testbed/lab/lab.py): what it brings up, and that it leaves
nothing behind."""

import json
import os
import queue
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


def test_centre_peer_answers_ping_over_the_tunnel(vl):
    # The centre itself, independent of the daemon: a plain wireguard-go peer on the lab segment.
    dump = vl.server.run(["wg", "show", vlab.CENTER_IF, "dump"]).stdout.splitlines()
    assert dump[0].split("\t")[1] == vl.center_pub
    assert dump[0].split("\t")[2] == str(vlab.CENTER_PORT)

    probe = vl.net.host("probe")
    probe.link("lan", f"{vlab.LAN_PREFIX}.200/24")
    priv = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout
    pub = subprocess.run(["wg", "pubkey"], input=priv, capture_output=True, text=True,
                         check=True).stdout.strip()
    with tempfile.NamedTemporaryFile("w", dir=vl.workdir, delete=False) as f:
        f.write(priv)
    os.chmod(f.name, 0o600)
    probe.popen(["wireguard-go", "-f", "wgprobe"], stdout=subprocess.DEVNULL)
    sock = "/var/run/wireguard/wgprobe.sock"
    deadline = time.time() + 15
    while probe.run(["test", "-S", sock], check=False).returncode != 0:
        assert time.time() < deadline, "wireguard-go in the probe did not start"
        time.sleep(0.1)
    probe.run(["wg", "set", "wgprobe", "private-key", f.name, "peer", vl.center_pub, "endpoint",
               f"{vlab.SERVER_IP}:{vlab.CENTER_PORT}", "allowed-ips", f"{vlab.GATEWAY_IP}/32",
               "persistent-keepalive", "1"])
    probe.run(["ip", "addr", "add", "10.9.0.200/24", "dev", "wgprobe"])
    probe.run(["ip", "link", "set", "wgprobe", "up"])
    # Not a member of the control server: the lab's sync leaves a peer it did not add alone.
    vl.server.run(["wg", "set", vlab.CENTER_IF, "peer", pub, "allowed-ips", "10.9.0.200/32"])
    try:
        assert any(probe.run(["ping", "-c1", "-W1", vlab.GATEWAY_IP], check=False).returncode == 0
                   for _ in range(10))
    finally:
        vl.server.run(["wg", "set", vlab.CENTER_IF, "peer", pub, "remove"], check=False)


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


@pytest.mark.skip(reason="needs the daemon's run loop (vorna-client-linux run), not built yet")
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
        pids = lab_pids(lab)
        names = {h.ns for h in lab.net.hosts} | {lab.net.switch}
        workdir = lab.workdir
        assert names <= netns_names()
    assert not names & netns_names()
    assert [p for p in pids if pid_alive(p)] == []
    assert not os.path.exists(workdir)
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
        # The helper finds the running lab and prints the member's status.
        st = subprocess.run([sys.executable, LAB_PY, "status", "member-1", "--workdir", workdir],
                            capture_output=True, text=True, timeout=60)
        assert "runtime.assigned_ip:" in st.stdout, st.stdout + st.stderr
        assert f"web: http://{vlab.LAN_PREFIX}.11:17890/" in st.stdout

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

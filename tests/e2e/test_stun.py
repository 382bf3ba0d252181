"""STUN discovery and NAT classification against a real coturn, through real iptables routers.

Topology (all inside lab namespaces):

    client --lan-- router --wan-- stun (coturn on 198.51.100.10 and .11, ports 3478/3479)
    direct --wan-- stun                      (a host with a public address of its own)

The router is rebuilt per case with the NAT rule under test.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

STUN_A = "198.51.100.10"
STUN_B = "198.51.100.11"

pytestmark = pytest.mark.skipif(shutil.which("turnserver") is None, reason="coturn not installed")


def tool(build_dir):
    path = os.path.join(build_dir, "testbed", "stuntool", "vorna-stun-tool")
    if not os.access(path, os.X_OK):
        pytest.skip(f"{path} not built")
    return path


def start_coturn(host):
    # Two listening addresses make coturn answer CHANGE-REQUEST and report OTHER-ADDRESS. Binding
    # requests need no TURN credentials; --stun-only keeps the relay part off.
    log = tempfile.TemporaryFile()
    p = host.popen(["turnserver", "-n", "--stun-only", "--no-tls", "--no-dtls", "--no-tcp",
                    "--no-cli", "--log-file", "stdout", "--simple-log",
                    "-L", STUN_A, "-L", STUN_B,
                    "--listening-port", "3478", "--alt-listening-port", "3479"],
                   stdout=log, stderr=subprocess.STDOUT)
    # Ready once all four UDP sockets are bound.
    deadline = time.time() + 15
    while time.time() < deadline:
        out = host.run(["ss", "-Hlun"], check=False).stdout
        if all(f"{a}:{p_}" in out for a in (STUN_A, STUN_B) for p_ in (3478, 3479)):
            return p
        if p.poll() is not None:
            log.seek(0)
            raise RuntimeError("turnserver exited:\n" + log.read().decode(errors="replace"))
        time.sleep(0.1)
    raise RuntimeError("turnserver did not bind its sockets")


def run_tool(host, build_dir, *servers, wait_ms=400):
    p = host.run([tool(build_dir), "--wait-ms", str(wait_ms), "--underlay", *servers],
                 check=False, timeout=60)
    assert p.returncode in (0, 1), p.stdout + p.stderr
    print(p.stdout)  # shown for failing cases
    return json.loads(p.stdout)


@pytest.fixture
def net(lab):
    wan = lab.segment("wan")
    lan = lab.segment("lan")
    stun = lab.host("stun")
    stun.link(wan, STUN_A + "/24")
    stun.run(["ip", "addr", "add", STUN_B + "/24", "dev", "eth0"])
    start_coturn(stun)

    router = lab.host("router")
    router.link(lan, "192.168.50.1/24")
    router.link(wan, "198.51.100.1/24")
    router.enable_forwarding()

    client = lab.host("client")
    client.link(lan, "192.168.50.2/24")
    client.route_default("192.168.50.1")

    direct = lab.host("direct")
    direct.link(wan, "198.51.100.2/24")
    return {"stun": stun, "router": router, "client": client, "direct": direct}


def nat(router, *rule):
    router.run(["iptables", "-t", "nat", "-F", "POSTROUTING"])
    router.run(["conntrack", "-F"], check=False)
    if rule:
        router.run(["iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "eth1", *rule])


def check_mapping(r, public_ip):
    assert r["error"] == "", r
    host, port = r["mapped"].rsplit(":", 1)
    assert host == public_ip, r
    assert r["local_port"] > 0
    return int(port)


def test_no_nat_is_full_cone_by_own_address(net, build_dir):
    r = run_tool(net["direct"], build_dir, f"{STUN_A}:3478", f"{STUN_B}:3478")
    port = check_mapping(r, "198.51.100.2")
    assert port == r["local_port"] and r["mapping_matches_listen"]
    assert r["nat_type"] == "full_cone"
    assert r["alternate"] == f"{STUN_B}:3478"


@pytest.mark.parametrize("servers", [
    # One server in the list: the alternate comes from the server's OTHER-ADDRESS.
    [f"{STUN_A}:3478"],
    # Both addresses of the server in the list: the mapping test talks to the alternate address,
    # which must not make the filtering look open.
    [f"{STUN_A}:3478", f"{STUN_B}:3478"],
])
def test_masquerade_is_port_restricted_cone(net, build_dir, servers):
    nat(net["router"], "-j", "MASQUERADE")
    r = run_tool(net["client"], build_dir, *servers)
    check_mapping(r, "198.51.100.1")
    assert r["nat_type"] == "port_restricted_cone", r


def test_forwarding_everything_back_is_full_cone(net, build_dir):
    # Masquerade out, and every inbound UDP datagram forwarded to the client: an open NAT.
    nat(net["router"], "-j", "MASQUERADE")
    net["router"].run(["iptables", "-t", "nat", "-A", "PREROUTING", "-i", "eth1", "-p", "udp",
                       "-j", "DNAT", "--to-destination", "192.168.50.2"])
    r = run_tool(net["client"], build_dir, f"{STUN_A}:3478", f"{STUN_B}:3478")
    check_mapping(r, "198.51.100.1")
    assert r["nat_type"] == "full_cone", r


def test_random_port_per_destination_is_symmetric(net, build_dir):
    nat(net["router"], "-j", "MASQUERADE", "--random-fully")
    r = run_tool(net["client"], build_dir, f"{STUN_A}:3478", f"{STUN_B}:3478")
    check_mapping(r, "198.51.100.1")
    assert r["nat_type"] == "symmetric", r


def test_silent_primary_times_out(net, build_dir):
    net["stun"].run(["iptables", "-A", "INPUT", "-p", "udp", "--dport", "3478", "-j", "DROP"])
    r = run_tool(net["direct"], build_dir, f"{STUN_A}:3478", f"{STUN_B}:3478", wait_ms=300)
    assert r["nat_type"] == "unknown"
    assert r["mapped"] == ""
    assert r["local_port"] > 0
    assert r["timeout"] is True
    assert r["error"].startswith("stun: binding request timeout"), r

"""Members behind NAT routers, and the measurement of one member pair (root only).

A NAT lab is a VornaLab (lab.py) whose lab segment 10.201.0.0/24 plays the internet: the server
namespace with the control server, coturn and the relays sits on it, and so do members with a
public address. Every other member sits behind a router namespace of its own "site":

    member 192.168.S.(10+i) --site S-- router 192.168.S.1 | 10.201.0.(100+S) --internet-- server
    cgnat:  member -- home router 192.168.S.1 | 100.64.S.2 -- carrier router 100.64.S.1 |
            10.201.0.(100+S)
    same_lan: two members on one site behind one port-restricted router

NAT kinds (netfilter on the router's outside interface eth0):
    public                no router; the member's own address on the internet
    full_cone             MASQUERADE (source port kept) + every UDP datagram from outside DNAT'ed
                          to the member, same port: endpoint-independent mapping and filtering
    restricted_cone       MASQUERADE + DNAT of UDP from addresses the member has sent to (xt_recent
                          records the destinations): address-dependent filtering
    port_restricted_cone  MASQUERADE alone: conntrack lets in answers of the exact flow only
    symmetric             MASQUERADE --random-fully: a new port for every destination
    cgnat                 two port-restricted NATs in a row (home router behind a carrier NAT)
    same_lan              behind a port_restricted_cone router shared with another member

    plan = [("port_restricted_cone", "s1"), ("symmetric", "s2"), ("same_lan", "s3"),
            ("same_lan", "s3")]
    with natlab.NatLab(build_dir, plan) as lab: ...   # members not started yet
        r = natlab.measure_pair(lab, lab.members[0], lab.members[1])
"""

import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import lab as vlab  # noqa: E402

KINDS = ("public", "full_cone", "restricted_cone", "port_restricted_cone", "symmetric", "cgnat",
         "same_lan")
# The NAT type each kind must show to the client's own STUN classification.
EXPECTED_NAT = {
    "public": "full_cone",
    "full_cone": "full_cone",
    "restricted_cone": "restricted_cone",
    "port_restricted_cone": "port_restricted_cone",
    "symmetric": "symmetric",
    "cgnat": "port_restricted_cone",
    "same_lan": "port_restricted_cone",
}
RELAY_LEVEL = "LEVEL_4_DERP_UDP"
DIRECT_LEVELS = ("LEVEL_1_LAN_DIRECT", "LEVEL_2_IPV6_DIRECT", "LEVEL_3_STUN_PUNCHING")


def _ipt(host, *rule):
    host.run(["iptables", "-w", *rule], timeout=20)


def _nat_rules(router, kind, inside_ip):
    """Outside is eth0, inside eth1.

    A datagram that a NAT's filter refuses must leave no trace: Linux would otherwise keep a
    conntrack entry for it (to the router itself), and the member's own datagram toward that
    sender would then get another port, which no real cone NAT does. Refused datagrams are
    therefore dropped before their entry is confirmed (mangle, state NEW) or before conntrack
    sees them at all (raw, for the address filter)."""
    masq = ["-t", "nat", "-A", "POSTROUTING", "-o", "eth0", "-j", "MASQUERADE"]
    if kind == "symmetric":
        masq.append("--random-fully")
    _ipt(router, *masq)
    if kind == "full_cone":
        _ipt(router, "-t", "nat", "-A", "PREROUTING", "-i", "eth0", "-p", "udp", "-j", "DNAT",
             "--to-destination", inside_ip)
        return
    if kind == "restricted_cone":
        _ipt(router, "-A", "FORWARD", "-i", "eth1", "-o", "eth0", "-p", "udp", "-m", "recent",
             "--name", "natpeers", "--rdest", "--set")
        _ipt(router, "-t", "raw", "-A", "PREROUTING", "-i", "eth0", "-p", "udp", "-m", "recent",
             "--name", "natpeers", "!", "--rcheck", "--rsource", "-j", "DROP")
        _ipt(router, "-t", "nat", "-A", "PREROUTING", "-i", "eth0", "-p", "udp", "-m", "recent",
             "--name", "natpeers", "--rcheck", "--rsource", "-j", "DNAT",
             "--to-destination", inside_ip)
        return
    _ipt(router, "-t", "mangle", "-A", "PREROUTING", "-i", "eth0", "-m", "conntrack",
         "--ctstate", "NEW", "-j", "DROP")


class NatLab(vlab.VornaLab):
    """A VornaLab whose members follow `plan`: one (kind, site) per member, in member order. The
    control server decides levels per pair; members are not started (start them per pair)."""

    def __init__(self, build_dir, plan, **kw):
        for kind, _site in plan:
            if kind not in KINDS:
                raise vlab.LabError(f"unknown NAT kind {kind!r} (one of {KINDS})")
        self.plan = list(plan)
        self.sites = {}  # site name -> {"index", "kind", "router", "segment", "members"}
        self.kind_of = {}  # member name -> kind
        args = list(kw.pop("control_args", ())) + ["--pair-policy", RELAY_LEVEL]
        super().__init__(build_dir, members=len(plan), start_members=False,
                         control_args=args, member_net=self._wire, **kw)

    def _wire(self, _lab, m, wan):
        kind, site = self.plan[m.index - 1]
        self.kind_of[m.name] = kind
        if kind == "public":
            m.host.link(wan, f"{m.ip}/24")
            m.host.route_default(vlab.SERVER_IP)
            return
        s = self.sites.get(site)
        if s is None:
            s = self._site(site, kind, wan)
        elif kind != s["kind"]:
            raise vlab.LabError(f"site {site} mixes {s['kind']} and {kind}")
        m.ip = f"192.168.{s['index']}.{10 + m.index}"
        m.host.link(s["segment"], f"{m.ip}/24")
        m.host.route_default(f"192.168.{s['index']}.1")
        s["members"].append(m)
        if kind in ("full_cone", "restricted_cone"):
            if len(s["members"]) > 1:
                raise vlab.LabError(f"a {kind} site forwards to one member only")
            _nat_rules(s["router"], kind, m.ip)

    def _site(self, name, kind, wan):
        index = len(self.sites) + 1
        if index > 150:
            raise vlab.LabError("too many sites")
        seg = self.net.segment(f"site{index}")
        router = self.net.host(f"r{index}")
        outside = f"10.201.0.{100 + index}"
        if kind == "cgnat":
            # The carrier's router on the internet, the home router behind it.
            carrier = self.net.host(f"c{index}")
            cg = self.net.segment(f"cg{index}")
            carrier.link(wan, f"{outside}/24", ifname="eth0")
            carrier.link(cg, f"100.64.{index}.1/24", ifname="eth1")
            carrier.enable_forwarding()
            _nat_rules(carrier, "port_restricted_cone", "")
            router.link(cg, f"100.64.{index}.2/24", ifname="eth0")
            router.route_default(f"100.64.{index}.1")
        else:
            router.link(wan, f"{outside}/24", ifname="eth0")
        router.link(seg, f"192.168.{index}.1/24", ifname="eth1")
        router.enable_forwarding()
        if kind in ("port_restricted_cone", "symmetric", "same_lan", "cgnat"):
            _nat_rules(router, "symmetric" if kind == "symmetric" else "port_restricted_cone",
                       "")
        s = {"index": index, "kind": kind, "router": router, "segment": seg, "members": [],
             "hosts": [router] + ([carrier] if kind == "cgnat" else [])}
        self.sites[name] = s
        return s

    def forget_flows(self, *members):
        """Empties the NAT tables of the members' routers, as a new day on the network (the flows
        only where the conntrack tool is installed; each start takes a new port anyway)."""
        for m in members:
            _kind, site = self.plan[m.index - 1]
            for h in self.sites.get(site, {}).get("hosts", []):
                h.run(["conntrack", "-F"], check=False, timeout=20)
                h.run(["sh", "-c", "test -w /proc/net/xt_recent/natpeers && "
                       "echo / > /proc/net/xt_recent/natpeers || true"], check=False, timeout=20)


# ----- measuring a pair -----

def public_key(m):
    p = m.host.run(["wg", "show", "vorna0", "public-key"], check=False, timeout=10)
    return p.stdout.strip() if p.returncode == 0 else ""


def wg_endpoint(m, peer_pub):
    p = m.host.run(["wg", "show", "vorna0", "endpoints"], check=False, timeout=10)
    for line in p.stdout.splitlines():
        f = line.split()
        if len(f) == 2 and f[0] == peer_pub:
            return f[1]
    return ""


def path_kind(endpoint):
    if not endpoint or endpoint == "(none)":
        return "none"
    return "relay" if endpoint.startswith("127.0.0.1:") else "direct"


def _facts(lab):
    try:
        return lab.control_get("/facts")
    except (vlab.LabError, ValueError, subprocess.TimeoutExpired):
        return {}


def measure_pair(lab, a, b, limit=90, settle=30, started_at=None):
    """Joins a and b (started here unless `started_at` says when they were) and records: the NAT
    type each reported, the level the server chose each way, whether pings flow, seconds from start
    to the first ping a -> b, and the WireGuard endpoint each uses for the other. A pair whose
    server level is direct gets up to `settle` s more for its endpoints to leave the relay."""
    if started_at is None:
        lab.forget_flows(a, b)
        started_at = time.time()
        a.start()
        b.start()
    deadline = started_at + limit
    ip_a = ip_b = ""
    while time.time() < deadline and not (ip_a and ip_b):
        ip_a = ip_a or a.assigned_ip()
        ip_b = ip_b or b.assigned_ip()
        if not (ip_a and ip_b):
            time.sleep(0.5)
    first = None
    while ip_a and ip_b and time.time() < deadline:
        try:
            lab.sync_center()
        except (vlab.LabError, ValueError, subprocess.TimeoutExpired):
            pass
        if a.host.run(["ping", "-c1", "-W1", ip_b], check=False, timeout=5).returncode == 0:
            first = time.time() - started_at
            break
        time.sleep(0.2)
    pub_a, pub_b = public_key(a), public_key(b)
    r = {"a": a.name, "b": b.name, "kind_a": lab.kind_of.get(a.name, "public"),
         "kind_b": lab.kind_of.get(b.name, "public"), "first_ping_s": first,
         "ip_a": ip_a, "ip_b": ip_b}

    def server_view():
        f = _facts(lab)
        nat = {m["pub"]: m.get("nat_type", "") for m in f.get("members", [])}
        lv = {(p["viewer"], p["peer"]): p["level"] for p in f.get("pairs", [])}
        return nat, lv
    nat, lv = server_view()
    settle_end = time.time() + settle
    # Facts come a little after the join; the server's levels follow them.
    while time.time() < settle_end and not (nat.get(pub_a) and nat.get(pub_b) and
                                            (pub_a, pub_b) in lv and (pub_b, pub_a) in lv):
        time.sleep(0.5)
        nat, lv = server_view()
    ep_ab = wg_endpoint(a, pub_b)
    ep_ba = wg_endpoint(b, pub_a)
    direct = lv.get((pub_a, pub_b)) in DIRECT_LEVELS
    while direct and time.time() < settle_end and not (
            path_kind(ep_ab) == "direct" and path_kind(ep_ba) == "direct"):
        a.host.run(["ping", "-c1", "-W1", ip_b], check=False, timeout=5)
        time.sleep(0.5)
        ep_ab, ep_ba = wg_endpoint(a, pub_b), wg_endpoint(b, pub_a)
    pings = all(a.host.run(["ping", "-c1", "-W2", ip_b], check=False, timeout=6).returncode == 0
                for _ in range(3) if ip_b)
    r.update({
        "nat_a": nat.get(pub_a, ""), "nat_b": nat.get(pub_b, ""),
        "level_ab": lv.get((pub_a, pub_b), ""), "level_ba": lv.get((pub_b, pub_a), ""),
        "endpoint_ab": ep_ab, "endpoint_ba": ep_ba,
        "path_ab": path_kind(ep_ab), "path_ba": path_kind(ep_ba),
        "pings": bool(ip_b) and pings,
    })
    return r


def stop(lab, *members):
    for m in members:
        m.terminate()
    deadline = time.time() + 6.0
    for m in members:
        m.finish(deadline)
        m.proc = None


def short_level(level):
    return {"LEVEL_1_LAN_DIRECT": "L1 LAN", "LEVEL_2_IPV6_DIRECT": "L2 IPv6",
            "LEVEL_3_STUN_PUNCHING": "L3 punch", "LEVEL_4_DERP_UDP": "UDP relay"}.get(
                level, level or "-")


def table(rows):
    """A Markdown table of measured pairs."""
    out = ["| member A | member B | NAT A / B (reported) | level (server) | pings | "
           "first ping | path A→B, B→A (`wg show` endpoints) |",
           "|---|---|---|---|---|---|---|"]
    for r in rows:
        level = short_level(r["level_ab"])
        if r["level_ba"] != r["level_ab"]:
            level += f" / {short_level(r['level_ba'])}"
        fp = f"{r['first_ping_s']:.1f} s" if r["first_ping_s"] is not None else "none"
        out.append(f"| {r['kind_a']} | {r['kind_b']} | {r['nat_a'] or '-'} / {r['nat_b'] or '-'} "
                   f"| {level} | {'yes' if r['pings'] else 'no'} | {fp} | "
                   f"{r['path_ab']} {r['endpoint_ab'] or '-'}, {r['path_ba']} "
                   f"{r['endpoint_ba'] or '-'} |")
    return "\n".join(out)


# ----- IPv6 -----

V6_PREFIX = "fd00:201::"
SERVER_IP6 = f"{V6_PREFIX}1"


class V6Lab(vlab.VornaLab):
    """A VornaLab with IPv6 on the lab segment (fd00:201::/64): the control server listens on
    both families and the members dial it at its IPv6 address; the centre is given by its IPv6
    address too. `plan` holds per member "dual" (IPv4 and IPv6 uplinks) or "v6only" (no IPv4
    address and so no IPv4 default route; its web page listens on loopback). The pair policy
    decides levels, as in NatLab."""

    def __init__(self, build_dir, plan, **kw):
        for kind in plan:
            if kind not in ("dual", "v6only"):
                raise vlab.LabError(f"unknown IPv6 member kind {kind!r}")
        self.plan = list(plan)
        self.kind_of = {f"member-{i}": k for i, k in enumerate(self.plan, start=1)}
        args = list(kw.pop("control_args", ())) + [
            "--listen", f"[::]:{vlab.SIGNAL_PORT}", "--pair-policy", RELAY_LEVEL,
            "--center-endpoint", f"[{SERVER_IP6}]:{vlab.CENTER_PORT}"]
        super().__init__(build_dir, members=len(plan), start_members=False, control_args=args,
                         member_net=self._wire, **kw)
        self.server_url = f"http://[{SERVER_IP6}]:{vlab.SIGNAL_PORT}"

    def up(self):
        orig = self._start_coturn

        def coturn_then_v6():
            # The server's IPv6 address comes before anything listens.
            self.server.run(["ip", "-6", "addr", "add", f"{SERVER_IP6}/64", "dev", "eth0",
                             "nodad"])
            orig()
        self._start_coturn = coturn_then_v6
        super().up()

    def forget_flows(self, *members):
        """No routers, no flows to forget."""

    def ip6(self, m):
        return f"{V6_PREFIX}{10 + m.index:x}"

    def _wire(self, _lab, m, wan):
        kind = self.plan[m.index - 1]
        if kind == "dual":
            m.host.link(wan, f"{m.ip}/24")
            m.host.route_default(vlab.SERVER_IP)
        else:
            m.host.link(wan)
            m.ip = "127.0.0.1"
        m.host.run(["ip", "-6", "addr", "add", f"{self.ip6(m)}/64", "dev", "eth0", "nodad"])
        m.host.run(["ip", "-6", "route", "replace", "default", "via", SERVER_IP6])

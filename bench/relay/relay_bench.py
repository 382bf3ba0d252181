#!/usr/bin/python3
"""What each path level carries on the lab, side by side in one run (root only; nothing asserted).

Brings up testbed/lab with two members and, for each level in turn (direct on the LAN, the UDP
relay, the plain TCP relay, the guaranteed line over TLS, then the direct path again), runs
iperf3 (TCP) from member 1 to member 2 through the overlay and prints:
  - the throughput and its ratio to the direct path (the mean of its two runs); all of this
    in several rounds (the machine's speed drifts), shown as medians with the ratio's range,
  - the CPU seconds per GB carried of our two daemons, of the two wireguard-go processes and of
    the lab's relay servers, and the share of one core the relay servers used (they must not be
    the bottleneck),
  - on the TCP relays, the relay frames per write of our daemons (vorna_relay_frames_total over
    vorna_relay_writes_total on their /metrics, "n/a" when they export none) and of the lab's
    relay servers (their /stats),
  - the goals, as met or not: each relayed path carries at least 0.8 of the direct one, our
    daemons' CPU per GB is at most 0.5 of wireguard-go's on the same path, more than 4 frames go
    out per write on the TCP relays;
  - where the whole machine's CPU went per GB on each level, and the ratio a relayed level could
    reach at most on this machine if our daemons cost nothing (the paths are CPU-bound).

    bench/relay/relay_bench.py --build build/release [--seconds 8] [--rounds 3]
                               [--levels LEVEL_4_DERP_UDP,...]
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import lab as vlab  # noqa: E402

LEVELS = [
    ("direct (LAN)", "LEVEL_1_LAN_DIRECT"),
    ("LEVEL_4_DERP_UDP", "LEVEL_4_DERP_UDP"),
    ("LEVEL_4_DERP_PLAIN", "LEVEL_4_DERP_PLAIN"),
    ("LEVEL_4_DERP_FALLBACK (TLS)", "LEVEL_4_DERP_FALLBACK"),
]
LIMIT_S = 60  # every wait below is bounded by this
METRICS_PORT = 9464
GOAL_RATIO = 0.8  # relayed / direct throughput, at least
GOAL_CPU_SHARE = 0.5  # daemons' CPU per GB / wireguard-go's, at most
GOAL_FRAMES_PER_WRITE = 4  # on the TCP relays, more than
TCP_LEVELS = ("LEVEL_4_DERP_PLAIN", "LEVEL_4_DERP_FALLBACK")
LAB_DERPS = ("derp-a", "derp-b")
TICK = os.sysconf("SC_CLK_TCK")


def wait_until(pred, timeout, step=0.2):
    deadline = time.time() + timeout
    while True:
        v = pred()
        if v or time.time() >= deadline:
            return v
        time.sleep(step)


def pub_of(member):
    with open(os.path.join(member.config_dir, "public.key")) as f:
        return f.read().strip()


def control_post(lab, path, body):
    p = lab.server.run(["curl", "-sS", "--max-time", "5", "-X", "POST", "--data-binary", "@-",
                        f"http://127.0.0.1:{vlab.CONTROL_PORT}{path}"],
                       input=json.dumps(body), check=False, timeout=15)
    if p.returncode != 0 or not json.loads(p.stdout or "{}").get("ok"):
        raise RuntimeError(f"control {path}: {p.stdout} {p.stderr}")


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, IndexError, ValueError):
        return 0.0


def machine_busy_seconds():
    """CPU seconds the whole machine spent busy so far (every process, the kernel's soft
    interrupts included): what a CPU-bound path's throughput is divided by."""
    with open("/proc/stat") as f:
        cols = [int(x) for x in f.readline().split()[1:]]
    # user nice system idle iowait irq softirq steal (guest time is already in user)
    return (sum(cols[:8]) - cols[3] - cols[4]) / TICK


def children_named(pid, name):
    out = subprocess.run(["pgrep", "-P", str(pid), "-x", name], capture_output=True, text=True)
    return [int(x) for x in out.stdout.split()]


def pids_of(binary):
    """Processes running this executable (only read here: their CPU times)."""
    out = subprocess.run(["pgrep", "-f", f"^{re.escape(binary)}( |$)"], capture_output=True,
                         text=True)
    return [int(x) for x in out.stdout.split()]


def wg_endpoint(member, peer_pub):
    p = member.host.run(["wg", "show", "vorna0", "endpoints"], check=False, timeout=10)
    for line in p.stdout.splitlines():
        f = line.split("\t")
        if len(f) == 2 and f[0] == peer_pub:
            return f[1]
    return ""


def relay_counters(member):
    """(frames, writes) of the daemon's relay writers from /metrics, or None when it exports
    neither counter."""
    p = member.host.run(["curl", "-sS", "--max-time", "3",
                         f"http://{member.ip}:{METRICS_PORT}/metrics"], check=False, timeout=10)

    def total(name):
        found = re.findall(rf"^{name}(?:\{{[^}}]*\}})? (\S+)$", p.stdout, re.M)
        return sum(float(x) for x in found) if found else None
    frames, writes = total("vorna_relay_frames_total"), total("vorna_relay_writes_total")
    if frames is None or writes is None:
        return None
    return frames, writes


def lab_relay_counters(lab):
    """(frames written, writes) summed over the lab's TCP relay servers, or None when they keep
    no such counts."""
    frames = writes = 0
    for name in LAB_DERPS:
        try:
            st = lab.relay_get(name, "/stats")
        except (vlab.LabError, ValueError):
            return None
        if "frames_written" not in st or "writes" not in st:
            return None
        frames += st["frames_written"]
        writes += st["writes"]
    return frames, writes


def udp_drops(hosts):
    """UDP datagrams the kernel dropped for a full socket buffer (receive and send), summed over
    the lab namespaces given."""
    total = 0
    for h in hosts:
        p = h.run(["cat", "/proc/net/snmp"], check=False, timeout=10)
        rows = [line.split()[1:] for line in p.stdout.splitlines() if line.startswith("Udp:")]
        if len(rows) == 2:
            fields = dict(zip(rows[0], rows[1]))
            total += int(fields.get("RcvbufErrors", 0)) + int(fields.get("SndbufErrors", 0))
    return total


def per_write(before, after):
    if before is None or after is None or after[1] <= before[1]:
        return None
    return (after[0] - before[0]) / (after[1] - before[1])


def measure(lab, level, seconds):
    a, b = lab.members
    for m in (a, b):
        control_post(lab, "/level", {"pub": pub_of(m), "level": level, "endpoint": ""})
    relayed = level != "LEVEL_1_LAN_DIRECT"

    def settled():
        ep_ab, ep_ba = wg_endpoint(a, pub_of(b)), wg_endpoint(b, pub_of(a))
        on_proxy = ep_ab.startswith("127.0.0.1:") and ep_ba.startswith("127.0.0.1:")
        return (on_proxy if relayed else not ep_ab.startswith("127.0.0.1:")) and a.ping(
            b.assigned_ip())
    if not wait_until(settled, LIMIT_S, step=0.5):
        return {"error": "the level did not settle"}

    daemons = [m.proc.pid for m in (a, b)]
    wgs = [p for d in daemons for p in children_named(d, "wireguard-go")]
    relays = pids_of(os.path.join(lab.build, vlab.DERP)) + pids_of(
        os.path.join(lab.build, vlab.DERPUDP))
    before = {p: cpu_seconds(p) for p in daemons + wgs + relays}
    d0, l0 = [relay_counters(m) for m in (a, b)], lab_relay_counters(lab)
    hosts = [a.host, b.host, lab.server]
    u0 = udp_drops(hosts)
    m0 = machine_busy_seconds()
    t0 = time.monotonic()
    p = a.host.run(["iperf3", "-c", b.assigned_ip(), "-t", str(seconds), "-J"], check=False,
                   timeout=seconds + 30)
    wall = time.monotonic() - t0
    machine = machine_busy_seconds() - m0
    after = {p_: cpu_seconds(p_) for p_ in before}
    d1, l1 = [relay_counters(m) for m in (a, b)], lab_relay_counters(lab)
    drops = udp_drops(hosts) - u0
    try:
        end = json.loads(p.stdout)["end"]
        bits_per_s = end["sum_received"]["bits_per_second"]
        carried = end["sum_received"]["bytes"]
        retransmits = end["sum_sent"].get("retransmits")
    except (ValueError, KeyError):
        return {"error": f"iperf3: {p.stdout[-300:]} {p.stderr[-300:]}"}
    gb = carried / 1e9

    def per_gb(pids):
        return sum(after[x] - before[x] for x in pids) / gb if gb else 0.0
    out = {"mbps": bits_per_s / 1e6, "daemon_s_per_gb": per_gb(daemons),
           "wg_s_per_gb": per_gb(wgs), "relay_s_per_gb": per_gb(relays),
           "relay_core": sum(after[x] - before[x] for x in relays) / wall if wall else 0.0,
           "frames_per_write": None, "lab_frames_per_write": None,
           "retransmits": retransmits, "udp_drops": drops,
           "machine_s_per_gb": machine / gb if gb else 0.0,
           "machine_busy": machine / (wall * os.cpu_count()) if wall else 0.0}
    if level in TCP_LEVELS:
        # Both daemons write: member 1 the iperf3 data, member 2 its acknowledgements.
        if all(x is not None for x in d0 + d1):
            out["frames_per_write"] = per_write(tuple(map(sum, zip(*d0))),
                                                tuple(map(sum, zip(*d1))))
        out["lab_frames_per_write"] = per_write(l0, l1)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--seconds", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=3,
                    help="every level this many times, interleaved; medians are shown")
    ap.add_argument("--levels", default="",
                    help="comma-separated relayed levels to measure (default: all); the direct "
                    "path is always measured first, as the reference")
    args = ap.parse_args()

    iperf = []
    with vlab.VornaLab(args.build, members=2, log=lambda m: None, start_members=False) as lab:
        for m in lab.members:
            plain = m.write_config

            def with_metrics(m=m, plain=plain):
                plain()
                with open(m.config, "a") as f:
                    f.write(f'metrics_listen: "{m.ip}:{METRICS_PORT}"\n')
            m.write_config = with_metrics
            m.start()
        lab._write_state()
        result = lab.wait_joined(90)
        if not all(r["joined"] for r in result.values()):
            sys.exit(f"members did not join: {result}")
        b = lab.members[1]
        iperf.append(b.host.popen(["iperf3", "-s"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL))
        try:
            time.sleep(0.5)
            wanted = {x.strip() for x in args.levels.split(",") if x.strip()}
            rounds = [one_round(lab, wanted, args.seconds) for _ in range(max(1, args.rounds))]
        finally:
            for p in iperf:
                p.terminate()
                p.wait(timeout=5)
    rows = combine(rounds)
    report(rows, args)


def one_round(lab, wanted, seconds):
    """Every level once. The machine drifts (caches, other work): the direct path is measured
    again at the end, and each relayed level is compared with the mean of both."""
    rows = [(name, level, measure(lab, level, seconds)) for name, level in LEVELS
            if level == "LEVEL_1_LAN_DIRECT" or not wanted or level in wanted]
    rows.append(("direct (LAN), again", "LEVEL_1_LAN_DIRECT",
                 measure(lab, "LEVEL_1_LAN_DIRECT", seconds)))
    ref = reference(rows)
    for _, level, r in rows:
        if "error" in r or ref is None:
            continue
        r["ratio"] = r["mbps"] / ref["mbps"] if ref["mbps"] else None
        without = r["machine_s_per_gb"] - r["daemon_s_per_gb"]
        if level != "LEVEL_1_LAN_DIRECT" and without > 0:
            r["ceiling"] = ref["machine_s_per_gb"] / without
    return rows


def median(values):
    v = sorted(values)
    if not v:
        return None
    mid = len(v) // 2
    return v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2


def combine(rounds):
    """Per level, the median of every figure over the rounds, and the ratio's range."""
    out = []
    for i, (name, level, first) in enumerate(rounds[0]):
        ok = [rnd[i][2] for rnd in rounds if "error" not in rnd[i][2]]
        if not ok:
            out.append((name, level, first))
            continue
        r = {}
        for key in ok[0]:
            vals = [x.get(key) for x in ok if x.get(key) is not None]
            r[key] = median(vals) if vals else None
        ratios = [x["ratio"] for x in ok if x.get("ratio") is not None]
        r["ratio_range"] = (min(ratios), max(ratios)) if ratios else None
        r["rounds"] = len(ok)
        out.append((name, level, r))
    return out


def reference(rows):
    """The direct path's figures the relayed levels are compared with: the mean of its
    measurements that worked (None when none did)."""
    ok = [r for _, level, r in rows if level == "LEVEL_1_LAN_DIRECT" and "error" not in r]
    if not ok:
        return None
    return {k: sum(r[k] for r in ok) / len(ok) for k in ("mbps", "machine_s_per_gb")}


def budget(rows):
    """Where the machine's CPU went per GB carried. When the cores are busy throughout, the
    throughput is the cores' seconds divided by this sum, so a relayed path can carry at most
    (direct's machine CPU per GB) / (its own minus our daemons') of the direct path even if our
    daemons cost nothing: the ceiling column."""
    print("| level | machine busy | machine CPU-s/GB | daemons | wireguard-go | lab relay servers "
          "| everything else (iperf3, kernel) | ceiling ratio with our daemons at zero CPU |")
    print("|---|---|---|---|---|---|---|---|")
    for name, level, r in rows:
        if "error" in r:
            continue
        rest = r["machine_s_per_gb"] - r["daemon_s_per_gb"] - r["wg_s_per_gb"] - r["relay_s_per_gb"]
        ceiling = r.get("ceiling")
        print(f"| {name} | {r['machine_busy']:.0%} | {r['machine_s_per_gb']:.1f} "
              f"| {r['daemon_s_per_gb']:.1f} | {r['wg_s_per_gb']:.1f} | {r['relay_s_per_gb']:.1f} "
              f"| {rest:.1f} | {fmt_opt(ceiling, '.2f') if ceiling is not None else ''} |")


def fmt_opt(v, spec=".1f"):
    return "n/a" if v is None else format(v, spec)


def report(rows, args):
    print(f"relay benchmark on the lab: 2 members, iperf3 TCP {args.seconds} s per level, "
          f"{args.rounds} rounds, medians (ratios against the mean of each round's two direct "
          "runs; their range in brackets), "
          f"build {args.build}")
    print("| level | throughput | ratio to direct | daemons CPU-s/GB | wireguard-go CPU-s/GB "
          "| daemons/wireguard-go | lab relay servers CPU-s/GB | lab relay servers core share "
          "| daemons' frames per write | lab relays' frames per write "
          "| TCP retransmits | UDP buffer drops |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    goals = []
    for name, level, r in rows:
        if "error" in r:
            print(f"| {name} | {r['error']} | | | | | | | | | | |")
            if level != "LEVEL_1_LAN_DIRECT":
                goals.append((name, "measured", False, r["error"]))
            continue
        ratio = r.get("ratio")
        span = r.get("ratio_range")
        shown = fmt_opt(ratio, ".2f")
        if span and r.get("rounds", 1) > 1:
            shown += f" ({span[0]:.2f}-{span[1]:.2f})"
        share = r["daemon_s_per_gb"] / r["wg_s_per_gb"] if r["wg_s_per_gb"] else None
        tcp = level in TCP_LEVELS
        print(f"| {name} | {r['mbps']:.1f} Mbit/s | {shown} "
              f"| {r['daemon_s_per_gb']:.1f} | {r['wg_s_per_gb']:.1f} | {fmt_opt(share, '.2f')} "
              f"| {r['relay_s_per_gb']:.1f} | {r['relay_core']:.2f} "
              f"| {fmt_opt(r['frames_per_write']) if tcp else ''} "
              f"| {fmt_opt(r['lab_frames_per_write']) if tcp else ''} "
              f"| {fmt_opt(r['retransmits'], '.0f')} | {r['udp_drops']:.0f} |")
        if level == "LEVEL_1_LAN_DIRECT":
            continue
        goals.append((name, f"relayed/direct >= {GOAL_RATIO}",
                      ratio is not None and ratio >= GOAL_RATIO, fmt_opt(ratio, ".2f")))
        goals.append((name, f"daemons/wireguard-go CPU per GB <= {GOAL_CPU_SHARE}",
                      share is not None and share <= GOAL_CPU_SHARE, fmt_opt(share, ".2f")))
        if tcp:
            fpw = r["frames_per_write"]
            goals.append((name, f"frames per write > {GOAL_FRAMES_PER_WRITE}",
                          fpw is not None and fpw > GOAL_FRAMES_PER_WRITE, fmt_opt(fpw)))
        # The lab's relay must cost well below what it measures, or it is the bottleneck.
        others = min(r["daemon_s_per_gb"], r["wg_s_per_gb"])
        goals.append((name, "lab relay servers CPU per GB below half the daemons' and "
                      "wireguard-go's", r["relay_s_per_gb"] < 0.5 * others,
                      f"{r['relay_s_per_gb']:.1f} vs {others:.1f}"))
    print()
    budget(rows)
    print()
    print("| level | goal | value | met |")
    print("|---|---|---|---|")
    for name, goal, met, value in goals:
        print(f"| {name} | {goal} | {value} | {'met' if met else 'not met'} |")


if __name__ == "__main__":
    main()

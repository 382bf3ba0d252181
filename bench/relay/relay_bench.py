#!/usr/bin/python3
"""What each path level carries on the lab, side by side in one run (root only; nothing asserted).

Brings up testbed/lab with two members and, for each level in turn (direct on the LAN, the UDP
relay, the plain TCP relay, the guaranteed line over TLS), runs iperf3 (TCP) from member 1 to
member 2 through the overlay and prints:
  - the throughput and its ratio to the direct path,
  - the CPU seconds per GB carried of our two daemons, of the two wireguard-go processes and of
    the lab's relay servers (these must not be the bottleneck),
  - on the TCP relays, relay frames per write of member 1 (overlay packets member 1 sent, read
    from vorna0's counters, over the relay writes its daemon reports on /metrics), when the
    daemon exports the relay write counter.

    bench/relay/relay_bench.py --build build/release [--seconds 8]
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


def tx_packets(member):
    p = member.host.run(["cat", "/sys/class/net/vorna0/statistics/tx_packets"], check=False,
                        timeout=5)
    try:
        return int(p.stdout.strip())
    except ValueError:
        return 0


def relay_writes(member):
    """The daemon's relay write counter from /metrics, or None when it exports none."""
    p = member.host.run(["curl", "-sS", "--max-time", "3",
                         f"http://127.0.0.1:{METRICS_PORT}/metrics"], check=False, timeout=10)
    m = re.search(r"^vorna_relay_writes_total(?:\{[^}]*\})? (\S+)$", p.stdout, re.M)
    if not m:
        return None
    return sum(float(x) for x in re.findall(r"^vorna_relay_writes_total(?:\{[^}]*\})? (\S+)$",
                                            p.stdout, re.M))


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
    tx0, w0 = tx_packets(a), relay_writes(a)
    p = a.host.run(["iperf3", "-c", b.assigned_ip(), "-t", str(seconds), "-J"], check=False,
                   timeout=seconds + 30)
    tx1, w1 = tx_packets(a), relay_writes(a)
    after = {p_: cpu_seconds(p_) for p_ in before}
    try:
        end = json.loads(p.stdout)["end"]
        bits_per_s = end["sum_received"]["bits_per_second"]
        carried = end["sum_received"]["bytes"]
    except (ValueError, KeyError):
        return {"error": f"iperf3: {p.stdout[-300:]} {p.stderr[-300:]}"}
    gb = carried / 1e9

    def per_gb(pids):
        return sum(after[x] - before[x] for x in pids) / gb if gb else 0.0
    out = {"mbps": bits_per_s / 1e6, "daemon_s_per_gb": per_gb(daemons),
           "wg_s_per_gb": per_gb(wgs), "relay_s_per_gb": per_gb(relays), "frames_per_write": None}
    if level in ("LEVEL_4_DERP_PLAIN", "LEVEL_4_DERP_FALLBACK") and w0 is not None and w1 > w0:
        out["frames_per_write"] = (tx1 - tx0) / (w1 - w0)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--seconds", type=int, default=8)
    args = ap.parse_args()

    iperf = []
    with vlab.VornaLab(args.build, members=2, log=lambda m: None) as lab:
        result = lab.wait_joined(90)
        if not all(r["joined"] for r in result.values()):
            sys.exit(f"members did not join: {result}")
        b = lab.members[1]
        iperf.append(b.host.popen(["iperf3", "-s"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL))
        try:
            time.sleep(0.5)
            rows = [(name, measure(lab, level, args.seconds)) for name, level in LEVELS]
        finally:
            for p in iperf:
                p.terminate()
                p.wait(timeout=5)

    direct = rows[0][1].get("mbps") or 0.0
    print(f"relay benchmark on the lab: 2 members, iperf3 TCP {args.seconds} s per level, "
          f"build {args.build}")
    print("| level | throughput | ratio to direct | daemons CPU-s/GB | wireguard-go CPU-s/GB "
          "| daemon/wireguard-go | relay servers CPU-s/GB | frames per write |")
    print("|---|---|---|---|---|---|---|---|")
    for name, r in rows:
        if "error" in r:
            print(f"| {name} | {r['error']} | | | | | | |")
            continue
        ratio = r["mbps"] / direct if direct else 0.0
        share = r["daemon_s_per_gb"] / r["wg_s_per_gb"] if r["wg_s_per_gb"] else 0.0
        fpw = f"{r['frames_per_write']:.1f}" if r["frames_per_write"] else "n/a"
        print(f"| {name} | {r['mbps']:.1f} Mbit/s | {ratio:.2f} | {r['daemon_s_per_gb']:.1f} "
              f"| {r['wg_s_per_gb']:.1f} | {share:.2f} | {r['relay_s_per_gb']:.1f} | {fpw} |")


if __name__ == "__main__":
    main()

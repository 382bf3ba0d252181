#!/usr/bin/python3
"""A member with thousands of members whose endpoints never answer (root only; nothing is
asserted).

Brings up testbed/lab with one member, pushes it diffs adding N online members (10,000 by
default) at addresses of the lab segment that nobody holds, and reports: the time until all are on
the device, the time `wg show vorna0 peers` takes afterwards, and the steady CPU of the daemon and
of its wireguard-go (share of one core over the sampling window), plus the daemon's resident
memory before and after.

    bench/silentpeers/silent_bench.py --build build/rel [--peers 10000] [--window 60]
"""

import argparse
import base64
import os
import secrets
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import lab as vlab  # noqa: E402
from test_join import peer, push  # noqa: E402

LIMIT_S = 300  # every wait below is bounded by this


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def thread_ticks(pid):
    """Thread id -> (name, utime + stime) of every thread of `pid`."""
    out = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/stat") as f:
                st = f.read()
        except OSError:
            continue
        fields = st.rsplit(")", 1)[1].split()
        out[t] = (st[st.index("(") + 1:st.rindex(")")], int(fields[11]) + int(fields[12]))
    return out


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children_named(pid, name):
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                st = f.read()
        except OSError:
            continue
        comm = st[st.index("(") + 1:st.rindex(")")]
        ppid = int(st.rsplit(")", 1)[1].split()[1])
        if ppid == pid and comm == name:
            out.append(int(d))
    return out


def device_peers(member):
    t = time.time()
    try:
        p = member.host.run(["wg", "show", "vorna0", "peers"], check=False, timeout=30)
    except Exception:
        return None, time.time() - t
    return (set(p.stdout.split()) if p.returncode == 0 else None), time.time() - t


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "rel"))
    ap.add_argument("--peers", type=int, default=10000)
    ap.add_argument("--window", type=float, default=60.0)
    args = ap.parse_args()
    hz = os.sysconf("SC_CLK_TCK")

    with vlab.VornaLab(args.build, members=1, log=lambda m: None) as lab:
        result = lab.wait_joined(90)
        if not all(r["joined"] for r in result.values()):
            print("member did not join:", result)
            return 1
        m = lab.members[0]
        daemon = m.proc.pid
        wgs = children_named(daemon, "wireguard-go")
        rss_before = rss_kib(daemon)
        push(lab, m, {"version": 1, "event": "snap", "seq": 7000, "peers": [],
                      "derp_fingerprint": "", "qos_fingerprint": ""})
        keys = [base64.b64encode(secrets.token_bytes(32)).decode() for _ in range(args.peers)]
        silent = [peer(k, f"10.{10 + i // 62500}.{i // 250 % 250}.{1 + i % 250}",
                       f"{vlab.LAN_PREFIX}.{100 + i % 100}:{20000 + i // 100}")
                  for i, k in enumerate(keys)]
        t0 = time.time()
        # The control API takes bodies of a bounded size: the members come in diffs of 2000.
        for n, at in enumerate(range(0, len(silent), 2000)):
            push(lab, m, {"version": 1, "event": "diff", "seq": 7001 + n, "base": 7000 + n,
                          "add": silent[at:at + 2000]})
        want = set(keys)
        welded = None
        while time.time() < t0 + LIMIT_S:
            on, _ = device_peers(m)
            if on is not None and want <= on:
                welded = time.time() - t0
                break
            time.sleep(1)
        print(f"{args.peers} silent members: all on the device after "
              + (f"{welded:.1f} s" if welded is not None else f"more than {LIMIT_S} s"))
        time.sleep(10)  # past the weld and the first greetings
        reads = [device_peers(m)[1] for _ in range(3)]
        print("wg show vorna0 peers: " + ", ".join(f"{r:.2f} s" for r in reads))
        c0 = {p: cpu_ticks(p) for p in [daemon] + wgs}
        threads0 = thread_ticks(daemon)
        t1 = time.time()
        time.sleep(args.window)
        dt = time.time() - t1
        threads1 = thread_ticks(daemon)
        busy = sorted(((threads1[t][1] - threads0[t][1], threads1[t][0]) for t in threads1
                       if t in threads0), reverse=True)[:3]
        print("daemon threads that used most: " + ", ".join(
            f"{name} {ticks / hz / dt * 100:.1f} %" for ticks, name in busy))
        for p in [daemon] + wgs:
            share = (cpu_ticks(p) - c0[p]) / hz / dt * 100
            what = "daemon" if p == daemon else "wireguard-go"
            print(f"steady CPU of the {what}: {share:.1f} % of a core over {dt:.0f} s")
        print(f"daemon RSS: {rss_before / 1024:.1f} MiB before, {rss_kib(daemon) / 1024:.1f} MiB "
              f"with {args.peers} peers")
    return 0


if __name__ == "__main__":
    sys.exit(main())

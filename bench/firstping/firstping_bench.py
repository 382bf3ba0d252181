#!/usr/bin/python3
"""Start to first overlay ping, over many starts of one member (root only; nothing is asserted).

Brings up testbed/lab with N members (3 by default), then stops and starts member-1 alone, again
and again, while the others keep running. Per start it measures, from the process start (its
start time in /proc), the first answered ping of the overlay gateway and of every other member
(echoes every 5 ms, so a request lost while the tunnel comes up costs 5 ms), and prints the
slowest over all starts. A first handshake that WireGuard has to retry shows as 5 s or more.

    bench/firstping/firstping_bench.py --build build/rel [--starts 20] [--members 3]
                                        [--keep-logs DIR]
"""

import argparse
import os
import shutil
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))
sys.path.insert(0, os.path.join(ROOT, "bench", "join"))

import lab as vlab  # noqa: E402
from join_bench import overlay_address, process_start  # noqa: E402

LIMIT_S = 60  # every wait below is bounded by this
GOAL_S = 0.5


def answered_at(member, ip):
    """Epoch time of the first echo of `ip` answered through vorna0 within 2 s, or None. Echoes
    go out every 5 ms. Bound to the overlay interface: before it exists the lab's LAN would carry
    the echo to the server, which holds the gateway's address too."""
    p = member.host.run(["ping", "-n", "-D", "-I", "vorna0", "-i", "0.005", "-c", "1", "-w", "2",
                         ip], check=False, timeout=10)
    for line in p.stdout.splitlines():
        if line.startswith("[") and " bytes from " in line:
            try:
                return float(line[1:line.index("]")])
            except ValueError:
                return None
    return None


def trace(lab, label):
    """What every member's WireGuard holds right now, for a start that is slow."""
    print(f"--- {label}", flush=True)
    for o in lab.members:
        p = o.host.run(["wg", "show", "vorna0", "dump"], check=False, timeout=10)
        print(f"{o.name} ({o.ip}): " + p.stdout.replace("\n", "\n    "), flush=True)


def first_answer(member, ip_of, out, key):
    """out[key] = epoch time of member's first answered echo of ip_of() (bounded)."""
    deadline = time.time() + LIMIT_S
    while time.time() < deadline:
        ip = ip_of()
        if not ip:
            time.sleep(0.005)
            continue
        at = answered_at(member, ip)
        if at is not None:
            out[key] = at
            return


def one_start(lab, m, others):
    m.terminate()
    m.finish(time.time() + 20)
    # The others' addresses are read before the start: the member's own runtime.json is what
    # tells that it is connected, and it is left from the last run until the new one rewrites it.
    addrs = {o.name: overlay_address(o) for o in others}
    m.start()
    start = process_start(m.proc.pid)
    got = {}
    threads = [threading.Thread(target=first_answer,
                                args=(m, lambda: vlab.GATEWAY_IP, got, "gateway"), daemon=True)]
    threads += [threading.Thread(target=first_answer,
                                 args=(m, lambda a=addrs[o.name]: a, got, o.name), daemon=True)
                for o in others]
    for t in threads:
        t.start()
    if lab.trace:
        time.sleep(1.5)
        if len(got) < len(threads):
            trace(lab, f"no answer yet from {sorted(set(['gateway'] + [o.name for o in others]) - set(got))}")
    for t in threads:
        t.join(timeout=LIMIT_S + 10)
    return {k: (got[k] - start if k in got else None)
            for k in ["gateway"] + [o.name for o in others]}


def fmt(d):
    return "none" if d is None else f"{d * 1000:.0f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "rel"))
    ap.add_argument("--members", type=int, default=3)
    ap.add_argument("--starts", type=int, default=20)
    ap.add_argument("--trace", action="store_true",
                    help="print every member's `wg show vorna0 dump` when a start is slow")
    ap.add_argument("--keep-logs", metavar="DIR",
                    help="copy the members' logs to DIR before the lab goes down")
    args = ap.parse_args()

    runs = []
    with vlab.VornaLab(args.build, members=args.members, log=lambda m: None) as lab:
        result = lab.wait_joined(90)
        if not all(r["joined"] for r in result.values()):
            print("members did not join:", result)
            return 1
        lab.trace = args.trace
        m, others = lab.members[0], lab.members[1:]
        for i in range(args.starts):
            r = one_start(lab, m, others)
            runs.append(r)
            print(f"start {i + 1:2d}: " + " | ".join(f"{k} {fmt(v)}" for k, v in r.items()),
                  flush=True)
        if args.keep_logs:
            for o in lab.members:
                shutil.copytree(o.dir, os.path.join(args.keep_logs, o.name), dirs_exist_ok=True,
                                ignore=shutil.ignore_patterns("*.key", "*.sock", "client.yaml"))

    print(f"first overlay ping over {len(runs)} starts of member-1 ({args.members} members):")
    for k in runs[0]:
        ds = [r[k] for r in runs]
        ok = [d for d in ds if d is not None]
        missing = len(ds) - len(ok)
        if not ok:
            print(f"  {k}: no answer")
            continue
        print(f"  {k}: slowest {fmt(max(ok))}, median {fmt(statistics.median(ok))}"
              + (f", {missing} without answer within {LIMIT_S} s" if missing else ""))
    worst = [max(d for d in r.values() if d is not None) for r in runs
             if any(d is not None for d in r.values())]
    slowest = max(worst) if worst else None
    print(f"  slowest first ping of any target: {fmt(slowest)}; goal <= {GOAL_S * 1000:.0f} ms: "
          f"{'met' if slowest is not None and slowest <= GOAL_S and len(worst) == len(runs) else 'not met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

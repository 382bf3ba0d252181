#!/usr/bin/python3
"""How quiet an idle daemon is on the lab (root only; nothing asserted).

Brings up testbed/lab with N members, waits until all have joined and settled, then watches
member 1's daemon (wireguard-go not counted) for a window with no traffic and prints its RSS, its
thread count and its wake-ups per second (voluntary plus involuntary context switches over all
threads), with the threads that woke most, so what wakes the daemon can be found. Memory is split
as /proc/<pid>/smaps sees it at the end of the window: RSS and PSS per mapped file (and anonymous
memory), so what is resident can be found too.

    bench/idle/idle_bench.py --build build/release [--members 3] [--seconds 60]
"""

import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import lab as vlab  # noqa: E402


def status_fields(path):
    out = {}
    try:
        with open(path) as f:
            for line in f:
                k, _, v = line.partition(":")
                out[k] = v.strip()
    except OSError:
        pass
    return out


def threads(pid):
    """tid -> (name, context switches) of every thread of pid."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        st = status_fields(f"/proc/{pid}/task/{tid}/status")
        try:
            n = int(st["voluntary_ctxt_switches"]) + int(st["nonvoluntary_ctxt_switches"])
        except (KeyError, ValueError):
            continue
        out[tid] = (st.get("Name", "?"), n)
    return out


def smaps(pid):
    """name -> [rss kB, pss kB] per mapped file ("[anon]" for every anonymous mapping)."""
    out = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if not head:
                    continue
                if not head[0].endswith(":") or "-" in head[0]:
                    # A mapping's first line: range, perms, offset, dev, inode[, path].
                    path = head[5] if len(head) > 5 else ""
                    name = path if path.startswith("/") else "[anon]" if path in ("", "[heap]")\
                        or path.startswith("[stack") else path
                    out.setdefault(name, [0, 0])
                elif head[0] == "Rss:" and name:
                    out[name][0] += int(head[1])
                elif head[0] == "Pss:" and name:
                    out[name][1] += int(head[1])
    except OSError:
        pass
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--members", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--settle", type=int, default=10)
    args = ap.parse_args()

    with vlab.VornaLab(args.build, members=args.members, log=lambda m: None) as lab:
        result = lab.wait_joined(90)
        if not all(r["joined"] for r in result.values()):
            sys.exit(f"members did not join: {result}")
        time.sleep(args.settle)
        pid = lab.members[0].proc.pid
        t0, before = time.time(), threads(pid)
        time.sleep(args.seconds)
        t1, after = time.time(), threads(pid)
        st = status_fields(f"/proc/{pid}/status")
        maps = smaps(pid)
        roll = status_fields(f"/proc/{pid}/smaps_rollup")

    span = t1 - t0
    woke = {tid: after[tid][1] - before.get(tid, (None, 0))[1] for tid in after}
    total = sum(woke.values())
    print(f"idle daemon on the lab: {args.members} members joined, no traffic, {span:.0f} s, "
          f"build {args.build}")
    print(f"RSS {st.get('VmRSS', '?')} (peak {st.get('VmHWM', '?')}), threads {len(after)}, "
          f"wake-ups {total / span:.2f}/s")
    print(f"PSS {roll.get('Pss', '?')}, anonymous {roll.get('Anonymous', '?')}, "
          f"file-backed RSS {st.get('RssFile', '?')}")
    print("| mapping | RSS kB | PSS kB |")
    print("|---|---|---|")
    for name, (rss, pss) in sorted(maps.items(), key=lambda kv: -kv[1][0]):
        if rss >= 64:
            print(f"| {os.path.basename(name)} | {rss} | {pss} |")
    print("| thread | wake-ups/s |")
    print("|---|---|")
    for tid, n in sorted(woke.items(), key=lambda kv: -kv[1])[:12]:
        print(f"| {after[tid][0]} ({tid}) | {n / span:.2f} |")


if __name__ == "__main__":
    main()

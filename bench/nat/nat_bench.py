#!/usr/bin/python3
"""The NAT grid: every pair of NAT kinds joined on the lab, one pair at a time (root only; nothing
is asserted, tests/e2e/test_nat.py checks a short form).

One NAT lab (testbed/lab/natlab.py) holds two members of every kind, each behind its own router,
and two members on one LAN. For every pair of kinds (and the same-LAN pair) both members start
together; the row records the NAT type each reported, the level the control server's pair policy
chose each way, whether pings flow, the seconds from the start to the first ping, and the
WireGuard endpoints each side really uses (`wg show vorna0 endpoints`: 127.0.0.1 = relay proxy).
The members leave before the next pair starts, and the routers forget their flows.

    bench/nat/nat_bench.py --build build/asan [--kinds public,symmetric,...] [--out grid.md]
"""

import argparse
import itertools
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testbed", "lab"))

import natlab  # noqa: E402

SITE_KINDS = ("public", "full_cone", "restricted_cone", "port_restricted_cone", "symmetric",
              "cgnat")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "asan"))
    ap.add_argument("--kinds", default=",".join(SITE_KINDS),
                    help="comma-separated NAT kinds to pair (default: all)")
    ap.add_argument("--out", default="", help="also write the Markdown table to this file")
    args = ap.parse_args(argv)
    kinds = [k for k in args.kinds.split(",") if k]
    for k in kinds:
        if k not in SITE_KINDS:
            ap.error(f"unknown kind {k} (one of {', '.join(SITE_KINDS)})")
    plan = []
    for k in kinds:
        # Two members per kind, each at its own site, so a kind can meet itself.
        plan += [(k, f"{k}-1"), (k, f"{k}-2")]
    plan += [("same_lan", "flat"), ("same_lan", "flat")]
    rows = []
    with natlab.NatLab(args.build, plan) as lab:
        first = {k: lab.members[2 * i] for i, k in enumerate(kinds)}
        second = {k: lab.members[2 * i + 1] for i, k in enumerate(kinds)}
        pairs = [(first[a], second[b] if a == b else first[b])
                 for a, b in itertools.combinations_with_replacement(kinds, 2)]
        pairs.append((lab.members[-2], lab.members[-1]))
        for a, b in pairs:
            t0 = time.time()
            r = natlab.measure_pair(lab, a, b)
            natlab.stop(lab, a, b)
            rows.append(r)
            print(natlab.table([r]).splitlines()[-1], f"({time.time() - t0:.0f} s)", flush=True)
    text = natlab.table(rows)
    print()
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The long forms of the lab's network conditions (tests/e2e/test_conditions.py): a member frozen
for 2 minutes, 5 minutes on each relay level over 5 % loss and 150 ms delay, the MTU black-hole
downloads and the eaten direct path. Prints the "[conditions]" figures. Root only.

    bench/conditions/conditions_bench.py --build build/asan [--freeze 120] [--loss 300] [-k NAME]
"""

import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--freeze", type=int, default=120, help="seconds member 3 stays frozen")
    ap.add_argument("--loss", type=int, default=300, help="seconds per relay level under loss")
    ap.add_argument("-k", default="", help="only the tests matching this pytest expression")
    a = ap.parse_args()
    env = dict(os.environ, VORNA_BUILD=os.path.abspath(a.build),
               VORNA_COND_FREEZE_S=str(a.freeze), VORNA_COND_LOSS_S=str(a.loss))
    argv = ["/usr/bin/python3", "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider",
            os.path.join(ROOT, "tests", "e2e", "test_conditions.py")]
    if a.k:
        argv += ["-k", a.k]
    return subprocess.run(argv, env=env, cwd=ROOT).returncode


if __name__ == "__main__":
    sys.exit(main())

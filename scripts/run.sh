#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the daemon in a lab network (root): the
# lab control server, coturn, a centre WireGuard peer and three members, each running
# vorna-client-linux in its own namespace. Prints how to reach each member's status and web page,
# also from this host (http://127.0.0.1:17891/ for member 1, through a forwarder); Ctrl-C takes
# it all down. Extra arguments go to `testbed/lab/lab.py up` (e.g. --members 5).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
BUILD=${VORNA_RUN_BUILD:-build/run}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vorna-ccache}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
# Only what the lab runs: the daemon and the lab programs, optimised, without the tests.
bash scripts/build.sh "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF
# Each member's page is reachable from this host too: member i on http://127.0.0.1:1789i/ (a
# forwarder into the member's namespace, started beside the lab; it ends with the lab, whose
# process keeps this shell's pid through exec).
/usr/bin/python3 scripts/lab_forward.py --parent $$ "$@" &
echo "[lab] pages from this host: http://127.0.0.1:17891/ for member-1, :17892 for member-2, ..."
exec /usr/bin/python3 testbed/lab/lab.py up --members 3 --build "$BUILD" --wait-joined 60 --stay "$@"

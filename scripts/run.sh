#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the daemon in a lab network (root): the
# lab control server, coturn, a centre WireGuard peer and three members, each running
# vorna-client-linux in its own namespace. Prints how to reach each member's status and web page;
# Ctrl-C takes it all down. Extra arguments go to `testbed/lab/lab.py up` (e.g. --members 5).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
BUILD=${VORNA_RUN_BUILD:-build/run}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vorna-ccache}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
# Only what the lab runs: the daemon and the lab programs, optimised, without the tests.
bash scripts/build.sh "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF
exec /usr/bin/python3 testbed/lab/lab.py up --members 3 --build "$BUILD" --wait-joined 60 --stay "$@"

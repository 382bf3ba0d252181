#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the daemon in the foreground with its
# configuration under the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
BUILD=${VORNA_RUN_BUILD:-build/run}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vorna-ccache}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
bash scripts/build.sh "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cfg="$PWD/$BUILD/run-config"
mkdir -p "$cfg"
export VORNA_CONFIG="$cfg/client.yaml" VORNA_CONFIG_DIR="$cfg"
exec "$BUILD/cmd/vorna-client-linux/vorna-client-linux" run "$@"

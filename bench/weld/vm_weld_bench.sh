#!/bin/sh
# The weld of a large member list on kernel WireGuard beside wireguard-go, in one lab VM (Debian's
# kernel under qemu, testbed/vm/vm.py): both parts run in the same guest one after the other, so
# their ratio is the figure to read; emulation makes the absolute times meaningless.
#
#   bench/weld/vm_weld_bench.sh [build dir, default build/release] [runs, default 5] [members, default 1000]
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build/release}
runs=${2:-5}
members=${3:-1000}
bench="$(cd "$build" && pwd)/bench/weld/weld_bench"
[ -x "$bench" ] || { echo "$bench is not built" >&2; exit 1; }
# The guest's minimal init has no /dev/net/tun until the module is loaded, and wireguard-go asks
# to be told that it is wanted beside the kernel's WireGuard.
exec /usr/bin/python3 testbed/vm/vm.py run --timeout 1500 -- \
  "modprobe tun && WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 $bench $runs $members wggo,kernel"

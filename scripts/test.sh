#!/usr/bin/env bash
# Installs what is missing, builds once with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# every test: the unit tests and fuzz replays through CTest, then the end-to-end tests (root) on
# lab networks. With VORNA_PHASE_LOG set, each phase appends "<name> <seconds> <status>" to it.
set -euo pipefail
cd "$(dirname "$0")/.."

phase() {
  local name=$1 start rc
  shift
  start=$(date +%s)
  set +e
  "$@"
  rc=$?
  set -e
  if [ -n "${VORNA_PHASE_LOG:-}" ]; then
    echo "$name $(($(date +%s) - start)) $rc" >>"$VORNA_PHASE_LOG"
  fi
  return "$rc"
}

phase bootstrap bash scripts/bootstrap.sh

BUILD=${VORNA_TEST_BUILD:-build/asan}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vorna-ccache}
# Relative paths in the cache keys, so a fresh clone in another folder reuses earlier objects.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
phase build bash scripts/build.sh "$BUILD" -DVORNA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1

phase ctest ctest --test-dir "$BUILD" -j "$(nproc)" --output-on-failure --timeout 600

run_e2e() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "end-to-end tests need root; skipped" >&2
    return 0
  fi
  local rc=0
  VORNA_BUILD="$PWD/$BUILD" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e || rc=$?
  # 5: nothing collected (every test skipped for want of a facility) is not a failure.
  if [ "$rc" -eq 5 ]; then rc=0; fi
  return "$rc"
}
if ls tests/e2e/test_*.py >/dev/null 2>&1; then
  phase e2e run_e2e
fi

# The lab VM's suites: the kernel back-end on a real kernel WireGuard and the service under
# systemd as PID 1 (tests/vm). With VORNA_VM_REPORT set, each guest appends its figures to it.
run_vm() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "VM tests need root; skipped" >&2
    return 0
  fi
  VORNA_BUILD="$PWD/$BUILD" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/vm
}
if [ "${VORNA_SKIP_VM:-0}" != 1 ]; then
  phase vm run_vm
fi

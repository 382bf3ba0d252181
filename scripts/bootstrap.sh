#!/usr/bin/env bash
# Installs every build, test and lab dependency on a Debian 12 machine. Safe to run again: it only
# calls apt-get when something is missing.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build ccache mold pkg-config git
  clang libclang-rt-14-dev
  libboost1.81-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libyaml-cpp-dev
  libssl-dev
  libmnl-dev
  libqrencode-dev libpng-dev
  libzip-dev
  libfmt-dev
  libpcre2-dev
  libgtest-dev libgmock-dev googletest
  wireguard-go wireguard-tools
  iproute2 iptables iputils-ping
  coturn
  iperf3
  python3 python3-pytest python3-websockets python3-yaml
  procps psmisc ca-certificates openssl curl
  strace
  nodejs chromium
  # The page's own texts in pictures and page tests (a small CJK font; no boxes for Chinese).
  fonts-wqy-microhei
  # The Debian package: scripts/package.sh and its test (dpkg-shlibdeps, lintian).
  dpkg-dev fakeroot lintian
  # The lab VM (testbed/vm): Debian's kernel with wireguard.ko booted under software emulation,
  # busybox for its first stage.
  qemu-system-x86 linux-image-amd64 busybox-static cpio
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Debian's npm is a package of its own; node builds that bring their own npm conflict with it.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # coturn's package enables a system service on install; the lab starts its own instances.
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now coturn >/dev/null 2>&1 || true
  fi
fi

# The web page's open web libraries (embedded by the build) and the browser driver of the page's
# end-to-end test come from npm, pinned by each folder's package-lock.json. Installed again only
# when missing or older than the lock file.
for dir in daemon/web/frontend tests/e2e/webui; do
  d="$(dirname "$0")/../$dir"
  if [ ! -d "$d/node_modules" ] || [ "$d/package-lock.json" -nt "$d/node_modules/.package-lock.json" ]; then
    (cd "$d" && npm ci --no-audit --no-fund)
  fi
done

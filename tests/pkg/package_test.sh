#!/usr/bin/env bash
# package_test BUILD_DIR: packages BUILD_DIR's program with scripts/package.sh, checks the
# package (name, dependencies, no configuration or token, lintian without errors), installs it
# into a scratch root with `dpkg --root` (maintainer scripts run for that root only), runs
# `vorna-client-linux help` from there, and purges it again.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DEB="$(bash "$ROOT/scripts/package.sh" --from "$BUILD" --out "$WORK/out" --fast | tail -n1)"
VERSION="$(sed -n 's/^project(vorna-client-linux VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
[ "$(basename "$DEB")" = "vorna-client-linux_${VERSION}_$(dpkg --print-architecture).deb" ] \
  || fail "package name $(basename "$DEB")"

field() { dpkg-deb -f "$DEB" "$1"; }
depends="$(field Depends)"
for d in iproute2 iptables wireguard-tools libc6 libcurl4; do
  [[ ", $depends," == *", $d"[\ ,]* ]] || fail "Depends lacks $d: $depends"
done
[ "$(field Recommends)" = "wireguard-go" ] || fail "Recommends: $(field Recommends)"

# Nothing but the program and its documents: no configuration, so no token can ship.
files="$(dpkg-deb -c "$DEB" | awk '{print $6}' | grep -v '/$')"
echo "$files"
[ "$(echo "$files" | grep -vc -e '^./usr/sbin/vorna-client-linux$' -e '^./usr/share/doc/vorna-client-linux/' \
  -e '^./usr/share/man/man8/vorna-client-linux.8.gz$' \
  -e '^./usr/share/bash-completion/completions/vorna-client-linux$')" = 0 ] \
  || fail "unexpected files in the package"
echo "$files" | grep -qx './usr/share/bash-completion/completions/vorna-client-linux' \
  || fail "the bash completion is missing"
dpkg-deb -c "$DEB" | awk '{print $2}' | sort -u | grep -qvx 'root/root' && fail "files not owned by root"

if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error --suppress-tags unstripped-binary-or-object "$DEB" > "$WORK/lintian.txt" \
    || { cat "$WORK/lintian.txt"; fail "lintian reported errors"; }
  cat "$WORK/lintian.txt"
  grep -q '^E:' "$WORK/lintian.txt" && fail "lintian errors"
else
  fail "lintian is not installed (scripts/bootstrap.sh)"
fi

# A scratch root with an empty dpkg database; the maintainer scripts run outside a chroot with
# DPKG_ROOT set, and must touch nothing but that root.
R="$WORK/root"
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/etc/systemd/system"
touch "$R/var/lib/dpkg/status" "$R/var/lib/dpkg/available"
# What a purge must remove: the unit the daemon would have written for itself.
mkdir -p "$R/etc/vorna"
echo "network_token: stays-local" > "$R/etc/vorna/client.yaml"
opts=(--root="$R" --force-script-chrootless --force-depends --force-not-root --log=/dev/null)
dpkg "${opts[@]}" -i "$DEB" || fail "dpkg --root -i"
[ "$(dpkg-query --root="$R" -W -f='${Status}' vorna-client-linux)" = "install ok installed" ] \
  || fail "not installed in the scratch root"

set +e
"$R/usr/sbin/vorna-client-linux" help > "$WORK/help.out" 2> "$WORK/help.err"
rc=$?
set -e
[ "$rc" = 0 ] || fail "help exited with $rc"
grep -q "^沃纳 Linux 客户端 ${VERSION}\$" "$WORK/help.err" || { cat "$WORK/help.err"; fail "usage text"; }

# What the program writes for itself: its unit and drop-in, its serial number and update backup
# beside the executable, and (for a root command run before /etc/vorna existed) its configuration,
# keys and logs in the program's folder, and its control socket folder.
ours=(etc/systemd/system/vorna-client.service etc/systemd/system/vorna-client.service.d/stop.conf
  usr/sbin/.vorna_sn usr/sbin/vorna-client-linux.old usr/sbin/vorna-client-linux.new
  usr/sbin/.vorna_pending_reconnect usr/sbin/.vorna_applied_update usr/sbin/client.yaml
  usr/sbin/vorna-data/private.key usr/sbin/vorna-data/log/linux.log run/vorna/vorna.sock
  usr/sbin/client.yaml.Ab12Cd usr/sbin/.vorna_sn.Xy34Zz)
for f in "${ours[@]}"; do
  mkdir -p "$(dirname "$R/$f")"
  echo x > "$R/$f"
done
# Not ours: another program's files beside ours stay.
echo keep > "$R/usr/sbin/other-tool"
dpkg "${opts[@]}" -r vorna-client-linux || fail "dpkg --root -r"
# A removed package leaves no program behind, not even the update's backup copy.
for gone in usr/sbin/vorna-client-linux usr/sbin/vorna-client-linux.old usr/sbin/vorna-client-linux.new; do
  [ ! -e "$R/$gone" ] || fail "$gone left after remove"
done
[ -e "$R/etc/vorna/client.yaml" ] || fail "remove took the configuration"
dpkg "${opts[@]}" -P vorna-client-linux || fail "dpkg --root -P"
for gone in etc/vorna usr/sbin/vorna-data run/vorna etc/systemd/system/vorna-client.service.d "${ours[@]}"; do
  [ ! -e "$R/$gone" ] || fail "$gone left after purge"
done
[ "$(cat "$R/usr/sbin/other-tool")" = keep ] || fail "purge removed another program's file"
echo "package: $(stat -c %s "$DEB") bytes, Installed-Size $(field Installed-Size) KiB"
echo "PASS"

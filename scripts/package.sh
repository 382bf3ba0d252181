#!/usr/bin/env bash
# Builds the Debian package vorna-client-linux_<version>_<arch>.deb with dpkg-deb.
#
#   scripts/package.sh                 Release build in build/pkg, package in dist/
#   scripts/package.sh --from DIR      package the program of an existing build tree instead
#   scripts/package.sh --out DIR       where the .deb goes (default dist/)
#   scripts/package.sh --fast          quick gzip compression in place of xz (tests)
#
# The package holds the program in /usr/sbin and its documents; no configuration (a network
# token never ships). The daemon writes its own systemd unit on first run as root. Prints the
# path of the .deb on its last line.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

FROM=""
OUT="$ROOT/dist"
COMPRESS=(-Zxz)
while [ $# -gt 0 ]; do
  case "$1" in
    --from) FROM="$2"; shift 2 ;;
    --out) OUT="$2"; shift 2 ;;
    --fast) COMPRESS=(-Zgzip -z1); shift ;;
    *) echo "usage: $0 [--from BUILD_DIR] [--out DIR] [--fast]" >&2; exit 2 ;;
  esac
done

for tool in dpkg-deb dpkg-shlibdeps fakeroot gzip; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing (scripts/bootstrap.sh)" >&2; exit 1; }
done

if [ -z "$FROM" ]; then
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vorna-ccache}
  export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
  FROM="$ROOT/build/pkg"
  cmake -S "$ROOT" -B "$FROM" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build "$FROM" --target vorna-client-linux
fi
FROM="$(cd "$FROM" && pwd)"

# The package carries the version the program was built with (VORNA_VERSION of its build tree).
VERSION="$(sed -n 's/^VORNA_VERSION:[A-Z]*=\([0-9A-Za-z.+~-]*\)$/\1/p' "$FROM/CMakeCache.txt" 2>/dev/null)"
[ -n "$VERSION" ] || VERSION="$(sed -n 's/^project(vorna-client-linux VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
ARCH="$(dpkg --print-architecture)"
[ -n "$VERSION" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
STAGE="$WORK/stage"
mkdir -p "$STAGE/DEBIAN" "$OUT"

DESTDIR="$STAGE" cmake --install "$FROM" --prefix /usr --strip >/dev/null
[ -x "$STAGE/usr/sbin/vorna-client-linux" ] || { echo "install gave no usr/sbin/vorna-client-linux" >&2; exit 1; }

DOC="$STAGE/usr/share/doc/vorna-client-linux"
install -d -m 0755 "$DOC"
install -m 0644 packaging/copyright "$DOC/copyright"
sed -e "s/@VERSION@/$VERSION/" -e "s/@DATE@/$(LC_ALL=C date -R -u -d @"${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")/" \
  packaging/changelog.in | gzip -9n > "$DOC/changelog.gz"
chmod 0644 "$DOC/changelog.gz"

install -d -m 0755 "$STAGE/usr/share/man/man8"
gzip -9n < packaging/vorna-client-linux.8 > "$STAGE/usr/share/man/man8/vorna-client-linux.8.gz"
chmod 0644 "$STAGE/usr/share/man/man8/vorna-client-linux.8.gz"
install -D -m 0644 packaging/vorna-client-linux.bash-completion \
  "$STAGE/usr/share/bash-completion/completions/vorna-client-linux"

# Shared-library dependencies as Debian computes them; dpkg-shlibdeps wants a source tree. It
# cannot see libcurl, which the program opens only when it makes a request: control.in names it.
mkdir -p "$WORK/src/debian"
printf 'Source: vorna-client-linux\n\nPackage: vorna-client-linux\nArchitecture: any\n' \
  > "$WORK/src/debian/control"
SHLIBS="$(cd "$WORK/src" && dpkg-shlibdeps -O "$STAGE/usr/sbin/vorna-client-linux" 2>/dev/null \
  | sed -n 's/^shlibs:Depends=//p')"
[ -n "$SHLIBS" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

INSTALLED_KB="$(du -sk --exclude=DEBIAN "$STAGE" | cut -f1)"
sed -e "s/@VERSION@/$VERSION/" -e "s/@ARCH@/$ARCH/" -e "s/@INSTALLED_SIZE@/$INSTALLED_KB/" \
  -e "s/@SHLIBS@/$SHLIBS/" packaging/control.in > "$STAGE/DEBIAN/control"
for s in postinst prerm postrm; do
  install -m 0755 "packaging/$s" "$STAGE/DEBIAN/$s"
done
(cd "$STAGE" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$STAGE/DEBIAN/md5sums"
chmod 0644 "$STAGE/DEBIAN/md5sums" "$STAGE/DEBIAN/control"
find "$STAGE" -type d -exec chmod 0755 {} +

DEB="$OUT/vorna-client-linux_${VERSION}_${ARCH}.deb"
dpkg-deb --root-owner-group "${COMPRESS[@]}" --build "$STAGE" "$DEB" >/dev/null
echo "$DEB"

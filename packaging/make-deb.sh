#!/usr/bin/env bash
# Builds the Debian package from a configured and built Linux build directory.
# Every file gets a fixed mode, root as owner and SOURCE_DATE_EPOCH as its time,
# so the same source gives the same package.
# Usage: make-deb.sh build-dir generated-debian-dir debian-dir out.deb
set -euo pipefail
build=$1 generated=$2 debian=$3 out=$4
: "${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH must be set}"
export SOURCE_DATE_EPOCH LC_ALL=C

root=$(mktemp -d "$build/deb-root.XXXXXX")
trap 'rm -rf "$root"' EXIT
umask 022

# The binary and the man page, where `cmake --install` puts them; the binary
# stripped as Debian strips its packages' programs.
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
strip --remove-section=.comment --remove-section=.note "$root/usr/bin/usbreport"
gzip -9n "$root/usr/share/man/man1/usbreport.1"

doc=$root/usr/share/doc/usbreport
mkdir -p "$doc" "$root/usr/share/lintian/overrides" "$root/DEBIAN"
install -m 0644 "$debian/copyright" "$doc/copyright"
gzip -9n <"$generated/changelog" >"$doc/changelog.gz"
install -m 0644 "$debian/lintian-overrides" "$root/usr/share/lintian/overrides/usbreport"

# A static binary needs no other package; its Built-Using names the sources of
# the libraries linked into it.
binary=$root/usr/bin/usbreport
cp "$generated/control" "$root/DEBIAN/control"
if readelf -lW "$binary" | grep -q INTERP; then
    echo "usbreport is dynamically linked: its dependencies are not recorded" >&2
    exit 1
fi
built_using=$(dpkg-query -W -f='${source:Package} (= ${source:Version})\n' libc6-dev libstdc++-12-dev |
              sort -u | paste -sd, | sed 's/,/, /g')
echo "Built-Using: $built_using" >>"$root/DEBIAN/control"

# Installed-Size as dpkg counts it: each file's size in KiB rounded up, and one
# KiB for each directory.
size=$(find "$root" -path "$root/DEBIAN" -prune -o -mindepth 1 -printf '%y %s\n' |
       awk '{ n += ($1 == "f") ? int(($2 + 1023) / 1024) : 1 } END { print n }')
echo "Installed-Size: $size" >>"$root/DEBIAN/control"

(cd "$root" && find usr -type f | sort | xargs md5sum) >"$root/DEBIAN/md5sums"

find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$binary"
find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +

dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
echo "built $out"

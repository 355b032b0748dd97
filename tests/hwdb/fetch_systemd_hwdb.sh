#!/usr/bin/env bash
# Fetches Debian's systemd-hwdb (from the udev package) and the library it
# needs (libsystemd-shared) with apt-get download, unpacks both into CACHE
# without installing anything, and leaves there:
#   CACHE/systemd-hwdb                    a wrapper that runs the unpacked tool
#   CACHE/debian/hwdb.bin                 Debian's full database, compiled by it
#                                         (make_hwdb.sh), its sources in
#                                         CACHE/debian/etc/udev/hwdb.d
# The tests use the tool as the reference for every lookup. A filled cache is
# kept as it is. With USBREPORT_HWDB_INSTALLED set (an offline build, such as
# the Debian package's), nothing is downloaded: the wrapper runs the installed
# udev's systemd-hwdb, and the full database is compiled from its hwdb.d.
# Usage: fetch_systemd_hwdb.sh CACHE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=$1
filled() {
    [ -x "$cache/systemd-hwdb" ] && [ -s "$cache/debian/hwdb.bin" ] &&
        "$cache/systemd-hwdb" --version >/dev/null 2>&1
}
filled && exit 0

mkdir -p "$(dirname "$cache")"
cache=$(cd "$(dirname "$cache")" && pwd)/$(basename "$cache")
# One fetch at a time (the arm builds' tests share the cache): a second waits,
# then finds the cache filled.
exec 9>"$cache.lock"
flock 9
filled && exit 0
new=$cache.new
if [ -n "${USBREPORT_HWDB_INSTALLED:-}" ]; then
    tool=
    for candidate in /usr/bin/systemd-hwdb /bin/systemd-hwdb; do
        [ -x "$candidate" ] && { tool=$candidate; break; }
    done
    sources=
    for candidate in /usr/lib/udev/hwdb.d /lib/udev/hwdb.d; do
        [ -d "$candidate" ] && { sources=$candidate; break; }
    done
    [ -n "$tool" ] && [ -n "$sources" ] ||
        { echo "no installed systemd-hwdb and hwdb.d (from udev), and no download offline" >&2; exit 1; }
    rm -rf "$new"
    mkdir -p "$new"
    printf '#!/bin/sh\nexec %s "$@"\n' "$tool" >"$new/systemd-hwdb"
    chmod +x "$new/systemd-hwdb"
    "$new/systemd-hwdb" --version >/dev/null
    bash "$here/make_hwdb.sh" "$new/systemd-hwdb" "$new/debian" "$sources"/*.hwdb
    echo "installed: $tool" >"$new/package"
    rm -rf "$cache"
    mv "$new" "$cache"
    echo "systemd-hwdb: the installed $tool"
    exit 0
fi
command -v apt-get >/dev/null || { echo "apt-get not found" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -q udev libsystemd-shared >/dev/null 2>"$work/download.err") || {
    cat "$work/download.err" >&2
    exit 1
}

rm -rf "$new"
mkdir -p "$new/root"
for deb in "$work"/udev_*.deb "$work"/libsystemd-shared_*.deb; do
    dpkg-deb -x "$deb" "$new/root"
    basename "$deb" >>"$new/package"
done
tool=$(find "$new/root" -path '*bin/systemd-hwdb' -type f | head -n 1)
library=$(find "$new/root" -name 'libsystemd-shared-*.so' | head -n 1)
[ -n "$tool" ] && [ -n "$library" ] || { echo "systemd-hwdb or libsystemd-shared not in the packages" >&2; exit 1; }
# The wrapper finds the unpacked tree beside itself, so the cache can move.
tool=${tool#"$new/root/"}
library_dir=$(dirname "${library#"$new/root/"}")
cat >"$new/systemd-hwdb" <<WRAPPER
#!/bin/sh
here=\$(cd "\$(dirname "\$0")" && pwd)
LD_LIBRARY_PATH="\$here/root/$library_dir" exec "\$here/root/$tool" "\$@"
WRAPPER
chmod +x "$new/systemd-hwdb"
"$new/systemd-hwdb" --version >/dev/null

# Debian's full database, compiled from the package's own sources: under
# lib/udev/hwdb.d in Debian 12's package, usr/lib/udev/hwdb.d in Debian 13's.
sources=$(find "$new/root" -type d -path '*/lib/udev/hwdb.d' | head -n 1)
[ -n "$sources" ] || { echo "no hwdb.d in the udev package" >&2; exit 1; }
bash "$here/make_hwdb.sh" "$new/systemd-hwdb" "$new/debian" "$sources"/*.hwdb

rm -rf "$cache"
mv "$new" "$cache"
echo "systemd-hwdb: $(tr '\n' ' ' <"$cache/package")"

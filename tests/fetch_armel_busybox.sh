#!/usr/bin/env bash
# Fetches Debian's armel busybox-static (ARMv5T code, which an ARMv6 processor
# runs) into CACHE/busybox, for running the armhf package's preinst on an
# emulated ARMv6 processor. Needs dpkg's armel architecture
# (dpkg --add-architecture armel && apt-get update). Nothing is installed. A
# filled cache is kept as it is.
# Usage: fetch_armel_busybox.sh CACHE
set -euo pipefail
cache=$1
[ -s "$cache/busybox" ] && exit 0

command -v apt-get >/dev/null || { echo "apt-get not found" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -q busybox-static:armel >/dev/null 2>"$work/download.err") || {
    cat "$work/download.err" >&2
    exit 1
}
dpkg-deb --fsys-tarfile "$work"/busybox-static_*.deb | tar -x -C "$work" ./bin/busybox
mkdir -p "$cache"
cp "$work/bin/busybox" "$cache/busybox.new"
mv "$cache/busybox.new" "$cache/busybox"
echo "busybox: $(basename "$work"/busybox-static_*.deb)"

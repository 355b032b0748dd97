#!/usr/bin/env bash
# Compiles .hwdb sources into ROOT/lib/udev/hwdb.bin with systemd-hwdb, as
# Debian 12 compiles its own database. Exits 77 where systemd-hwdb is missing.
# Usage: compile.sh path/to/systemd-hwdb ROOT SOURCE.hwdb...
set -eu
tool=$1 root=$2
shift 2
[ -x "$tool" ] || { echo "SKIP: no systemd-hwdb at $tool (tests/hwdb/fetch_systemd_hwdb.sh fetches it)"; exit 77; }
rm -rf "$root"
mkdir -p "$root/lib/udev/hwdb.d"
cp "$@" "$root/lib/udev/hwdb.d/"
"$tool" update --usr --root="$root"
test -s "$root/lib/udev/hwdb.bin"

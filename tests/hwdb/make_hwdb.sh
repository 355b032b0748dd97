#!/usr/bin/env bash
# Compiles .hwdb sources into a database with systemd-hwdb, as udev's own
# build does: the sources go into ROOT/lib/udev/hwdb.d (replacing what was
# there), the database is ROOT/lib/udev/hwdb.bin, and `systemd-hwdb query
# --root=ROOT KEY` looks keys up in it.
# Usage: make_hwdb.sh SYSTEMD_HWDB ROOT SOURCE.hwdb...
set -euo pipefail
tool=$1
root=$2
shift 2
rm -rf "$root/lib/udev/hwdb.d" "$root/lib/udev/hwdb.bin"
mkdir -p "$root/lib/udev/hwdb.d"
cp "$@" "$root/lib/udev/hwdb.d/"
"$tool" update --root="$root" --usr
[ -s "$root/lib/udev/hwdb.bin" ]

#!/usr/bin/env bash
# Compiles .hwdb sources into a database with the systemd-hwdb given, as udev's
# own build does (`update --usr`), under ROOT, where `systemd-hwdb query
# --root=ROOT KEY` finds it; ROOT/hwdb.bin is a link to it, for the tests to
# open.
#
# Where the tool reads and writes depends on how its udev was built: Debian
# 12's (systemd 252, /usr split from /) reads ROOT/lib/udev/hwdb.d and writes
# ROOT/lib/udev/hwdb.bin; Debian 13's (systemd 257, merged /usr) reads and
# writes only under ROOT/usr/lib/udev. Both read ROOT/etc/udev/hwdb.d, so the
# sources go there, and the database is taken from wherever the tool wrote it.
# Anything this script laid under ROOT before is replaced.
# Exits 77 (skipped) where SYSTEMD_HWDB is not there (it could not be had).
# Usage: make_hwdb.sh SYSTEMD_HWDB ROOT SOURCE.hwdb...
set -euo pipefail
tool=$1
root=$2
shift 2
[ -x "$tool" ] || { echo "SKIP: no systemd-hwdb at $tool (it could not be had) to compile the database"; exit 77; }
mkdir -p "$root"
rm -rf "$root/etc/udev/hwdb.d" "$root/hwdb.bin"
find "$root" -name hwdb.bin -type f -delete
mkdir -p "$root/etc/udev/hwdb.d"
cp "$@" "$root/etc/udev/hwdb.d/"
"$tool" update --root="$root" --usr
mapfile -t written < <(find "$root" -name hwdb.bin -type f)
if [ "${#written[@]}" -ne 1 ] || [ ! -s "${written[0]}" ]; then
    echo "systemd-hwdb update wrote no database (or more than one) under $root: ${written[*]}" >&2
    exit 1
fi
ln -s "${written[0]#"$root/"}" "$root/hwdb.bin"

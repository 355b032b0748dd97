#!/usr/bin/env bash
# Lays out the databases the hwdb tests read, in WORK: names/ compiled by
# systemd-hwdb from this directory's sources, larger/ the same rewritten with
# larger header and records (as a newer writer may make them), v1/ the same
# with the first version's value entries; each as DIR/lib/udev/hwdb.bin, where
# `systemd-hwdb query --root=DIR` finds it; and debian/, a link to Debian's
# full database in the cache.
# Usage: setup_test_databases.sh CACHE WORK TOOL...
#   CACHE  the cache of fetch_systemd_hwdb.sh, filled here where it is not
#   TOOL   the command that runs hwdb_tool (with an emulator before it for a
#          cross build), which rewrites the layouts
# Exits 77 (skipped) only where systemd-hwdb cannot be had.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=$1
work=$2
shift 2
bash "$here/fetch_systemd_hwdb.sh" "$cache" || { echo "systemd-hwdb cannot be had: skipped"; exit 77; }
rm -rf "$work"
bash "$here/make_hwdb.sh" "$cache/systemd-hwdb" "$work/names" "$here"/*.hwdb
for variant in "larger 96 40 24 48" "v1 80 24 16 16"; do
    read -r name sizes <<<"$variant"
    mkdir -p "$work/$name/lib/udev"
    # shellcheck disable=SC2086
    "${@}" relayout "$work/names/lib/udev/hwdb.bin" "$work/$name/lib/udev/hwdb.bin" $sizes
done
ln -s "$(cd "$cache" && pwd)/debian" "$work/debian"
echo "test databases in $work"

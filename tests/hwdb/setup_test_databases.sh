#!/usr/bin/env bash
# Lays out the databases the hwdb tests read, in WORK: names/ compiled by
# systemd-hwdb from this directory's sources, larger/ the same rewritten with
# larger header and records (as a newer writer may make them), v1/ the same
# with the first version's value entries, unprioritized/ the same with every
# file_priority 0 (as a writer that recorded none); longest/ compiled from
# generated keys whose pattern text is 2046, 2047 and 2048 characters long
# (the longest a lookup assembles is 2047), and longest-bare/ the same with
# its empty prefixes written as offset 0, so that the last character of a key
# comes from a child without a prefix; each where `systemd-hwdb query
# --root=DIR` finds it, linked as DIR/hwdb.bin (see make_hwdb.sh); and debian/,
# a link to Debian's full database in the cache.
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
# The fetch's own last word says why it could not (offline, no udev installed).
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
if ! bash "$here/fetch_systemd_hwdb.sh" "$cache" 2>"$errors"; then
    cat "$errors" >&2
    echo "SKIP: systemd-hwdb cannot be had: $(tail -n 1 "$errors")"
    exit 77
fi
cat "$errors" >&2
rm -rf "$work"
bash "$here/make_hwdb.sh" "$cache/systemd-hwdb" "$work/names" "$here"/*.hwdb
# keyNNNN:*aa...ax and ...y, their pattern text NNNN characters long, and
# keyNNNN:- beside them: the node after ':' has a '*' child, whose prefix is
# the a's, and x and y are that one's children.
mkdir -p "$work/sources"
for length in 2046 2047 2048; do
    a=$(printf '%*s' $((length - 2)) '' | tr ' ' a)
    printf 'key%d:*%s%s\n ID_MODEL_FROM_DATABASE=Key Of %d, %s\n\n' \
        "$length" "$a" x "$length" x "$length" "$a" y "$length" y "$length" '' - "$length" -
done >"$work/sources/longest.hwdb"
# keyNNNN:*b* beside them, the '*' node's second child: a walk that reaches
# the longest key below its first child must still find it.
printf 'key2047:*b*\n ID_MODEL_FROM_DATABASE=Key Of 2047, b\n\n' >>"$work/sources/longest.hwdb"
bash "$here/make_hwdb.sh" "$cache/systemd-hwdb" "$work/longest" "$work/sources/longest.hwdb"
for variant in "names larger 96 40 24 48" "names v1 80 24 16 16" "names unprioritized 80 24 16 32 no-priorities" \
    "longest longest-bare 80 24 16 32 no-empty-prefixes"; do
    read -r from name sizes <<<"$variant"
    # The same place as the database it is made from, where systemd-hwdb reads.
    at=$(readlink "$work/$from/hwdb.bin")
    mkdir -p "$(dirname "$work/$name/$at")"
    # shellcheck disable=SC2086
    "${@}" relayout "$work/$from/hwdb.bin" "$work/$name/$at" $sizes
    ln -s "$at" "$work/$name/hwdb.bin"
done
ln -s "$(cd "$cache" && pwd)/debian" "$work/debian"
echo "test databases in $work"

#!/usr/bin/env bash
# Fuzzes each target for a bounded time, starting from its committed corpus.
# A failing input is written into that corpus directory (commit it: it then
# replays as a regression case with the corpus tests) and shown here.
# Usage: fuzz/run.sh build-dir [seconds-per-target]
set -u
build=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
status=0
# Inputs up to 16 KB; for the database reader 128 KB, room for a trie whose
# keys reach the longest length through 2,048 levels of nodes.
for target in fuzz_report:16384 fuzz_sysfs:16384 fuzz_hwdb:131072; do
    max_len=${target#*:}
    target=${target%:*}
    corpus="$here/corpus/$target"
    scratch=$(mktemp -d)
    echo "== $target: ${seconds}s from $(ls "$corpus" | wc -l) seeds"
    if ! "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$corpus/regression-" \
        "$scratch" "$corpus" >"$scratch.log" 2>&1; then
        status=1
        tail -n 40 "$scratch.log"
        for input in "$corpus"/regression-*; do
            [ -e "$input" ] || continue
            echo "failing input kept as $input (base64 below)"
            base64 "$input" | head -c 4000
            echo
        done
    else
        grep -E '^(Done|stat::number_of_executed_units)' "$scratch.log"
    fi
    rm -rf "$scratch" "$scratch.log"
done
exit $status

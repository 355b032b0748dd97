#!/usr/bin/env bash
# Runs a sub-build's tests (a nested ctest run) as one test of this build: fails
# where they fail, and is skipped (exit status 77) where they pass but some were
# skipped, with each inner test's reason on a SKIP line, so that an inner skip
# reads as a skip outside too. ctest itself exits 0 when tests skip.
# The inner run's reasons come from its own summary (skip_reasons.sh).
# Usage: nested_ctest.sh CTEST ARGUMENTS...
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || exit "$status"
# ctest's list of tests that did not run: "  12 - name (Skipped)".
mapfile -t skipped < <(sed -n 's/^[[:space:]]*[0-9]\{1,\} - \(.*\) (Skipped)$/\1/p' "$out")
[ ${#skipped[@]} -gt 0 ] || exit 0
# The inner summary: "  name: reason" under its heading.
reasons=$(sed -n '/^Skipped tests and their reasons:$/,/^[^ ]/s/^  //p' "$out")
for name in "${skipped[@]}"; do
    said=$(awk -v prefix="$name: " 'index($0, prefix) == 1' <<<"$reasons")
    if [ -n "$said" ]; then
        sed 's/^/SKIP: /' <<<"$said"
    else
        echo "SKIP: $name: skipped without a reason"
    fi
done
exit 77

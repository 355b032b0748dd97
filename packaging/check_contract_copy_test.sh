#!/usr/bin/env bash
# The packaging check's check of the contract's copies (check_contract_copy.sh),
# fed texts that quote the contract well and texts that quote it wrongly: each
# fault must be caught, each sound text let through; then the copies in the
# source as they stand.
# Usage: check_contract_copy_test.sh
set -u
here=$(dirname "$(realpath "$0")")
check=$here/check_contract_copy.sh
failures=0

# expected (pass|fail) | text; "\n" in a text is a line break.
cases=(
    'pass|line `Device: <description>` and a line `VID:<vendor> PID: <product>` (four'
    'pass|gives "VID: PID: " with exit status 0.'
    'pass|"VID:046d PID: c52b" and "Device: USB Receiver", then exits with 0'
    'pass|the two lines, "Device: <description>"\n  and "VID:<vendor>\n  PID: <product>", follow'
    'pass|the exit status is left alone; an exit status of 0 where the list is whole, else status 1'
    'pass|statuses 0 and 1 only'
    'fail|"Device:<description>"'
    'fail|"Device:  <description>"'
    'fail|a "Device:" line'
    'fail|"VID: <vendor> PID: <product>"'
    'fail|"VID:<vendor>  PID: <product>"'
    'fail|"VID:<vendor> PID:  <product>"'
    'fail|"VID:<vendor>PID: <product>"'
    'fail|"VID:<vendor> PID: <product>  with" a doubled space after it'
    'fail|the tool exits with 2 on a bad option'
    'fail|exit code 3'
    'fail|an exit status of 2'
    'fail|the exit status\n  is 2 then'
    'fail|returns 4'
    'fail|statuses 0, 1 and 2'
)
for case in "${cases[@]}"; do
    expected=${case%%|*}
    text=${case#*|}
    out=$(printf '%b\n' "$text" | bash "$check" text 2>&1)
    status=$?
    if [ "$expected" = pass ] && [ "$status" -ne 0 ]; then
        echo "FAIL: a sound text was refused: '$text': $out"; failures=$((failures + 1))
    elif [ "$expected" = fail ] && { [ "$status" -eq 0 ] || ! grep -q '^FAIL: text ' <<<"$out"; }; then
        echo "FAIL: a fault went through: '$text'"; failures=$((failures + 1))
    else
        echo "ok ($expected): $text${out:+ -> $out}"
    fi
done

# The copies as they stand (the description as debian/control has it; the
# built package's is the same text).
for copy in CHANGELOG.md debian/changelog debian/control; do
    bash "$check" "$copy" <"$here/../$copy" || failures=$((failures + 1))
done

[ "$failures" -eq 0 ] && echo "all contract-check cases behave" || exit 1

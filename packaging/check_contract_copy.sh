#!/usr/bin/env bash
# Checks a copy of the output contract that must stay beside the manual page
# (the package's description, a changelog) against the page's own wording:
# every quoted output line, whatever follows it, has the page's form, and every
# exit status it speaks of is one the page lists.
# - A line starts "Device: " with exactly one space, then the description; a
#   "Device:" with no space or two after it is caught.
# - A line "VID:<vendor> PID: <product>" has no space after "VID:" and one
#   before and after "PID:"; vendor and product are placeholders, four hex
#   digits, or empty (the line an unreadable device gives is "VID: PID: ").
# - An exit status in any wording ("exit status 2", "status of 2", "exits with
#   2", "exit code 2", "returns 2", "statuses 0 and 2", ...) is 0 or 1.
# The text's lines are joined with one space where they wrap, so a doubled
# space inside a line still shows.
# Usage: check_contract_copy.sh NAME <TEXT
# Prints a FAIL line for each fault, and exits 1 if there was one.
set -u
name=$1
# Lines joined where they wrap: the spaces around each line end become one.
text=$(sed -e 's/[[:space:]]*$//' -e 's/^[[:space:]]*//' | paste -sd' ')
failures=0
fail() { echo "FAIL: $name $*"; failures=$((failures + 1)); }

value='(<[^>]*>|[0-9A-Fa-f]{4})?'
# Each "Device:" with what comes after it.
while IFS= read -r found; do
    [ -z "$found" ] && continue
    grep -qE '^Device: [^ ]' <<<"$found" ||
        fail "quotes a line as '$found', not 'Device: <description>' (one space after the colon)"
done < <(grep -oE 'Device:[^"`]{0,16}' <<<"$text" || true)
# Each "VID:" with what comes after it: the vendor, " PID: ", the product, and
# no doubled space after either.
while IFS= read -r found; do
    [ -z "$found" ] && continue
    grep -qE "^VID:$value PID: " <<<"$found" && ! grep -qE 'PID:  ' <<<"$found" &&
        ! grep -qE "^VID:$value PID: $value  " <<<"$found" ||
        fail "quotes a line as '$found', not 'VID:<vendor> PID: <product>'"
done < <(grep -oE 'VID:[^"`]{0,40}' <<<"$text" || true)
# Each exit status spoken of, in any wording: the word, at most three words
# between, then the numbers.
while IFS= read -r found; do
    [ -z "$found" ] && continue
    for status in $(grep -oE '[0-9]+' <<<"$found"); do
        [ "$status" = 0 ] || [ "$status" = 1 ] ||
            fail "speaks of exit status $status ('$found'), which the manual page does not list"
    done
done < <(grep -oiE '(exit( status| code| value)?|exits|exited|exiting|status(es)?|returns?( code| value)?|errorlevel)([[:space:]]+[[:alpha:]]+){0,3}[[:space:]]+[0-9]+(([[:space:]]*,|[[:space:]]+(and|or))[[:space:]]+[0-9]+)*' <<<"$text" || true)
[ "$failures" -eq 0 ]

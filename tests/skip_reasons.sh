#!/usr/bin/env bash
# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST in the build's
# CTestCustom.cmake, written by tests/CMakeLists.txt): names every test that
# said why it skipped, with its reason, so that a skip reads as one in ctest's
# own output. ctest lists a skipped test by name alone and shows its output
# only with -V; it keeps that output in Testing/Temporary/LastTest.log, which
# is still LastTest.log.tmp while the post-test command runs (it is renamed
# when ctest ends).
# A script says why it skips on a line of its own, "SKIP: <reason>", before it
# exits 77; GoogleTest's GTEST_SKIP() prints "<file>:<line>: Skipped" with the
# reason on the next line. A nested ctest run (nested_ctest.sh) passes its own
# tests' reasons on as SKIP lines.
# Usage: skip_reasons.sh BUILD_DIR
# Always exits 0: ctest calls a post-test command's failure its own error.
log=${1:-.}/Testing/Temporary/LastTest.log
[ -r "$log.tmp" ] && log=$log.tmp
[ -r "$log" ] || exit 0
awk '
    /^[0-9]+\/[0-9]+ Test: / { name = substr($0, index($0, " Test: ") + 7); next }
    /^SKIP: / { reasons[++n] = name ": " substr($0, 7); next }
    /: Skipped$/ && name != "" {
        reason = "skipped"
        if ((getline line) > 0 && line != "" && line !~ /^\[/) reason = line
        reasons[++n] = name ": " reason
    }
    END {
        if (n == 0) exit
        print ""
        print "Skipped tests and their reasons:"
        for (i = 1; i <= n; i++) print "  " reasons[i]
    }' "$log"
exit 0

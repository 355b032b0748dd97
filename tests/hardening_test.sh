#!/usr/bin/env bash
# Checks that the Linux binary is hardened as Debian builds its packages: a
# position-independent executable with full RELRO, stack protection and
# fortified libc calls; and, where it is linked statically, that it loads
# nothing before main.
# Usage: hardening_test.sh usbreport compile_commands.json static(ON|OFF) report-object...
set -u
exe=$1 commands=$2 static=$3
shift 3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

header=$(readelf -hW "$exe") || { echo "FAIL: readelf cannot read $exe"; exit 1; }
segments=$(readelf -lW "$exe")
dynamic=$(readelf -dW "$exe")
grep -Eq '^ *Type: *DYN ' <<<"$header" || fail "not position-independent (ELF type is not DYN)"
grep -Eq '^ *GNU_RELRO ' <<<"$segments" || fail "no RELRO segment"
grep -Eq '\(FLAGS\) .*BIND_NOW' <<<"$dynamic" || fail "RELRO is partial: no BIND_NOW"
grep -Eq '\(FLAGS_1\) .*NOW' <<<"$dynamic" || fail "RELRO is partial: no NOW in FLAGS_1"
if [ "$static" = ON ]; then
    grep -Eq '^ *INTERP ' <<<"$segments" && fail "not static: it asks for a program interpreter"
    grep -q '(NEEDED)' <<<"$dynamic" && fail "not static: it needs shared libraries"
fi

# Every source of the tool compiled with the stack protector and the fortified
# libc calls; the report keeps arrays on the stack, so its objects must call
# the protector's check.
for object in "$@"; do
    readelf -sW "$object" | grep -q ' __stack_chk_fail$' || fail "$object has no stack protector check"
done
for source in app/main.cpp report/report.cpp platform/linux/sysfs_devices.cpp \
              platform/linux/stdio_output.cpp; do
    command=$(grep -F "\"command\"" "$commands" | grep -F "/$source\"" || true)
    [ -n "$command" ] || { fail "$source is not in $commands"; continue; }
    for flag in -fstack-protector-strong -D_FORTIFY_SOURCE=2 -fPIE -O; do
        grep -q -- "$flag" <<<"$command" || fail "$source is compiled without $flag"
    done
done

[ "$failures" -eq 0 ] && echo "hardening_test: $exe is a hardened PIE (static: $static)"
[ "$failures" -eq 0 ]

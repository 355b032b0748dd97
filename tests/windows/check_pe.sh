#!/usr/bin/env bash
# Checks a Windows build's header and imports: a console program for the given
# machine that imports only KERNEL32, msvcrt and SETUPAPI.
# objdump's text is read in the C locale: it translates it, and a list of
# imports read as empty would pass.
# Usage: check_pe.sh path/to/usbreport.exe objdump (PE32|PE32+) architecture
set -u
export LC_ALL=C
exe=$1 objdump=$2 magic=$3 arch=$4
headers=$("$objdump" -f -p "$exe") || { echo "FAIL: $objdump cannot read $exe"; exit 1; }
failures=0
require() {  # what pattern
    grep -Eq "$2" <<<"$headers" || { echo "FAIL: not $1"; failures=$((failures + 1)); }
}
grep '^Magic' <<<"$headers" | grep -Fq "($magic)" || { echo "FAIL: not $magic"; failures=$((failures + 1)); }
require "for $arch" "^architecture: $arch,"
require "a console program" "^Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)"
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'a-z' 'A-Z' | sort -u)
echo "imports:" $imports
grep -qx KERNEL32.DLL <<<"$imports" || { echo "FAIL: no import from KERNEL32 read"; failures=$((failures + 1)); }
# The device functions, the kernel's and the C runtime's, and nothing else: no
# DLL that a Windows machine might lack, and none that the tool has no use for.
for dll in $imports; do
    case "$dll" in
        KERNEL32.DLL | MSVCRT.DLL | SETUPAPI.DLL) ;;
        *) echo "FAIL: imports $dll, beyond KERNEL32, msvcrt and SETUPAPI"; failures=$((failures + 1)) ;;
    esac
done
[ "$failures" -eq 0 ] && echo "check_pe: $exe is a $magic console program for $arch"
[ "$failures" -eq 0 ]

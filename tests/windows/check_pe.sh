#!/usr/bin/env bash
# Checks a Windows build's header and imports: a console program for the given
# machine that imports only system DLLs.
# Usage: check_pe.sh path/to/usbreport.exe objdump (PE32|PE32+) architecture
set -u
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
for dll in $imports; do
    case "$dll" in
        KERNEL32.DLL | MSVCRT.DLL | SETUPAPI.DLL | ADVAPI32.DLL | USER32.DLL | NTDLL.DLL) ;;
        API-MS-WIN-*) ;;
        *) echo "FAIL: imports $dll, which is not a system DLL"; failures=$((failures + 1)) ;;
    esac
done
[ "$failures" -eq 0 ] && echo "check_pe: $exe is a $magic console program for $arch"
[ "$failures" -eq 0 ]

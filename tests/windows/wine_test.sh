#!/usr/bin/env bash
# End-to-end tests of the Windows build under Wine: USB devices are seeded in a
# throwaway prefix's registry, and the .exe's standard output, to a file and
# through a pipe, is compared byte for byte (CR LF line ends), its standard error
# checked empty and its status checked. Then the screen of a console that it
# wrote to is read back (console_screen.exe) and compared with what a person
# must see there.
# The 32-bit and the 64-bit .exe must give the same bytes and the same screen;
# wine32_test.sh runs this on the 32-bit one (the 64-bit helper drives it).
# Usage: wine_test.sh path/to/usbreport.exe path/to/console_screen.exe
set -u
exe=$(realpath "$1")
screen_helper=$(realpath "$2")
wine=${WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64) || { echo "SKIP: wine64 not found"; exit 77; }

# The locale picks Wine's code pages: C.UTF-8 gives ANSI 1252 and OEM 437 (a
# Japanese one would give 932). Device strings below are given in UTF-8.
export LC_ALL=C.UTF-8
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d /tmp/usbreport-wine-XXXXXX)
export WINEPREFIX
work=$(mktemp -d)
cleanup() {
    "${wine%/*}/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null
    rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT
"$wine" wineboot -i >/dev/null 2>&1 || { echo "FAIL: wineboot"; exit 1; }

failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

usb='HKLM\System\CurrentControlSet\Enum\USB'
usb_class='{36fc9e60-c465-11cf-8056-444553540000}'
device() {  # "<device>\<instance>" [description]
    "$wine" reg add "$usb\\$1" /v ClassGUID /t REG_SZ /d "$usb_class" /f >/dev/null 2>&1 ||
        fail "seeding $1"
    if [ $# -ge 2 ]; then
        "$wine" reg add "$usb\\$1" /v DeviceDesc /t REG_SZ /d "$2" /f >/dev/null 2>&1 ||
            fail "seeding the description of $1"
    fi
}

# Runs the .exe with the given arguments, once into a file and once into a
# pipe; checks status, empty stderr and the output against the lines read from
# standard input (LF here, CR LF expected), byte for byte.
check() {  # name status [args...]
    local name=$1 status=$2
    shift 2
    LC_ALL=C sed 's/$/\r/' >"$work/expected"
    "$wine" "$exe" "$@" >"$work/out" 2>"$work/err"
    compare "$name" "$status" $?
    "$wine" "$exe" "$@" 2>"$work/err" | cat >"$work/out"
    compare "$name, through a pipe" "$status" "${PIPESTATUS[0]}"
}
compare() {  # name expected-status status
    [ "$3" -eq "$2" ] || fail "$1: status $3, expected $2"
    [ -s "$work/err" ] && fail "$1: wrote to standard error: $(head -c 200 "$work/err")"
    if ! cmp -s "$work/expected" "$work/out"; then
        fail "$1: output differs"
        diff <(od -c "$work/expected") <(od -c "$work/out") | head -20
    fi
}

# Windows' name for a path here: Wine's drive Z: is the root.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# Runs the .exe in a console whose output code page is `code page` (0: the
# console's own, OEM 437 here) and compares the screen, row by row, with the
# lines read from standard input (UTF-8): a line longer than the console's 120
# columns goes on in the next row, and blanks at a row's end are not seen.
# The tool's standard error shows on the same screen, so it must stay empty.
# Wine's own msvcrt decodes stdio bytes for a console as Latin-1, which by luck
# shows 1252's letters from 0xA0 on rightly; 1252's 0x80 to 0x9F are not
# Latin-1 letters, so only text really decoded from the ANSI code page shows
# them. The screen buffer holds characters, whatever the code page.
check_screen() {  # name code-page
    local name="$1, on a console with output code page $2" line
    while IFS= read -r line; do
        while [ "${#line}" -gt 120 ]; do
            printf '%s\n' "${line:0:120}"
            line=${line:120}
        done
        printf '%s\n' "${line%"${line##*[! ]}"}"
    done >"$work/screen-expected"
    rm -f "$work/screen"
    "$wine" "$screen_helper" "$2" "$(windows_path "$work/screen")" "$(windows_path "$exe")" \
        >/dev/null 2>"$work/err"
    local got=$? code_page=$2
    [ "$got" -eq 0 ] || fail "$name: status $got, expected 0 ($(head -c 200 "$work/err"))"
    [ "$code_page" -eq 0 ] && code_page=437
    local header="acp=1252 oemcp=437 outputcp=$code_page width=120"
    [ "$(head -1 "$work/screen" 2>/dev/null)" = "$header" ] ||
        fail "$name: the console is not '$header' but '$(head -1 "$work/screen" 2>/dev/null)'"
    if ! tail -n +2 "$work/screen" 2>/dev/null | cmp -s "$work/screen-expected" -; then
        fail "$name: the screen differs"
        diff "$work/screen-expected" <(tail -n +2 "$work/screen" 2>/dev/null) | head -20
    fi
}

check "no devices" 0 </dev/null

long=$(head -c 6000 /dev/zero | tr '\0' 'L')
device 'VID_046D&PID_C52B\5&0&0&1' "USB Receiver"
device 'VID_0781&PID_5567\4C530001' "Flash ${long} Disk"
device 'VID_1234&PID_ABCD\AB'
device 'VID_8087&PID_0024\5&1' $'Hub\e[31m\tred'
device 'OTHER_DEVICE\7&0&0' "Other"
device 'ZZ\1' "Short"
# The walk follows the registry's order of the device keys.
expected="Device: Other
VID:R_DE PID: 7&0&
Device: USB Receiver
VID:046D PID: C52B
Device: Flash ${long} Disk
VID:0781 PID: 5567
Device: (null)
VID:1234 PID: ABCD
Device: Hub?[31m?red
VID:8087 PID: 0024
Device: Short
VID: PID: "
check "devices" 0 <<<"$expected"
check "arguments ignored" 0 --help /x '*.*' <<<"$expected"

# NUL is a character device, which _isatty takes for a terminal, but no
# console: it gets the bytes, and the status stays 0.
"$wine" cmd /c "$(windows_path "$exe") >NUL" >"$work/out" 2>"$work/err"
got=$?
[ "$got" -eq 0 ] || fail "NUL: status $got, expected 0"
[ -s "$work/err" ] && fail "NUL: wrote to standard error: $(head -c 200 "$work/err")"
[ -s "$work/out" ] && fail "NUL: wrote around NUL: $(head -c 200 "$work/out")"

# Localized descriptions. SetupAPI's A functions give them in the ANSI code
# page, 1252: letters (0xC0 to 0xFF), and at 0x80 to 0x9F characters such as
# the euro sign, the dash and the trade mark sign; the registry's U+0081,
# U+008D, U+008F, U+0090 and U+009D become 1252's undefined bytes, which a
# console decodes back into C1 controls.
device 'VID_FACE&PID_0001\1' "USB-Verbundgerät™ – Grüße"
device 'VID_FACE&PID_0002\2' "Périphérique USB composite à 9 €"
device 'VID_FACE&PID_0003\3' "€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ"
device 'VID_FACE&PID_0004\4' $'Undefined: \u0081 \u008d \u008f \u0090 \u009d.'
# Longer than the console is given at once, and shown whole.
accents=$(head -c 9000 /dev/zero | tr '\0' 'e')
device 'VID_FACE&PID_0005\5' "${accents//e/é}"
# Letters that 1252 cannot hold: SetupAPI's A function has already made them
# '?' (its conversion to the ANSI code page does, as Windows' does), so they
# are '?' on a console too, whatever its code page.
device 'VID_FACE&PID_0006\6' "Составное USB устройство 日本"
lines() {  # the whole list: the devices seeded above, with the given lines before ZZ's
    printf '%s\n' "Device: Other" "VID:R_DE PID: 7&0&" "Device: USB Receiver" "VID:046D PID: C52B" \
        "Device: Flash ${long} Disk" "VID:0781 PID: 5567" "Device: (null)" "VID:1234 PID: ABCD" \
        "Device: Hub?[31m?red" "VID:8087 PID: 0024"
    printf '%s\n' "$@"
    printf '%s\n' "Device: Short" "VID: PID: "
}
# A file and a pipe get the ANSI bytes.
lines "Device: USB-Verbundger"$'\xe4t\x99 \x96'" Gr"$'\xfc\xdf'"e" "VID:FACE PID: 0001" \
    "Device: P"$'\xe9'"riph"$'\xe9'"rique USB composite "$'\xe0'" 9 "$'\x80' "VID:FACE PID: 0002" \
    "Device: "$'\x80\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8e\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9a\x9b\x9c\x9e\x9f' \
    "VID:FACE PID: 0003" "Device: Undefined: "$'\x81 \x8d \x8f \x90 \x9d'"." "VID:FACE PID: 0004" \
    "Device: ${accents//e/$'\xe9'}" "VID:FACE PID: 0005" \
    "Device: ????????? USB ?????????? ??" "VID:FACE PID: 0006" >"$work/ansi"
check "localized descriptions" 0 <"$work/ansi"
# A console shows the characters, and no control.
lines "Device: USB-Verbundgerät™ – Grüße" "VID:FACE PID: 0001" \
    "Device: Périphérique USB composite à 9 €" "VID:FACE PID: 0002" \
    "Device: €‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ" "VID:FACE PID: 0003" \
    "Device: Undefined: ? ? ? ? ?." "VID:FACE PID: 0004" \
    "Device: ${accents//e/é}" "VID:FACE PID: 0005" \
    "Device: ????????? USB ?????????? ??" "VID:FACE PID: 0006" >"$work/seen"
check_screen "localized descriptions" 0 <"$work/seen"
check_screen "localized descriptions" 850 <"$work/seen"

# Standard output that cannot be written: status 1, and still nothing on standard error.
unwritable() {  # name status
    [ "$2" -eq 1 ] || fail "$1: status $2, expected 1"
    [ -s "$work/err" ] && fail "$1: wrote to standard error: $(head -c 200 "$work/err")"
}
"$wine" "$exe" >/dev/full 2>"$work/err"
unwritable "full disk" $?
# A pipe whose reader is gone (closed before the .exe starts, so every write fails).
perl -e 'pipe(R, W) or die; close R; open STDOUT, ">&W" or die; close W; exec @ARGV or die "exec: $!"' -- \
    "$wine" "$exe" 2>"$work/err"
unwritable "pipe without a reader" $?
# A console that takes no write: standard output is the console opened for
# reading alone. GetConsoleMode answers for it, so the .exe writes through
# WriteConsoleW, which fails; only the console path's own record of the lost
# text can make the status 1 here, as stdio is handed nothing. Wine checks the
# handle's access as Windows does.
rm -f "$work/screen"
"$wine" "$screen_helper" 0:read-only "$(windows_path "$work/screen")" "$(windows_path "$exe")" \
    >/dev/null 2>"$work/err"
got=$?
[ "$got" -eq 1 ] || fail "console that takes no write: status $got, expected 1 ($(head -c 200 "$work/err"))"
[ -s "$work/screen" ] || fail "console that takes no write: the screen was not read"
if [ -n "$(tail -n +2 "$work/screen" 2>/dev/null | tr -d '\n')" ]; then
    fail "console that takes no write: the screen shows text: $(tail -n +2 "$work/screen" | head -c 200)"
fi

if [ "$failures" -eq 0 ]; then
    echo "wine_test: all checks passed"
else
    echo "wine_test: $failures failed"
fi
[ "$failures" -eq 0 ]

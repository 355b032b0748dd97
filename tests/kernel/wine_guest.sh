#!/bin/bash
# The wine guest's checks of the Windows .exe, run by guest_init.sh in a root
# made of the host's (Wine and the prefix, with a tmpfs over them) with the
# guest's /proc, /sys and /dev: Wine's USB bus driver (wineusb.sys, through
# libusb) finds the kernel's devices, Wine's plug-and-play manager names the
# ones that the prefix's driver package (wine_test.inf) matches, and the .exe
# lists them through SetupAPI. The tool's lines of this boot are in
# DIR/linux.out, the gadgets in DIR/gadgets. Results go to descriptor 3, one
# line each ("ok ...", "FAIL ...", "info ..."); the exit status is the number
# of failures.
#
# What Wine does where Windows does otherwise, and the checks below leave to
# Wine: its bus driver names a root hub by the Linux kernel's identifiers
# (USB\VID_1D6B&PID_0002\...), where Windows has USB\ROOT_HUB30\...; the tool
# cuts whatever stands at the identifiers' positions, so Wine's root hubs give
# the same identifier lines as the tool on Linux, and the comparison holds the
# .exe to what Wine's SetupAPI holds, not to what Windows would list.
# Usage: wine_guest.sh DIR INF EXE EXE64 SCREEN
set -u
dir=$1 inf=$2 exe=$3 exe64=$4 screen_helper=$5
wine=/usr/lib/wine/wine wine64=/usr/lib/wine/wine64
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cd "$dir" || exit 1

failures=0
say() { printf '%s\n' "$*" >&3; }
fail() {
    say "FAIL wine: $*"
    failures=$((failures + 1))
}
uptime() { cut -d' ' -f1 /proc/uptime; }
show_difference() { diff "$1" "$2" | head -n 12 | cat -v >&3; }

# The INF's descriptions, in UTF-8 and as the ANSI code page's (1252) bytes.
inf_string() { sed -n "s/^$1 *= *\"\(.*\)\"\$/\1/p" "$inf"; }
device_name=$(inf_string GadgetDesc) function_name=$(inf_string FunctionDesc)
if [ -z "$device_name" ] || [ -z "$function_name" ]; then
    fail "no descriptions in $inf"
    exit "$failures"
fi
ansi() { printf '%s' "$1" | iconv -f UTF-8 -t CP1252; }

# The composite devices: Wine's bus driver makes a function of each interface
# (USB\VID_vvvv&PID_pppp&MI_nn) of every device with more than one, listed
# beside the device, as Windows does for a device of class 00 (each interface
# says its class) or EF/02/01 (misc, interface association); Wine does it
# whatever the class, where Windows lists a device of class 02 (communications)
# whole. The tool's identifier lines on Linux, plus one for each function, are
# the lines expected of the .exe, as a multiset.
grep '^VID:' linux.out >linux.ids
functions=0
for device in /sys/bus/usb/devices/*; do
    case ${device##*/} in *:*) continue ;; esac
    class=$(cat "$device/bDeviceClass" 2>/dev/null)
    interfaces=$(tr -d ' ' <"$device/bNumInterfaces" 2>/dev/null)
    [ "${interfaces:-0}" -gt 1 ] || continue
    ids="VID:$(tr a-f A-F <"$device/idVendor") PID: $(tr a-f A-F <"$device/idProduct")"
    for _ in $(seq "$interfaces"); do echo "$ids"; done >>linux.ids
    functions=$((functions + interfaces))
    say "info wine: ${device##*/} ($ids, class $class) has $interfaces interfaces, each a function"
done
sort linux.ids >expected.ids
expected=$(wc -l <expected.ids)

# The composite gadget of the driver package: its own line and its two
# functions' (their order is Wine's), one of them named, the other not.
{ ansi "Device: $device_name"; echo; ansi "Device: $function_name"; echo; echo "Device: (null)"; } |
    sort >expected.composite

# Runs an .exe into a pipe: OUT, with its status and standard error in
# OUT.status and OUT.err.
run() {  # wine exe out
    "$1" "$2" 2>"$3.err" | cat >"$3"
    echo "${PIPESTATUS[0]}" >"$3.status"
}
# The identifier lines of a run, without the CR of the line ends, sorted.
ids_of() { tr -d '\r' <"$1" | grep -a '^VID:' | sort; }

# Wine starts its services, the bus driver among them, with the first program,
# here a 64-bit one (when the 32-bit .exe was the first, the devices came but
# the driver package named none of them, in the one run tried); the devices
# arrive one by one and are named as they come. The .exe is run until it lists
# as many devices as expected with the gadget's function named, twice in a row
# the same, or the time is up.
started=$(cut -d. -f1 /proc/uptime)
/usr/lib/wine/wineserver -p
"$wine64" reg query 'HKLM\System\CurrentControlSet\Enum\ROOT' >/dev/null 2>&1
runs=0 previous=
while :; do
    run "$wine" "$exe" out.first
    runs=$((runs + 1))
    now=$(cut -d. -f1 /proc/uptime)
    if [ "$(ids_of out.first | wc -l)" -eq "$expected" ] && grep -a -q -F "$(ansi "$function_name")" out.first &&
       [ -n "$previous" ] && cmp -s out.first "$previous"; then
        break
    fi
    [ $((now - started)) -ge 240 ] && break
    cp out.first out.previous
    previous=out.previous
    sleep 2
done
say "info $(uptime) s: wine: the .exe run $runs times in $((now - started)) s until the list held still"

# The 32-bit .exe, as shipped, into a pipe: status 0, nothing on standard
# error, CR LF line ends.
run "$wine" "$exe" out.exe
status=$(cat out.exe.status)
[ "$status" -eq 0 ] || fail "usbreport.exe: status $status"
[ -s out.exe.err ] && fail "usbreport.exe wrote to standard error: $(head -c 200 out.exe.err | cat -v)"
lines=$(wc -l <out.exe)
if [ "$lines" -gt 0 ] && [ "$(grep -a -c $'\r$' out.exe)" -eq "$lines" ]; then
    say "ok wine: usbreport.exe: status 0, nothing on standard error, $lines lines, each ending in CR LF"
else
    fail "usbreport.exe: $lines lines, not every one with CR LF"
fi

# a. The identifier lines, as a multiset, are the tool's of this boot and one
# for each function of each composite device.
ids_of out.exe >exe.ids
if cmp -s expected.ids exe.ids; then
    say "ok wine: the .exe's $expected identifier lines are the tool's $(wc -l <linux.out | awk '{print $1 / 2}') and one for each of $functions functions"
else
    fail "the .exe's identifier lines differ from the tool's and the functions' (< expected, > .exe):"
    show_difference expected.ids exe.ids
fi

# b, c. The gadget and its function named from the driver package, in the
# ANSI code page's bytes, its other function without a description; every
# other device shows (null).
tr -d '\r' <out.exe | awk '/^VID:/ { print previous "\t" $0 } { previous = $0 }' >pairs
grep -a -F "	VID:1209 PID: C0DE" pairs | cut -f1 | sort >exe.composite
if cmp -s expected.composite exe.composite; then
    say "ok wine: the driver package names the gadget and one function, in code page 1252: $(cat -v exe.composite | tr '\n' '|')"
else
    fail "the composite gadget's descriptions (< expected, > .exe):"
    show_difference expected.composite exe.composite
fi
unnamed=$(grep -a -v -F "	VID:1209 PID: C0DE" pairs | grep -a -v -c -F "Device: (null)	")
if [ "$unnamed" -eq 0 ]; then
    say "ok wine: every device that no driver package names shows (null) ($(grep -a -v -c -F "	VID:1209 PID: C0DE" pairs))"
else
    fail "$unnamed devices that no driver package names have a description:"
    grep -a -v -F "	VID:1209 PID: C0DE" pairs | grep -a -v -F "Device: (null)	" | head -n 5 | cat -v >&3
fi

# d. The 64-bit .exe gives the same bytes.
run "$wine64" "$exe64" out.exe64
status=$(cat out.exe64.status)
if [ "$status" -eq 0 ] && [ ! -s out.exe64.err ] && cmp -s out.exe out.exe64; then
    say "ok wine: the 64-bit .exe gives the same bytes, status 0, nothing on standard error"
else
    fail "the 64-bit .exe: status $status, standard error '$(head -c 200 out.exe64.err | cat -v)', output (< 32-bit, > 64-bit):"
    show_difference out.exe out.exe64
fi

# On a console the descriptions show with their own letters: the screen
# holds the pipe's lines decoded from code page 1252 (none is longer than a
# row).
screen=$dir/screen
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
"$wine64" "$screen_helper" 0 "$(windows_path "$screen")" "$(windows_path "$exe")" >/dev/null 2>screen.err
status=$?
iconv -f CP1252 -t UTF-8 out.exe | tr -d '\r' | sed 's/ *$//' >screen.expected
if [ "$status" -eq 0 ] && tail -n +2 "$screen" 2>/dev/null | cmp -s screen.expected -; then
    say "ok wine: on a console the gadget shows as '$device_name', its function as '$function_name'"
else
    fail "the console's screen: status $status $(head -c 200 screen.err | cat -v) (< expected, > screen):"
    tail -n +2 "$screen" 2>/dev/null | show_difference screen.expected -
fi

# An unplugged device: Windows leaves it out of the present devices
# (DIGCF_PRESENT), and Wine 8's SetupAPI has been seen to keep listing it. What
# Wine does is reported, not checked: it is Wine's behaviour, not the tool's.
# Gadget 1 is unplugged from the kernel, and the 64-bit .exe run once it has
# gone from sysfs.
vendor=$(sed -n '2s/^[^ ]* \([^ ]*\) .*/\1/p' gadgets) product=$(sed -n '2s/^[^ ]* [^ ]* \([^ ]*\) .*/\1/p' gadgets)
ids="VID:$(printf '%04X' "$vendor") PID: $(printf '%04X' "$product")"
bus=$(basename /sys/devices/platform/dummy_hcd.1/usb*)
if echo >/sys/kernel/config/usb_gadget/g1/UDC; then
    for _ in $(seq 50); do [ -e "/sys/bus/usb/devices/${bus#usb}-1" ] || break; sleep 0.2; done
    sleep 5
    run "$wine64" "$exe64" out.unplugged
    if [ -e "/sys/bus/usb/devices/${bus#usb}-1" ]; then
        say "info wine: gadget 1 did not leave sysfs when unplugged"
    elif tr -d '\r' <out.unplugged | grep -a -q -x "$ids"; then
        say "info wine: gadget 1 ($ids), unplugged from the kernel, is still listed (Windows would not list it)"
    else
        say "info wine: gadget 1 ($ids), unplugged from the kernel, is no longer listed"
    fi
else
    say "info wine: gadget 1 could not be unplugged"
fi

/usr/lib/wine/wineserver -k
exit "$failures"

#!/usr/bin/env bash
# The autopkgtest debian/tests/real-sys, which checks the installed tool against
# the testbed's own /sys, run here on fixture buses mounted over /sys/bus in a
# private mount namespace: it must pass the real tool, and fail tools that are
# wrong in one way each (stubs on its PATH as usbreport, most of them the real
# tool with its output or status changed).
# Usage: real_sys_test.sh path/to/usbreport
set -u
exe=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
real_sys=$here/../debian/tests/real-sys
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A private mount namespace in which /sys/bus can be mounted over: a plain one
# where that is allowed (root), else one inside a user namespace of our own.
# (cli_test.sh goes further where the root's propagation cannot be changed.)
mounts_sys_bus='mount -t tmpfs none /sys/bus'
if unshare -m sh -c "$mounts_sys_bus" 2>/dev/null; then
    private=(unshare -m)
elif unshare -rm sh -c "$mounts_sys_bus" 2>/dev/null; then
    private=(unshare -rm)
else
    echo "SKIP: no private mount namespace here in which /sys/bus can be mounted over"
    exit 77
fi

# A device as the kernel lays it out (as in cli_test.sh): the uevent, and the
# product string where one is given.
device() {  # bus name idVendor idProduct busnum devnum [product]
    local dir="$work/$1/devices/$2"
    mkdir -p "$dir"
    printf 'MAJOR=189\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=%x/%x/100\nTYPE=0/0/0\n' "0x$3" "0x$4" \
        >"$dir/uevent"
    printf 'BUSNUM=%03d\nDEVNUM=%03d\n' "$5" "$6" >>"$dir/uevent"
    [ $# -ge 7 ] && printf '%s\n' "$7" >"$dir/product"
    ln -s "../devices/$2" "$work/$1/bus/$2"
}
# The full bus: entries whose names sort otherwise than their numbers, an
# interface, a device without a product string, a product string with a
# control byte, and entries that are no devices (no uevent; another DEVTYPE; a
# PRODUCT= that is not well-formed).
mkdir -p "$work"/{full,empty}/bus
device full usb2 1d6b 0003 2 1 "xHCI Host Controller"
device full usb1 1d6b 0002 1 1 "xHCI Host Controller"
device full 1-10 046d c52b 1 10 "USB Receiver"
device full 1-2 0781 5567 1 2
device full 1-3 0bda 8153 1 3 $'USB\t10/100/1000 LAN'
mkdir -p "$work/full/devices/1-10:1.0"
printf 'DEVTYPE=usb_interface\nPRODUCT=46d/c52b/1201\nINTERFACE=3/1/1\n' >"$work/full/devices/1-10:1.0/uevent"
ln -s "../devices/1-10:1.0" "$work/full/bus/1-10:1.0"
mkdir -p "$work/full/devices/1-5" && ln -s "../devices/1-5" "$work/full/bus/1-5"
device full 1-6 1234 5678 1 6 "Not a device"
sed -i 's/^DEVTYPE=usb_device$/DEVTYPE=usb_interface/' "$work/full/devices/1-6/uevent"
device full 1-7 1234 5678 1 7 "Malformed"
sed -i 's/^PRODUCT=.*/PRODUCT=12345\/5678\/100/' "$work/full/devices/1-7/uevent"

# The tools that real-sys runs as usbreport: the real one, and stubs.
mkdir -p "$work/stubs"
stub() {  # name body (sh, with the real tool as $real)
    mkdir -p "$work/stubs/$1"
    printf '#!/bin/sh\nreal=%q\n%s\n' "$exe" "$2" >"$work/stubs/$1/usbreport"
    chmod 755 "$work/stubs/$1/usbreport"
}
stub real 'exec "$real"'
stub silent-1 'exit 1'
stub silent-0 'exit 0'
stub status-1 '"$real"; exit 1'
stub status-0 '"$real"; exit 0'
stub stderr '"$real"; status=$?; echo note >&2; exit $status'
stub wrong-vendor '"$real" | sed "s/^VID:046D/VID:046E/"'
stub wrong-name '"$real" | sed "s/^Device: USB Receiver$/Device: USB Receivers/"'
stub reversed '"$real" | paste - - | tac | tr "\t" "\n"'
stub one-less '"$real" | head -n -2'
stub no-device '"$real" | grep -v -e "^Device: USB Receiver$" -e "^VID:046D"'
stub extra '"$real"; printf "Device: (null)\nVID:1234 PID: 5678\n"'

failures=0
# Runs real-sys in a namespace whose /sys/bus is $1 ("none": no USB bus, "no
# sysfs": no /sys/bus), with the stub $2 as usbreport; the files of $1's
# devices named by $3 made unreadable, and the capabilities that read them
# anyway dropped; expects its status $4 (0 passed, 1 failed).
check() {  # bus stub unreadable-files expected-status
    local bus=$1 stub=$2 unreadable=$3 expected=$4 setup status file
    case $bus in
        "no sysfs") setup='mount -t tmpfs none /sys' ;;
        none) setup='mount -t tmpfs none /sys/bus' ;;
        *) setup='mount -t tmpfs none /sys/bus && mkdir /sys/bus/usb && ln -s "$0" /sys/bus/usb/devices' ;;
    esac
    for file in $unreadable; do chmod 000 "$work/$bus/devices/$file"; done
    "${private[@]}" sh -c "$setup"' && shift && exec "$@"' "$work/$bus/bus" _ \
        setpriv --bounding-set=-dac_override,-dac_read_search --inh-caps=-dac_override,-dac_read_search \
        env PATH="$work/stubs/$stub:$PATH" sh "$real_sys" >"$work/log" 2>&1
    status=$?
    for file in $unreadable; do chmod 644 "$work/$bus/devices/$file"; done
    if [ "$status" -ne "$expected" ]; then
        printf 'FAIL real-sys on the bus "%s" (unreadable: %s) with the stub %s: status %s, not %s:\n' \
            "$bus" "${unreadable:-none}" "$stub" "$status" "$expected"
        sed 's/^/    /' "$work/log"
        failures=$((failures + 1))
    fi
}

for bus in full empty none "no sysfs"; do
    check "$bus" real "" 0
done
check full real "1-2/uevent" 0
check full real "1-10/product" 0
for stub in silent-1 silent-0 status-1 stderr wrong-vendor wrong-name reversed one-less no-device extra; do
    check full "$stub" "" 1
done
for stub in silent-1 stderr extra; do
    check empty "$stub" "" 1
done
check none silent-1 "" 1
check "no sysfs" silent-0 "" 1
check full status-0 "1-2/uevent" 1
check full status-0 "1-10/product" 1

[ "$failures" -eq 0 ] && echo "real_sys_test: all checks passed"
[ "$failures" -eq 0 ]

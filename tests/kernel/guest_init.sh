#!/bin/busybox sh
# shellcheck shell=dash disable=SC3028
# The test guest's /init: loads the USB stack, waits for QEMU's devices, plugs
# in gadgets with chosen strings, and checks usbreport against what sysfs says,
# read on its own by guest_probe, and against lsusb where the guest has it.
# Every build of the tool in the guest (config: tools; a 32-bit one beside the
# arm64 one) must give the same output and status.
# Results go to their own channel (config: results, the second serial port or a
# virtio-serial port), one line each: "ok ...", "FAIL ...", "info ...", then
# "done".
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
. /test/config

# The modules first: on arm the results channel is one of them. Failures are
# reported once the channel is open.
while read -r module parameters; do
    # shellcheck disable=SC2086
    insmod "/modules/$module.ko" $parameters || echo "$module" >>/tmp/insmod.failed
done </modules/order

# The channel appears when its driver has probed the device. Until then its
# name in /dev is no device, and a write there would make a plain file in the
# devtmpfs and lose every result: wait until it is a character device that opens.
n=0
until [ -c "$results" ] && true 2>/dev/null >"$results"; do
    if [ $n -ge 150 ]; then
        echo "usbreport test: $results did not appear" >/dev/console
        poweroff -f
    fi
    usleep 200000
    n=$((n + 1))
done
case $results in /dev/tty*) stty -F "$results" raw -echo 2>/dev/null ;; esac
exec 3>"$results"

failures=0
say() { printf '%s\n' "$*" >&3; }
# The results start on a line of their own: a few stray bytes come out of the
# Pi's mini UART, as QEMU models it, before the first.
printf '\n' >&3
say "results"
# Seconds since the guest's kernel started, for the phases' info lines.
uptime() { cut -d' ' -f1 /proc/uptime; }
fail() { say "FAIL $*"; failures=$((failures + 1)); }
finish() {
    say "done failures=$failures"
    sync
    poweroff -f
}
# Shows two files' difference, at most a few lines.
show_difference() {
    diff "$1" "$2" | head -n 12 >&3
}
# Runs a tool into a file that must equal another: status 0, nothing on
# standard error, and the same bytes.
check_run() {  # tool output expected what
    "$1" >"$2" 2>err
    status=$?
    [ "$status" -eq 0 ] || fail "$1 $4: status $status"
    [ -s err ] && fail "$1 $4: wrote to standard error: $(head -c 200 err)"
    cmp -s "$3" "$2" && return 0
    fail "$1 $4: output differs (< expected, > $1):"
    show_difference "$3" "$2"
    return 1
}

# Number of entries in the devices directory: devices, or everything.
count_devices() { ls /sys/bus/usb/devices | grep -vc :; }
count_entries() { ls /sys/bus/usb/devices | wc -l; }
# Waits until there are $1 devices and the whole directory has stopped changing
# for a second, at most $2 seconds.
settle() {
    want=$1 limit=$(($2 * 5)) steady=0 last=-1 tick=0
    while [ $tick -lt $limit ]; do
        now="$(count_devices) $(count_entries)"
        if [ "${now% *}" -eq "$want" ] && [ "$now" = "$last" ]; then
            steady=$((steady + 1))
            [ $steady -ge 5 ] && return 0
        else
            steady=0
        fi
        last=$now
        tick=$((tick + 1))
        usleep 200000
    done
    fail "$want USB devices expected, $(count_devices) present after $2 s"
    return 1
}

if [ -e /tmp/insmod.failed ]; then
    while read -r module; do fail "insmod $module"; done </tmp/insmod.failed
fi
mount -t configfs configfs /sys/kernel/config

settle "$qemu_devices" 60 || finish
say "info $(uptime) s: QEMU's $(count_devices) devices enumerated"

# Gadgets: one per dummy_hcd bus, each with the product string from its file
# ("missing": none written; "empty": an empty one). Each string is written in a
# single write: configfs keeps only the last write to an attribute.
gadgets=0
while read -r index vendor product string functions; do
    g=/sys/kernel/config/usb_gadget/g$index
    mkdir "$g" "$g/strings/0x409" "$g/configs/c.1"
    echo "$vendor" >"$g/idVendor"
    echo "$product" >"$g/idProduct"
    echo "usbreport tests" >"$g/strings/0x409/manufacturer"
    echo "G$index" >"$g/strings/0x409/serialnumber"
    case $string in
        missing) ;;
        empty) echo >"$g/strings/0x409/product" ;;
        *) dd if="/test/strings/$string" of="$g/strings/0x409/product" bs=4096 count=1 2>/dev/null ||
               fail "gadget $index: product string $string not taken" ;;
    esac
    for function in ${functions:-SourceSink}; do
        mkdir "$g/functions/$function.0"
        ln -s "$g/functions/$function.0" "$g/configs/c.1/"
    done
    echo "dummy_udc.$index" >"$g/UDC" || fail "gadget $index: not bound"
    gadgets=$((gadgets + 1))
done </test/gadgets
all=$((qemu_devices + gadgets))
settle "$all" 60 || finish
say "info $(uptime) s: $all devices, $(count_entries) entries, on $(ls -d /sys/bus/usb/devices/usb* | wc -l) buses"

# Each gadget's string reached sysfs as written: the checks below test what
# they claim to. The gadget of dummy_udc.N is device 1 of dummy_hcd.N's bus.
gadget_device() {  # index
    bus=$(basename /sys/devices/platform/dummy_hcd.$1/usb*)
    echo "/sys/bus/usb/devices/${bus#usb}-1"
}
written=0
while read -r index vendor product string functions; do
    device=$(gadget_device "$index")
    case $string in
        missing | empty) [ -e "$device/product" ] && say "info gadget $index ($string): sysfs has a product" ;;
        *) if printf '\n' | cat "/test/strings/$string" - | cmp -s - "$device/product"; then
               written=$((written + 1))
           else
               fail "gadget $index: sysfs product differs from the string written"
           fi ;;
    esac
done </test/gadgets
say "ok $written gadgets' product strings reached sysfs as written"

# The tool against what sysfs implies, byte for byte.
cd /tmp || finish
guest_probe expect six >expected || fail "guest_probe expect six"
for tool in $tools; do
    check_run "$tool" "out.$tool" expected "against sysfs" &&
        say "ok $tool: output matches sysfs byte for byte ($(wc -l <"out.$tool") lines)"
done
if [ "$(grep -c '^Device: ' expected)" -ne "$all" ]; then
    fail "sysfs reader: $(grep -c '^Device: ' expected) devices, $all expected"
fi

# The wine guest: the Windows .exe under Wine, against the tool's lines of
# this boot. Wine and its prefix are the host's, shared read-only over
# virtio-9p; a tmpfs laid over them with overlayfs takes what Wine writes,
# and the checks run in that root (wine_guest.sh), with the guest's own
# /proc, /sys and /dev, where Wine's USB bus driver finds the devices through
# libusb.
if [ -n "${wine_script:-}" ]; then
    mkdir -p /host /layer /wine
    if mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host &&
       mount -t tmpfs tmpfs /layer && mkdir /layer/upper /layer/work &&
       mount -t overlay overlay -o lowerdir=/host,upperdir=/layer/upper,workdir=/layer/work /wine &&
       mount -t proc proc /wine/proc && mount -t sysfs sysfs /wine/sys &&
       mount -t devtmpfs devtmpfs /wine/dev && mkdir -p /wine/dev/shm /wine/dev/pts &&
       ln -sf /proc/self/fd /wine/dev/fd &&
       mount -t tmpfs tmpfs /wine/dev/shm && mount -t devpts devpts /wine/dev/pts &&
       mount -t configfs configfs /wine/sys/kernel/config &&
       mount -t tmpfs tmpfs /wine/run && mkdir /wine/run/usbreport; then
        # The host's /tmp stays in view, as the test's files may lie there (a
        # checkout under /tmp); only the host's Wine servers' sockets there are
        # hidden (overlayfs whiteouts), so that Wine starts a server of its own.
        rm -rf /wine/tmp/.wine-*
        say "info $(uptime) s: the host's root mounted, Wine starts"
        cp out.usbreport /wine/run/usbreport/linux.out
        # Each gadget's functions, for the composite devices' lines.
        cp /test/gadgets /wine/run/usbreport/gadgets
        chroot /wine /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LC_ALL=C.UTF-8 \
            WINEPREFIX="$wine_prefix" /bin/bash "$wine_script" /run/usbreport "$wine_inf" \
            "$wine_exe" "$wine_exe64" "$wine_screen"
        status=$?
        [ "$status" -eq 0 ] || fail "wine_guest.sh: $status checks failed"
    else
        fail "the host's root not mounted with a tmpfs over it"
    fi
    finish
fi

# The same lines from each device's uevent and product, and every uevent
# agreeing with the attributes it repeats.
guest_probe expect two >expected.uevent
if cmp -s expected expected.uevent; then
    say "ok uevent and product give the same lines as the six attribute files"
else
    fail "uevent and product give other lines (< six files, > two files):"
    show_difference expected expected.uevent
fi
if guest_probe uevent >uevent.out; then
    say "ok $(tail -n 1 uevent.out)"
else
    fail "uevent disagrees with the attributes:"
    head -n 12 uevent.out >&3
fi

# A hardware database: the gadget without a product string is named from it,
# as lsusb names it; every other device keeps the line it had.
mkdir -p /etc/udev && cp /test/hwdb.bin /etc/udev/hwdb.bin
awk -v ids="$named_ids" -v name="Device: $named_model" \
    '{ line[NR] = $0 } END { for (i = 1; i <= NR; i++) print (line[i + 1] == ids ? name : line[i]) }' \
    out.usbreport >expected.named
unnamed=$(awk -v ids="$named_ids" '$0 == ids { print previous } { previous = $0 }' out.usbreport)
[ "$unnamed" = "Device: (null)" ] ||
    fail "without a database the gadget without a product string shows '$unnamed'"
for tool in $tools; do
    check_run "$tool" "named.$tool" expected.named "with a database" &&
        say "ok $tool with a database: the gadget without a product string is named, all other lines stay"
done
if [ "$lsusb" = yes ]; then
    shown=$(lsusb -d 0001:ffff | sed -n 's/^Bus [0-9]* Device [0-9]*: ID 0001:ffff //p')
    if [ "$shown" = "$named_vendor $named_model" ]; then
        say "ok lsusb gives the gadget the same model name: $named_model"
    else
        fail "lsusb names the gadget '$shown', not '$named_vendor $named_model'"
    fi
fi

# The set of VID:PID against lsusb's, and whole runs of each timed, where both
# list the same devices.
if [ "$lsusb" != yes ]; then
    say "info no lsusb in this guest"
elif lsusb >lsusb.out 2>lsusb.err; then
    sed -n 's/^Bus [0-9]* Device [0-9]*: ID \([0-9a-f]\{4\}\):\([0-9a-f]\{4\}\).*/\1:\2/p' lsusb.out |
        tr a-f A-F | sort >ids.lsusb
    sed -n 's/^VID:\(....\) PID: \(....\)$/\1:\2/p' out.usbreport | sort >ids.usbreport
    if [ "$(wc -l <ids.lsusb)" -eq "$all" ] && cmp -s ids.lsusb ids.usbreport; then
        say "ok the same $all VID:PID as lsusb"
        if runs=$(guest_probe runs "$run_rounds" usbreport lsusb); then
            say "info $(uptime) s: $runs"
        else
            fail "whole runs not timed: $runs"
        fi
    else
        fail "VID:PID differ from lsusb's (< lsusb, > usbreport):"
        show_difference ids.lsusb ids.usbreport
    fi
else
    fail "lsusb failed: $(head -c 200 lsusb.err)"
fi

# Output that cannot be written.
for tool in $tools; do
    "$tool" >/dev/full 2>err
    status=$?
    if [ "$status" -eq 1 ] && [ ! -s err ]; then
        say "ok $tool: status 1 on a full device, nothing on standard error"
    else
        fail "$tool /dev/full: status $status, standard error: $(head -c 200 err)"
    fi
done

# The old six-file read against the uevent and product read, side by side.
say "info $(uptime) s: $(guest_probe time "$timing_rounds")"

# Unplug race: one gadget is unbound and bound again, over and over, while the
# tool runs over and over (each build of it in turn). Every run ends with
# status 0 and lists the others as the settled run with the database did
# (checked against sysfs above, so that a difference is reported once); the
# toggled device is either there whole or not at all.
# Each plug or unplug is let finish before the next, which comes at a random
# moment (RANDOM is below 32768): a gadget pulled in the middle of its
# enumeration sends the hub into seconds of retries, during which every run
# would only wait.
g=/sys/kernel/config/usb_gadget/g$race_gadget
lines=$(grep -n -F -x -f "/test/race_lines" named.usbreport | cut -d: -f1 | tr '\n' ' ')
set -- $lines
if [ $# -ne 2 ] || [ $(($2 - $1)) -ne 1 ]; then
    fail "race: the toggled device's two lines are not in the tool's output"
    finish
fi
cp named.usbreport with
sed "$1,$2d" named.usbreport >without
set -- $tools
device=$(gadget_device "$race_gadget")
wait_for() {  # test, at most 10 s
    n=0
    while ! test "$@" && [ $n -lt 500 ]; do
        usleep 20000
        n=$((n + 1))
    done
}
: >/tmp/cycles
(
    while [ ! -e /tmp/stop ]; do
        echo >"$g/UDC"
        wait_for ! -e "$device"
        usleep $((RANDOM * 10))
        echo "dummy_udc.$race_gadget" >"$g/UDC"
        wait_for -e "$device/product"
        usleep $((RANDOM * 30))
        echo >>/tmp/cycles
    done
) &
toggler=$!
# At least $race_runs runs, and on through $race_cycles unplugs and plugs
# however fast the tool is (but never past ten times as many runs).
cycles() { wc -l </tmp/cycles; }
with=0 without=0 bad=0 run=0
while [ $run -lt "$race_runs" ] ||
      { [ "$(cycles)" -lt "$race_cycles" ] && [ $run -lt $((race_runs * 10)) ]; }; do
    eval "tool=\${$((run % $# + 1))}"
    "$tool" >race.out 2>race.err
    status=$?
    if [ "$status" -ne 0 ] || [ -s race.err ]; then
        bad=$((bad + 1))
        [ $bad -le 3 ] && fail "race run $run ($tool): status $status, standard error: $(head -c 200 race.err)"
    elif cmp -s race.out with; then
        with=$((with + 1))
    elif cmp -s race.out without; then
        without=$((without + 1))
    else
        bad=$((bad + 1))
        if [ $bad -le 3 ]; then
            fail "race run $run ($tool): neither with the whole device nor without it (< with, > run):"
            show_difference with race.out
        fi
    fi
    run=$((run + 1))
done
touch /tmp/stop
wait $toggler
say "info $(uptime) s: race: $(cycles) unplugs and plugs; $run runs of $*: $with with the toggled device, $without without, $bad wrong"
if [ $bad -eq 0 ] && [ $with -gt 0 ] && [ $without -gt 0 ]; then
    say "ok race: every run whole, with and without the toggled device"
elif [ $bad -eq 0 ]; then
    fail "race: the device was never seen both plugged and unplugged"
fi

finish

#!/usr/bin/env bash
# usbreport on a real Linux kernel's USB stack: Debian's kernel boots under QEMU
# (software emulation) with emulated xHCI, EHCI, UHCI and OHCI controllers, a hub
# with devices behind it, and USB gadgets on dummy_hcd whose strings the test
# chooses. guest_init.sh runs the checks inside the guest; their results come
# back over the second serial port, apart from the kernel's messages.
# Usage: linux_kernel_test.sh path/to/usbreport path/to/guest_probe KERNEL_CACHE
set -u
tool=$(realpath "$1")
probe=$(realpath "$2")
cache=$3
here=$(dirname "$(realpath "$0")")

skip() { echo "SKIP: $*"; exit 77; }
qemu=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 not installed"
busybox=$(command -v busybox) || skip "busybox not installed"
ldd "$busybox" 2>/dev/null | grep -q "=>" && skip "$busybox is not statically linked (install busybox-static)"
lsusb=$(command -v lsusb) || skip "lsusb not installed (usbutils)"
if ! bash "$here/fetch_kernel.sh" "$cache"; then
    skip "Debian's kernel could not be fetched into $cache"
fi

work=$(mktemp -d /tmp/usbreport-kernel-XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,usr/bin,modules,test,proc,sys,dev,tmp}

# Programs, with the shared libraries that ldd lists for them (none for a
# statically linked one).
install_program() {  # path
    cp "$1" "$root/usr/bin/"
    ldd "$1" 2>/dev/null | grep -o '/[^ ]*' | while read -r library; do
        mkdir -p "$root$(dirname "$library")"
        cp -L "$library" "$root$library"
    done
}
cp "$busybox" "$root/bin/busybox"
install_program "$tool"
install_program "$probe"
install_program "$lsusb"
[ "$(basename "$tool")" = usbreport ] || mv "$root/usr/bin/$(basename "$tool")" "$root/usr/bin/usbreport"
cp "$here/guest_init.sh" "$root/init"
chmod +x "$root/init"

# Modules, each after those it depends on (from its .modinfo depends=; the
# package has no modules.dep).
module_file() {  # name, with - or _
    local name
    for name in "$1" "${1//-/_}" "${1//_/-}"; do
        [ -f "$cache/modules/$name.ko" ] && { echo "$cache/modules/$name.ko"; return; }
    done
    return 1
}
declare -A loaded=()
load() {  # name [parameters]
    local file dependency
    file=$(module_file "$1") || { echo "FAIL: module $1 not in the kernel package"; exit 1; }
    [ -n "${loaded[$1]:-}" ] && return
    for dependency in $(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
        load "$dependency"
    done
    loaded[$1]=1
    cp "$file" "$root/modules/"
    echo "$(basename "$file" .ko) ${*:2}" >>"$root/modules/order"
}

# The gadgets: index, idVendor, idProduct, product string. The last one is
# plugged in and out in the unplug race.
strings=$root/test/strings
mkdir -p "$strings"
c0=$(printf 'C0:%b|DEL:\177|end' "$(printf '\\%03o' $(seq 1 31))")
printf '%s' "$c0" >"$strings/c0"
printf 'C1:%b CSI:\302\23331mred' "$(for b in $(seq 128 159); do printf '\\302\\%03o' "$b"; done)" \
    >"$strings/c1"
printf 'NBSP:\302\240 caf\303\251 \346\227\245\346\234\254\350\252\236 \302\277\303\277 \342\202\254 \360\237\224\214' \
    >"$strings/text"
long="Long product string, as long as a USB string descriptor allows: 126 bytes"
while [ ${#long} -lt 126 ]; do long="$long."; done
printf '%s' "$long" >"$strings/long"
cat >"$root/test/gadgets" <<'EOF'
0 0x1209 0xc0c0 c0
1 0x1209 0xc1c1 c1
2 0x1209 0xabcd text
3 0xfeed 0x0000 empty
4 0x0001 0xffff missing
5 0x1209 0x0001 long
EOF
gadgets=$(wc -l <"$root/test/gadgets")
race_gadget=$((gadgets - 1))
read -r _ vendor product _ < <(tail -n 1 "$root/test/gadgets")
vendor=${vendor#0x} product=${product#0x}
printf 'Device: %s\nVID:%s PID: %s\n' "$long" "${vendor^^}" "${product^^}" >"$root/test/race_lines"

for module in usb-common usbcore ehci-hcd ehci-pci uhci-hcd ohci-hcd ohci-pci xhci-hcd xhci-pci \
              hid usbhid configfs udc-core libcomposite usb_f_ss_lb; do
    load "$module"
done
load dummy_hcd "num=$gadgets"

# QEMU's USB devices: four host controllers, a hub on the xHCI bus with
# devices behind it, and devices of several classes on every controller.
: >"$work/stick.img" && truncate -s 1M "$work/stick.img"
# shellcheck disable=SC2054
usb=(
    -device qemu-xhci,id=xhci,p2=8,p3=8
    -device usb-ehci,id=ehci
    -device piix3-usb-uhci,id=uhci
    -device pci-ohci,id=ohci
    -device usb-hub,bus=xhci.0,port=1
    -device usb-kbd,bus=xhci.0,port=1.1
    -device usb-mouse,bus=xhci.0,port=1.2
    -device usb-tablet,bus=xhci.0,port=1.3
    -device usb-ccid,bus=xhci.0,port=1.4
    -chardev file,id=usbserial,path="$work/usbserial.out"
    -device usb-serial,bus=xhci.0,port=1.5,chardev=usbserial
    -device usb-uas,bus=xhci.0,port=2
    -drive if=none,id=stick,format=raw,file="$work/stick.img"
    -device usb-storage,bus=ehci.0,port=1,drive=stick
    -device usb-kbd,bus=uhci.0,port=1
    -device usb-wacom-tablet,bus=uhci.0,port=2
    -chardev file,id=braille,path="$work/braille.out"
    -device usb-braille,bus=ohci.0,port=1,chardev=braille
    -audiodev none,id=sound0
    -device usb-audio,bus=ohci.0,port=2,audiodev=sound0
    -netdev hubport,id=net0,hubid=0
    -device usb-net,bus=ohci.0,port=3,netdev=net0
)
# Root hubs: two of the xHCI's (USB 2 and USB 3), one of every other
# controller's, one of each dummy_hcd; then one per -device on a USB bus.
qemu_devices=$((2 + 3 + gadgets + $(printf '%s\n' "${usb[@]}" | grep -c '^usb-.*,bus=')))

cat >"$root/test/config" <<EOF
qemu_devices=$qemu_devices
race_gadget=$race_gadget
race_runs=120
race_cycles=20
timing_rounds=300
EOF

(cd "$root" && find . | "$busybox" cpio -o -H newc 2>/dev/null) >"$work/initramfs.cpio" ||
    { echo "FAIL: initramfs not built"; exit 1; }

echo "kernel: $(cat "$cache/package")"
echo "usbreport: $(ldd "$tool" 2>/dev/null | grep -c /) shared libraries copied into the guest"
started=$(date +%s)
timeout -k 5 "${USBREPORT_GUEST_TIMEOUT:-200}" "$qemu" \
    -machine q35,accel=tcg -m 512 -smp 2 -nodefaults -display none -no-reboot \
    -kernel "$cache/vmlinuz" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 loglevel=4" \
    -serial file:"$work/console.log" -serial file:"$work/results" \
    "${usb[@]}" </dev/null >"$work/qemu.out" 2>&1
qemu_status=$?
echo "guest ran $(($(date +%s) - started)) s"

# Device strings in the results may hold any byte: show them escaped.
cat -v "$work/results"
if ! grep -qx 'done failures=0' "$work/results"; then
    [ $qemu_status -eq 124 ] && echo "FAIL: the guest did not finish in time"
    grep -q '^done ' "$work/results" || echo "FAIL: the guest did not report to the end (QEMU status $qemu_status)"
    echo "--- QEMU:"
    cat -v "$work/qemu.out" | tail -n 20
    echo "--- the guest's kernel messages, last lines:"
    cat -v "$work/console.log" | tail -n 40
    exit 1
fi
grep -q '^FAIL' "$work/results" && exit 1
echo "linux-kernel: all checks passed"

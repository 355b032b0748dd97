#!/usr/bin/env bash
# usbreport on a real Linux kernel's USB stack: Debian's kernel for DEBARCH
# (amd64, arm64 or armhf; default amd64) boots under QEMU (software emulation)
# with emulated xHCI, EHCI, OHCI and (on amd64) UHCI controllers, a hub with
# devices behind it, and USB gadgets on dummy_hcd whose strings the test
# chooses. guest_init.sh runs the checks inside the guest; their results come
# back over a channel of their own, apart from the kernel's messages.
# A hardware database made with systemd-hwdb (from HWDB_CACHE, filled by
# tests/hwdb/fetch_systemd_hwdb.sh) names the gadget without a product string.
# Usage: linux_kernel_test.sh path/to/usbreport path/to/guest_probe KERNEL_CACHE DEBARCH HWDB_CACHE
set -u
tool=$(realpath "$1")
probe=$(realpath "$2")
cache=$3
arch=${4:-amd64}
hwdb_cache=${5:-}
here=$(dirname "$(realpath "$0")")

skip() { echo "SKIP: $*"; exit 77; }

# What differs by architecture: the emulator and machine, the ELF machine of
# the programs, the console, the channel the results come back over, and the
# controller for the full-speed devices that amd64 puts on UHCI (Debian's arm
# kernels have no UHCI driver: OHCI takes them there). Every arm guest sends
# its results over virtio-serial, as virt has a single UART. Foreign programs'
# libraries come from the cross compiler's directory (sysroot).
# shellcheck disable=SC2054
case $arch in
    amd64)
        qemu_program="qemu-system-x86_64" qemu_package="qemu-system-x86"
        machine=(-machine q35,accel=tcg)
        elf_machine="Advanced Micro Devices X86-64" console=ttyS0 sysroot=
        results_device=/dev/ttyS1 results=(-serial file:RESULTS)
        channel_modules=()
        full_speed_controller=piix3-usb-uhci full_speed_modules=(uhci-hcd) ;;
    arm64 | armhf)
        if [ "$arch" = arm64 ]; then
            # -cpu max alone emulates pointer authentication's QARMA, which
            # makes the guest 2 to 2.5 times slower.
            qemu_program="qemu-system-aarch64"
            machine=(-machine virt,accel=tcg -cpu max,pauth-impdef=on)
            elf_machine=AArch64 sysroot=/usr/aarch64-linux-gnu
        else
            qemu_program="qemu-system-arm"
            machine=(-machine virt,highmem=off,accel=tcg -cpu cortex-a15)
            elf_machine=ARM sysroot=/usr/arm-linux-gnueabihf
        fi
        qemu_package="qemu-system-arm" console=ttyAMA0
        results_device=/dev/vport0p1
        results=(-device virtio-serial-device -chardev file,id=results,path=RESULTS
                 -device virtserialport,chardev=results,name=results)
        channel_modules=(virtio_mmio virtio_console)
        full_speed_controller=pci-ohci full_speed_modules=() ;;
    *) echo "FAIL: no guest for architecture $arch"; exit 1 ;;
esac

qemu=$(command -v "$qemu_program") || skip "$qemu_program not installed ($qemu_package)"
host_busybox=$(command -v busybox) || skip "busybox not installed"
ldd "$host_busybox" 2>/dev/null | grep -q "=>" && skip "$host_busybox is not statically linked (install busybox-static)"
lsusb=
if [ "$arch" = amd64 ]; then
    lsusb=$(command -v lsusb) || skip "lsusb not installed (usbutils)"
fi
if ! bash "$here/fetch_kernel.sh" "$cache" "$arch"; then
    skip "Debian's $arch kernel could not be fetched into $cache"
fi
busybox=$host_busybox
[ "$arch" = amd64 ] || busybox=$cache/busybox
[ -n "$hwdb_cache" ] && [ -x "$hwdb_cache/systemd-hwdb" ] ||
    skip "no systemd-hwdb in '$hwdb_cache' (tests/hwdb/fetch_systemd_hwdb.sh fetches it)"

for program in "$tool" "$probe" "$busybox"; do
    if ! LC_ALL=C readelf -h "$program" 2>/dev/null | grep -q "Machine: *$elf_machine\$"; then
        echo "FAIL: $program is not an $arch program ($elf_machine)"
        exit 1
    fi
done

work=$(mktemp -d /tmp/usbreport-kernel-XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,usr/bin,modules,test,proc,sys,dev,tmp}

# The loader and shared libraries a program needs, each as "host-path
# guest-path": from ldd for one of this machine's; for a foreign one, from its
# ELF interpreter and NEEDED entries, found in the sysroot's lib (the host's
# ldd cannot read it). None for a statically linked program.
libraries() {  # program
    if [ -z "$sysroot" ]; then
        ldd "$1" 2>/dev/null | grep -o '/[^ ]*' | while read -r library; do echo "$library $library"; done
        return
    fi
    local interpreter queue=("$1") file name
    declare -A seen=()
    interpreter=$(LC_ALL=C readelf -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
    if [ -n "$interpreter" ]; then
        echo "$sysroot/lib/$(basename "$interpreter") $interpreter"
        seen[$(basename "$interpreter")]=1
    fi
    while [ ${#queue[@]} -gt 0 ]; do
        file=${queue[0]} queue=("${queue[@]:1}")
        for name in $(LC_ALL=C readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
            [ -n "${seen[$name]:-}" ] && continue
            seen[$name]=1
            [ -e "$sysroot/lib/$name" ] || { echo "FAIL: $name, needed by $file, not in $sysroot/lib" >&2; continue; }
            echo "$sysroot/lib/$name /lib/$name"
            queue+=("$sysroot/lib/$name")
        done
    done
}
install_program() {  # path [name in the guest]
    cp "$1" "$root/usr/bin/${2:-$(basename "$1")}"
    libraries "$1" | while read -r library guest_path; do
        mkdir -p "$root$(dirname "$guest_path")"
        cp -L "$library" "$root$guest_path"
    done
}
cp "$busybox" "$root/bin/busybox"
chmod +x "$root/bin/busybox"
install_program "$tool" usbreport
install_program "$probe" guest_probe
[ -n "$lsusb" ] && install_program "$lsusb"
cp "$here/guest_init.sh" "$root/init"
chmod +x "$root/init"

# Modules, each after those it depends on (from its .modinfo depends=; the
# package has no modules.dep), leaving out those built into the kernel (the
# armhf kernel has usb-common built in).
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
    grep -q "/\(${1//[-_]/[-_]}\)\.ko$" "$cache/modules.builtin" && return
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

# The database the guest is given once the tool has been checked without one,
# compiled by systemd-hwdb (the same file format on every architecture).
mkdir -p "$work/hwdb/lib/udev/hwdb.d"
cp "$here/guest.hwdb" "$work/hwdb/lib/udev/hwdb.d/"
"$hwdb_cache/systemd-hwdb" update --root="$work/hwdb" --usr ||
    { echo "FAIL: systemd-hwdb did not compile the guest's database"; exit 1; }
cp "$work/hwdb/lib/udev/hwdb.bin" "$root/test/hwdb.bin"
hwdb_value() { sed -n "s/^ $1=//p" "$here/guest.hwdb"; }

for module in "${channel_modules[@]}" usb-common usbcore ehci-hcd ehci-pci "${full_speed_modules[@]}" \
              ohci-hcd ohci-pci xhci-hcd xhci-pci hid usbhid configfs udc-core libcomposite usb_f_ss_lb; do
    load "$module"
done
load dummy_hcd "num=$gadgets"

# QEMU's USB devices: four host controllers, a hub on the xHCI bus with
# devices behind it, and devices of several classes on every controller. The
# full-speed one (fs) is UHCI on amd64 and another OHCI on arm.
: >"$work/stick.img" && truncate -s 1M "$work/stick.img"
# shellcheck disable=SC2054
usb=(
    -device qemu-xhci,id=xhci,p2=8,p3=8
    -device usb-ehci,id=ehci
    -device "$full_speed_controller",id=fs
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
    -device usb-kbd,bus=fs.0,port=1
    -device usb-wacom-tablet,bus=fs.0,port=2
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
run_rounds=30
results=$results_device
lsusb=${lsusb:+yes}
named_ids='VID:0001 PID: FFFF'
named_vendor='$(hwdb_value ID_VENDOR_FROM_DATABASE)'
named_model='$(hwdb_value ID_MODEL_FROM_DATABASE)'
EOF

(cd "$root" && find . | "$host_busybox" cpio -o -H newc 2>/dev/null) >"$work/initramfs.cpio" ||
    { echo "FAIL: initramfs not built"; exit 1; }

echo "kernel: $(head -n 1 "$cache/package")"
echo "usbreport: $(libraries "$tool" | wc -l) shared objects (loader and libraries) copied into the guest"
started=$(date +%s)
timeout -k 5 "${USBREPORT_GUEST_TIMEOUT:-200}" "$qemu" \
    "${machine[@]}" -m 512 -smp 2 -nodefaults -display none -no-reboot \
    -kernel "$cache/vmlinuz" -initrd "$work/initramfs.cpio" \
    -append "console=$console panic=-1 loglevel=4" \
    -serial file:"$work/console.log" "${results[@]//RESULTS/$work/results}" \
    "${usb[@]}" </dev/null >"$work/qemu.out" 2>&1
qemu_status=$?
echo "$arch guest ran $(($(date +%s) - started)) s"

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
echo "linux-kernel: all checks passed on the $arch kernel"

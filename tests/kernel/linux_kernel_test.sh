#!/usr/bin/env bash
# usbreport on a real Linux kernel's USB stack: Debian's kernel for GUEST boots
# under QEMU (software emulation), with USB devices of QEMU's and USB gadgets on
# dummy_hcd whose strings the test chooses. guest_init.sh runs the checks inside
# the guest; their results come back over a channel of their own, apart from
# the kernel's messages. The guests:
#   amd64, arm64, armhf, Debian's kernel for that architecture on a PC (q35) or
#   riscv64              on virt (riscv64: Debian 13's), with xHCI, EHCI, OHCI
#                        and (amd64) UHCI controllers and a hub with devices
#                        behind it;
#   rpi                  Debian's Raspberry Pi kernel (armel) on QEMU's raspi0,
#                        a Pi Zero, with a hub and devices on the Pi's own DWC2
#                        controller.
# A hardware database made with systemd-hwdb (from HWDB_CACHE, filled by
# tests/hwdb/fetch_systemd_hwdb.sh) names the gadget without a product string.
# TOOL32, if given, is a 32-bit ARM build of the tool that the arm64 guest runs
# beside the tool, in AArch32: its output must be the same, byte for byte.
# The wine guest is the amd64 guest that also runs the Windows .exe (EXE, the
# 32-bit one, and EXE64) under Wine in the guest, where Wine's USB bus driver
# finds the kernel's devices (wine_guest.sh; SCREEN is the console screen
# reader, tests/windows/console_screen.cpp). Wine and its prefix come from this
# machine's root, shared read-only over virtio-9p.
# Usage: linux_kernel_test.sh path/to/usbreport path/to/guest_probe KERNEL_CACHE GUEST HWDB_CACHE [TOOL32]
#        linux_kernel_test.sh path/to/usbreport path/to/guest_probe KERNEL_CACHE wine HWDB_CACHE EXE EXE64 SCREEN
set -u
tool=$(realpath "$1")
probe=$(realpath "$2")
cache=$3
guest=${4:-amd64}
hwdb_cache=${5:-}
tool32=
[ "$guest" = wine ] || tool32=${6:+$(realpath "$6")}
here=$(dirname "$(realpath "$0")")

skip() { echo "SKIP: $*"; exit 77; }

# What differs by guest: the emulator and machine, the ELF machine of the
# programs, the console, the channel the results come back over, the USB
# controllers and their modules, and how long the guest may take. On the PC
# and virt, the controller for the full-speed devices that amd64 puts on UHCI
# is another OHCI on arm and riscv64 (Debian's kernels there have no UHCI
# driver). virt has a single UART, so the virt guests send their results over
# virtio-serial; the others over their second UART. The Pi's kernel has its USB
# stack built in and the Pi has no PCI; its machine has one core and 512 MB.
# Foreign programs' libraries come from the cross compiler's directory (sysroot).
share_modules=() kernel=$guest
# shellcheck disable=SC2054
case $guest in
    amd64 | wine)
        qemu_program="qemu-system-x86_64" qemu_package="qemu-system-x86"
        machine=(-machine q35,accel=tcg -m 512 -smp 2)
        elf_machine="Advanced Micro Devices X86-64" console=ttyS0 sysroot=
        results_device=/dev/ttyS1 results=(-serial file:RESULTS)
        channel_modules=()
        controllers=pci full_speed_controller=piix3-usb-uhci
        controller_modules=(usb-common usbcore ehci-hcd ehci-pci uhci-hcd ohci-hcd ohci-pci
                            xhci-hcd xhci-pci hid usbhid)
        guest_timeout=200
        # Wine's processes want more memory, and the wine guest skips the
        # checks that the amd64 guest makes after the first run of the tool.
        if [ "$guest" = wine ]; then
            kernel=amd64
            machine=(-machine q35,accel=tcg -m 2048 -smp 2)
            share_modules=(virtio_pci 9pnet_virtio 9p overlay)
            guest_timeout=480
        fi ;;
    arm64 | armhf | riscv64)
        qemu_package="qemu-system-arm" console=ttyAMA0
        if [ "$guest" = arm64 ]; then
            # -cpu max alone emulates pointer authentication's QARMA, which
            # makes the guest 2 to 2.5 times slower.
            qemu_program="qemu-system-aarch64"
            machine=(-machine virt,accel=tcg -cpu max,pauth-impdef=on -m 512 -smp 2)
            elf_machine=AArch64 sysroot=/usr/aarch64-linux-gnu
        elif [ "$guest" = armhf ]; then
            qemu_program="qemu-system-arm"
            machine=(-machine virt,highmem=off,accel=tcg -cpu cortex-a15 -m 512 -smp 2)
            elf_machine=ARM sysroot=/usr/arm-linux-gnueabi
        else
            # Debian 13's kernel, started by QEMU's own OpenSBI firmware.
            qemu_program="qemu-system-riscv64" qemu_package="qemu-system-misc" console=ttyS0
            machine=(-machine virt,accel=tcg -bios default -m 512 -smp 2)
            elf_machine=RISC-V sysroot=/usr/riscv64-linux-gnu
        fi
        results_device=/dev/vport0p1
        results=(-device virtio-serial-device -chardev file,id=results,path=RESULTS
                 -device virtserialport,chardev=results,name=results)
        channel_modules=(virtio_mmio virtio_console)
        controllers=pci full_speed_controller=pci-ohci
        controller_modules=(usb-common usbcore ehci-hcd ehci-pci ohci-hcd ohci-pci
                            xhci-hcd xhci-pci hid usbhid)
        guest_timeout=200 ;;
    rpi)
        qemu_program="qemu-system-arm" qemu_package="qemu-system-arm"
        machine=(-machine raspi0,accel=tcg)
        elf_machine=ARM console=ttyAMA0 sysroot=/usr/arm-linux-gnueabi
        results_device=/dev/ttyS1 results=(-serial file:RESULTS)
        channel_modules=()
        controllers=dwc2 controller_modules=()
        guest_timeout=400 ;;
    *) echo "FAIL: no guest $guest"; exit 1 ;;
esac

qemu=$(command -v "$qemu_program") || skip "$qemu_program not installed ($qemu_package)"
host_busybox=$(command -v busybox) || skip "busybox not installed"
ldd "$host_busybox" 2>/dev/null | grep -q "=>" && skip "$host_busybox is not statically linked (install busybox-static)"
lsusb=
if [ "$guest" = amd64 ]; then
    lsusb=$(command -v lsusb) || skip "lsusb not installed (usbutils)"
fi
if [ "$guest" = rpi ] && ! { command -v fdtput && command -v fdtget; } >/dev/null; then
    skip "fdtput not installed (device-tree-compiler)"
fi
if ! bash "$here/fetch_kernel.sh" "$cache" "$kernel"; then
    skip "Debian's $kernel kernel could not be fetched into $cache"
fi
busybox=$host_busybox
[ "$kernel" = amd64 ] || busybox=$cache/busybox
[ -n "$hwdb_cache" ] && [ -x "$hwdb_cache/systemd-hwdb" ] ||
    skip "no systemd-hwdb in '$hwdb_cache' (tests/hwdb/fetch_systemd_hwdb.sh fetches it)"
# The wine guest runs Debian's Wine, 64-bit and 32-bit, from this machine's
# root; the guest's kernel runs the 32-bit loader itself.
if [ "$guest" = wine ]; then
    [ $# -ge 8 ] || { echo "FAIL: the wine guest needs EXE, EXE64 and SCREEN"; exit 1; }
    exe=$(realpath "$6") exe64=$(realpath "$7") screen=$(realpath "$8")
    wine64=/usr/lib/wine/wine64
    [ -x "$wine64" ] || skip "wine64 not installed"
    [ -x /usr/lib/wine/wine ] || skip "no 32-bit Wine at /usr/lib/wine/wine (Debian: wine32:i386)"
    ls /usr/lib/x86_64-linux-gnu/wine/x86_64-unix/wineusb.so >/dev/null 2>&1 ||
        skip "Wine has no USB bus driver (wineusb.so) here"
    command -v iconv >/dev/null || skip "iconv not installed"
    for file in "$exe" "$exe64" "$screen"; do
        [ -s "$file" ] || { echo "FAIL: $file not built"; exit 1; }
    done
fi

elf_is() {  # program machine
    LC_ALL=C readelf -h "$1" 2>/dev/null | grep -q "Machine: *$2\$" && return
    echo "FAIL: $1 is not an $2 program"
    exit 1
}
for program in "$tool" "$probe" "$busybox"; do
    elf_is "$program" "$elf_machine"
done
if [ -n "$tool32" ]; then
    [ "$guest" = arm64 ] || { echo "FAIL: a 32-bit tool runs beside the tool in the arm64 guest only"; exit 1; }
    elf_is "$tool32" ARM
    # The guest has no 32-bit loader or libraries.
    if LC_ALL=C readelf -l "$tool32" | grep -q 'INTERP'; then
        echo "FAIL: $tool32 is not statically linked"
        exit 1
    fi
fi

work=$(mktemp -d /tmp/usbreport-kernel-XXXXXX)
qemu_pid='' prefix=''
trap '[ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null; rm -rf "$work" ${prefix:+"$prefix"}' EXIT
trap 'exit 1' INT TERM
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
[ -n "$tool32" ] && install_program "$tool32" usbreport32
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
# A gadget has one function, SourceSink, unless a fifth column lists them.
cat >"$root/test/gadgets" <<'EOF'
0 0x1209 0xc0c0 c0
1 0x1209 0xc1c1 c1
2 0x1209 0xabcd text
3 0xfeed 0x0000 empty
4 0x0001 0xffff missing
5 0x1209 0x0001 long
EOF
# The wine guest adds a composite gadget with two functions, which the driver
# package wine_test.inf names (the unplug race, which toggles the last gadget,
# is left to the amd64 guest).
if [ "$guest" = wine ]; then
    printf 'Composite: source/sink and loopback' >"$strings/composite"
    echo "6 0x1209 0xc0de composite SourceSink Loopback" >>"$root/test/gadgets"
fi
gadgets=$(wc -l <"$root/test/gadgets")
race_gadget=$((gadgets - 1))
read -r _ vendor product _ < <(tail -n 1 "$root/test/gadgets")
vendor=${vendor#0x} product=${product#0x}
printf 'Device: %s\nVID:%s PID: %s\n' "$long" "${vendor^^}" "${product^^}" >"$root/test/race_lines"

# The database the guest is given once the tool has been checked without one,
# compiled by systemd-hwdb (the same file format on every architecture).
bash "$here/../hwdb/make_hwdb.sh" "$hwdb_cache/systemd-hwdb" "$work/hwdb" "$here/guest.hwdb" ||
    { echo "FAIL: systemd-hwdb did not compile the guest's database"; exit 1; }
cp "$work/hwdb/hwdb.bin" "$root/test/hwdb.bin"
hwdb_value() { sed -n "s/^ $1=//p" "$here/guest.hwdb"; }

for module in "${channel_modules[@]}" "${controller_modules[@]}" "${share_modules[@]}" \
              configfs udc-core libcomposite usb_f_ss_lb; do
    load "$module"
done
load dummy_hcd "num=$gadgets"

# QEMU's USB devices. On the PC and virt: four host controllers, a hub on the
# xHCI bus with devices behind it, and devices of several classes on every
# controller; the full-speed one (fs) is UHCI on amd64 and another OHCI on arm.
# On the Pi: its one DWC2 controller, with a hub in its single port (where
# QEMU would put one of its own) and devices behind that.
: >"$work/stick.img" && truncate -s 1M "$work/stick.img"
# shellcheck disable=SC2054
if [ "$controllers" = pci ]; then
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
    # Two of the xHCI's (USB 2 and USB 3), one of every other controller's.
    controller_root_hubs=5
else
    usb=(
        -device usb-hub,bus=usb-bus.0,port=1
        -device usb-kbd,bus=usb-bus.0,port=1.1
        -device usb-mouse,bus=usb-bus.0,port=1.2
        -device usb-tablet,bus=usb-bus.0,port=1.3
        -drive if=none,id=stick,format=raw,file="$work/stick.img"
        -device usb-storage,bus=usb-bus.0,port=1.4,drive=stick
        -chardev file,id=usbserial,path="$work/usbserial.out"
        -device usb-serial,bus=usb-bus.0,port=1.5,chardev=usbserial
    )
    controller_root_hubs=1
fi
# Root hubs: the controllers', one of each dummy_hcd; then one per -device on a
# USB bus.
qemu_devices=$((controller_root_hubs + gadgets + $(printf '%s\n' "${usb[@]}" | grep -c '^usb-.*,bus=')))

# The wine guest's Wine prefix, made here where Wine runs natively (in the
# guest, under emulation, that takes minutes), with the test's driver package
# in its INF folder, where Wine's plug-and-play manager looks for a driver
# for each new device. It reaches the guest through the shared root, which
# shows the guest this machine's paths, beside the kernel's cache (the guest
# mounts a /tmp of its own); the guest lays a tmpfs over it. wineboot sets up
# the prefix's 32-bit half with 32-bit programs: where this machine's kernel
# refuses them, they run under qemu-i386, registered with binfmt_misc for
# wineboot's duration only, with the shim that the 32-bit Wine tests use
# (tests/windows/wine32_test.sh says why).
wine_config='' share=()
if [ "$guest" = wine ]; then
    prefix=$(mktemp -d "$(dirname "$(realpath "$cache")")/wine-prefix.XXXXXX")
    prefix_started=$(date +%s)
    wine_environment=(WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8)
    wineboot=(env -u DISPLAY "${wine_environment[@]}" "$wine64" wineboot -i)
    if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
        command -v qemu-i386-static >/dev/null ||
            skip "this kernel refuses 32-bit x86 programs and qemu-user-static is not installed"
        mkdir -p "$work/shim/lib/i386-linux-gnu" "$work/shim/lib/x86_64-linux-gnu"
        "${CC:-cc}" -m32 -O2 -fno-stack-protector -shared -fPIC -nostdlib \
            -o "$work/shim/lib/i386-linux-gnu/usbreport-mmap.so" "$here/../windows/mmap_noreplace.c" ||
            skip "${CC:-cc} -m32 cannot build the 32-bit mmap shim"
        "${CC:-cc}" -O2 -shared -fPIC -nostdlib -o "$work/shim/lib/x86_64-linux-gnu/usbreport-mmap.so" \
            -x c /dev/null || skip "${CC:-cc} cannot build a shared object"
        # shellcheck disable=SC2016 # ld.so expands $LIB
        wineboot=(bash "$here/../qemu_binfmt_run.sh" qemu-i386-static -- env -u DISPLAY
                  "${wine_environment[@]}" LD_PRELOAD="$work/shim/\$LIB/usbreport-mmap.so" "$wine64" wineboot -i)
    fi
    "${wineboot[@]}" >"$work/wineboot.out" 2>&1
    case $? in
        0) ;;
        77) skip "$(grep -m 1 '^SKIP: ' "$work/wineboot.out" | cut -c7-)" ;;
        *) echo "FAIL: wineboot:"; tail -n 20 "$work/wineboot.out"; exit 1 ;;
    esac
    grep -q 'c0000135' "$work/wineboot.out" &&
        { echo "FAIL: wineboot could not run a program:"; tail -n 20 "$work/wineboot.out"; exit 1; }
    WINEPREFIX="$prefix" "${wine64%/*}/wineserver" -w
    # Windows reads an INF as UTF-16 where it starts with a byte order mark.
    { printf '\377\376'; iconv -f UTF-8 -t UTF-16LE "$here/wine_test.inf"; } \
        >"$prefix/drive_c/windows/inf/usbreport-test.inf" ||
        { echo "FAIL: the driver package not converted to UTF-16"; exit 1; }
    echo "Wine prefix made in $(($(date +%s) - prefix_started)) s ($(du -sm "$prefix" | cut -f1) MB)"
    # The guest's script and the driver package as they are now, beside the
    # prefix: bash reads a script as it runs it, and the guest reads it from
    # this machine's disk.
    cp "$here/wine_guest.sh" "$here/wine_test.inf" "$prefix/"
    # shellcheck disable=SC2054
    share=(-virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap)
    wine_config="wine_script=$prefix/wine_guest.sh
wine_prefix=$prefix
wine_inf=$prefix/wine_test.inf
wine_exe=$exe
wine_exe64=$exe64
wine_screen=$screen"
fi

cat >"$root/test/config" <<EOF
qemu_devices=$qemu_devices
race_gadget=$race_gadget
race_runs=120
race_cycles=20
timing_rounds=300
run_rounds=30
results=$results_device
lsusb=${lsusb:+yes}
tools='usbreport${tool32:+ usbreport32}'
named_ids='VID:0001 PID: FFFF'
named_vendor='$(hwdb_value ID_VENDOR_FROM_DATABASE)'
named_model='$(hwdb_value ID_MODEL_FROM_DATABASE)'
$wine_config
EOF

(cd "$root" && find . | "$host_busybox" cpio -o -H newc 2>/dev/null) >"$work/initramfs.cpio" ||
    { echo "FAIL: initramfs not built"; exit 1; }

# The Pi Zero's device tree as Debian ships it, with two changes for QEMU's
# raspi0: the power-management block (and watchdog) off, as the kernel's
# bcm2835-power driver crashes on what QEMU does not model of it; and the mini
# UART, QEMU's second serial port, on, for the results.
if [ "$guest" = rpi ]; then
    dtb=$work/bcm2835-rpi-zero.dtb
    cp "$cache/bcm2835-rpi-zero.dtb" "$dtb"
    set_status() {  # node compatible status
        if ! fdtget -t s "$dtb" "$1" compatible 2>/dev/null | grep -q "^$2\( \|\$\)"; then
            echo "FAIL: $1 in $(head -n 1 "$cache/package")'s bcm2835-rpi-zero.dtb is not $2"
            exit 1
        fi
        fdtput -t s "$dtb" "$1" status "$3" || { echo "FAIL: fdtput $1 status $3"; exit 1; }
    }
    set_status /soc/watchdog@7e100000 brcm,bcm2835-pm disabled
    set_status /soc/serial@7e215040 brcm,bcm2835-aux-uart okay
    machine+=(-dtb "$dtb")
fi

echo "kernel: $(head -n 1 "$cache/package")"
echo "usbreport: $(libraries "$tool" | wc -l) shared objects (loader and libraries) copied into the guest"
# The guest powers off once it has written its results, which ends QEMU, but
# on the Pi nothing can power off (that goes through the block turned off
# above): there QEMU is ended once the results are complete.
started=$(date +%s)
"$qemu" "${machine[@]}" -nodefaults -display none -no-reboot \
    -kernel "$cache/vmlinuz" -initrd "$work/initramfs.cpio" \
    -append "console=$console panic=-1 loglevel=4" \
    -serial file:"$work/console.log" "${results[@]//RESULTS/$work/results}" \
    "${usb[@]}" "${share[@]}" </dev/null >"$work/qemu.out" 2>&1 &
qemu_pid=$!
deadline=$((started + ${USBREPORT_GUEST_TIMEOUT:-$guest_timeout}))
timed_out=no finished=
while kill -0 "$qemu_pid" 2>/dev/null; do
    now=$(date +%s)
    if [ -z "$finished" ] && grep -q '^done ' "$work/results" 2>/dev/null; then
        finished=$now
    fi
    if [ -n "$finished" ] && [ "$now" -ge $((finished + 5)) ]; then
        kill "$qemu_pid"
    elif [ "$now" -ge "$deadline" ]; then
        timed_out=yes
        kill "$qemu_pid"
    fi
    sleep 1
done
wait "$qemu_pid"
qemu_status=$?
qemu_pid=
echo "$guest guest ran $(($(date +%s) - started)) s"

# Device strings in the results may hold any byte: show them escaped, from
# the guest's first line on.
sed -n '/^results$/,$p' "$work/results" | cat -v
if ! grep -qx 'done failures=0' "$work/results"; then
    [ $timed_out = yes ] && echo "FAIL: the guest did not finish in time"
    grep -q '^done ' "$work/results" || echo "FAIL: the guest did not report to the end (QEMU status $qemu_status)"
    echo "--- QEMU:"
    cat -v "$work/qemu.out" | tail -n 20
    echo "--- the guest's kernel messages, last lines:"
    cat -v "$work/console.log" | tail -n 40
    exit 1
fi
grep -q '^FAIL' "$work/results" && exit 1
echo "linux-kernel: all checks passed on the $guest kernel"

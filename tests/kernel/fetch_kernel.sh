#!/usr/bin/env bash
# Fetches Debian's current kernel for GUEST (amd64, arm64, armhf, riscv64, or
# rpi: the Raspberry Pi kernel of Debian's armel port, linux-image-rpi; default
# amd64) for the kernel test: its vmlinuz, its modules.builtin and the USB, HID,
# configfs, virtio console, 9p and overlay modules (the Wine guest mounts the
# host's root over virtio-9p, with overlayfs above it), unpacked (and
# decompressed) into CACHE;
# for rpi also the Pi Zero's device tree, bcm2835-rpi-zero.dtb. For a kernel of
# another architecture than amd64 it also fetches busybox-static of that
# kernel's Debian architecture.
# riscv64 is not a port of Debian 12, whose archive this machine's apt reads:
# its kernel (linux-image-riscv64) and busybox come from Debian 13 (trixie),
# through an apt configuration of this script's own in CACHE.apt (the machine's
# apt sources are left as they are), on the mirror that the machine's own
# sources name, checked with debian-archive-keyring's keys.
# Nothing is installed. A filled cache is kept as it is.
# Usage: fetch_kernel.sh CACHE [GUEST]
set -euo pipefail
cache=$1
guest=${2:-amd64}
case $guest in
    amd64 | arm64) arch=$guest flavour=$guest ;;
    armhf) arch=armhf flavour=armmp ;;
    rpi) arch=armel flavour=rpi ;;
    riscv64) arch=riscv64 flavour=riscv64 ;;
    *) echo "no kernel known for $guest" >&2; exit 1 ;;
esac
filled() {
    [ -s "$cache/vmlinuz" ] && [ -d "$cache/modules" ] && [ -f "$cache/modules.builtin" ] &&
        { [ "$arch" = amd64 ] || [ -s "$cache/busybox" ]; } &&
        { [ "$guest" != rpi ] || [ -s "$cache/bcm2835-rpi-zero.dtb" ]; } &&
        { [ -f "$cache/modules/overlay.ko" ] || grep -q '/overlay\.ko$' "$cache/modules.builtin"; }
}
filled && exit 0

command -v apt-get >/dev/null || { echo "apt-get not found" >&2; exit 1; }
apt_options=()
if [ "$arch" = riscv64 ]; then
    mirror=$(bash "$(dirname "$0")/../debian_mirror.sh")
    [ -n "$mirror" ] || { echo "no Debian mirror in the machine's apt sources" >&2; exit 1; }
    # Debian 13's release is signed by its automatic key and its stable
    # release key, which Debian 12's debian-archive-keyring carries.
    keyring=/usr/share/keyrings/debian-archive-trixie-automatic.gpg,/usr/share/keyrings/debian-archive-trixie-stable.gpg
    for key in ${keyring//,/ }; do
        [ -s "$key" ] || { echo "no $key (debian-archive-keyring)" >&2; exit 1; }
    done
    mkdir -p "$(dirname "$cache")"
    apt_dir=$(cd "$(dirname "$cache")" && pwd)/$(basename "$cache").apt
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/parts"
    echo "deb [arch=riscv64 signed-by=$keyring] $mirror trixie main" >"$apt_dir/sources.list"
    : >"$apt_dir/status"
    apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
                 -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=$apt_dir/status"
                 -o "Dir::Cache=$apt_dir" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
                 -o APT::Architecture=riscv64 -o APT::Architectures::=riscv64)
    apt-get "${apt_options[@]}" update -qq >"$apt_dir/update.log" 2>&1 ||
        { cat "$apt_dir/update.log" >&2; exit 1; }
fi
image=$(LC_ALL=C apt-cache "${apt_options[@]}" depends "linux-image-$flavour:$arch" 2>/dev/null |
        sed -n "s/^ *Depends: \(linux-image-[0-9].*-$flavour\)\(:$arch\)\?$/\1/p" | head -n 1)
[ -n "$image" ] || { echo "linux-image-$flavour:$arch not known to apt (run apt-get update)" >&2; exit 1; }
# The package that linux-image-amd64 (or -arm64) depends on is signed; its twin
# with the -unsigned suffix holds the same kernel and modules. The armhf, rpi
# and riscv64 kernels are not signed and have no twin (riscv64's package still
# names one, which no package is).
apt-cache "${apt_options[@]}" show "$image-unsigned:$arch" 2>/dev/null | grep -q '^Package:' &&
    image=$image-unsigned

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
download() {  # package
    (cd "$work" && apt-get "${apt_options[@]}" download -q "$1" >/dev/null 2>"$work/download.err") || {
        cat "$work/download.err" >&2
        exit 1
    }
}
download "$image:$arch"
deb=$(echo "$work"/linux-image-*.deb)
# Debian 12's packages keep the modules in /lib/modules, Debian 13's in
# /usr/lib/modules. The kernel is vmlinuz, or (riscv64) vmlinux: the
# uncompressed image that QEMU's virt machine loads as it is.
modules=lib/modules
[ "$arch" = riscv64 ] && modules=usr/lib/modules
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" --wildcards \
    './boot/vmlinu[xz]-*' \
    "./$modules/*/modules.builtin" \
    "./$modules/*/kernel/drivers/usb/*" \
    "./$modules/*/kernel/drivers/hid/hid.ko*" \
    "./$modules/*/kernel/drivers/hid/usbhid/*" \
    "./$modules/*/kernel/fs/configfs/*" \
    "./$modules/*/kernel/drivers/virtio/*" \
    "./$modules/*/kernel/drivers/char/virtio_console.ko*" \
    "./$modules/*/kernel/fs/9p/*" \
    "./$modules/*/kernel/net/9p/*" \
    "./$modules/*/kernel/fs/netfs/*" \
    "./$modules/*/kernel/fs/fscache/*" \
    "./$modules/*/kernel/fs/overlayfs/*" \
    './usr/lib/linux-image-*/bcm2835-rpi-zero.dtb' 2>"$work/tar.err" || {
    # Not every kernel has every one of these as a module (amd64 builds virtio
    # in, the rpi kernel USB and HID; fscache is part of netfs from Linux 6.4
    # on) and only the rpi one has the Pi's device tree.
    grep -v 'Not found in archive\|Exiting with failure' "$work/tar.err" >&2 && exit 1
    [ -n "$(echo "$work"/boot/vmlinu[xz]-*)" ] || exit 1
}

rm -rf "$cache.new"
mkdir -p "$cache.new/modules"
cp "$work"/boot/vmlinu[xz]-* "$cache.new/vmlinuz"
cp "$work/$modules"/*/modules.builtin "$cache.new/modules.builtin"
# Flat: one file per module, named as the module is, and no longer compressed.
find "$work/$modules" -name '*.ko*' | while read -r module; do
    name=$(basename "$module")
    case $name in
        *.ko.xz) xz -dc "$module" >"$cache.new/modules/${name%.xz}" ;;
        *.ko.zst) zstd -qdc "$module" >"$cache.new/modules/${name%.zst}" ;;
        *.ko) cp "$module" "$cache.new/modules/$name" ;;
    esac
done
if [ "$guest" = rpi ]; then
    dtb=$(echo "$work"/usr/lib/linux-image-*/bcm2835-rpi-zero.dtb)
    [ -s "$dtb" ] || { echo "$(basename "$deb") has no bcm2835-rpi-zero.dtb" >&2; exit 1; }
    cp "$dtb" "$cache.new/"
fi
basename "$deb" >"$cache.new/package"
if [ "$arch" != amd64 ]; then
    download "busybox-static:$arch"
    # In /bin on Debian 12, in /usr/bin on Debian 13.
    busybox=bin/busybox
    [ "$arch" = riscv64 ] && busybox=usr/bin/busybox
    dpkg-deb --fsys-tarfile "$work"/busybox-static_*.deb | tar -x -C "$work" "./$busybox"
    cp "$work/$busybox" "$cache.new/busybox"
    basename "$work"/busybox-static_*.deb >>"$cache.new/package"
fi
rm -rf "$cache"
mv "$cache.new" "$cache"
echo "kernel: $(head -n 1 "$cache/package")"

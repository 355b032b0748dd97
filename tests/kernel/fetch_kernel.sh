#!/usr/bin/env bash
# Fetches Debian's current kernel for GUEST (amd64, arm64, armhf, or rpi: the
# Raspberry Pi kernel of Debian's armel port, linux-image-rpi; default amd64)
# for the kernel test: its vmlinuz, its modules.builtin and the USB, HID,
# configfs, virtio console, 9p and overlay modules (the Wine guest mounts the
# host's root over virtio-9p, with overlayfs above it), unpacked (and
# decompressed) into CACHE;
# for rpi also the Pi Zero's device tree, bcm2835-rpi-zero.dtb. For an arm
# kernel it also fetches busybox-static of that kernel's Debian architecture.
# Nothing is installed. A filled cache is kept as it is.
# Usage: fetch_kernel.sh CACHE [GUEST]
set -euo pipefail
cache=$1
guest=${2:-amd64}
case $guest in
    amd64 | arm64) arch=$guest flavour=$guest ;;
    armhf) arch=armhf flavour=armmp ;;
    rpi) arch=armel flavour=rpi ;;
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
image=$(apt-cache depends "linux-image-$flavour:$arch" 2>/dev/null |
        sed -n "s/^ *Depends: \(linux-image-[0-9].*-$flavour\)\(:$arch\)\?$/\1/p" | head -n 1)
[ -n "$image" ] || { echo "linux-image-$flavour:$arch not known to apt (run apt-get update)" >&2; exit 1; }
# The package that linux-image-amd64 (or -arm64) depends on is signed; its twin
# with the -unsigned suffix holds the same kernel and modules. The armhf and rpi
# kernels are not signed and have no twin.
apt-cache show "$image-unsigned:$arch" >/dev/null 2>&1 && image=$image-unsigned

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
download() {  # package
    (cd "$work" && apt-get download -q "$1" >/dev/null 2>"$work/download.err") || {
        cat "$work/download.err" >&2
        exit 1
    }
}
download "$image:$arch"
deb=$(echo "$work"/linux-image-*.deb)
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" --wildcards \
    './boot/vmlinuz-*' \
    './lib/modules/*/modules.builtin' \
    './lib/modules/*/kernel/drivers/usb/*' \
    './lib/modules/*/kernel/drivers/hid/hid.ko*' \
    './lib/modules/*/kernel/drivers/hid/usbhid/*' \
    './lib/modules/*/kernel/fs/configfs/*' \
    './lib/modules/*/kernel/drivers/virtio/*' \
    './lib/modules/*/kernel/drivers/char/virtio_console.ko*' \
    './lib/modules/*/kernel/fs/9p/*' \
    './lib/modules/*/kernel/net/9p/*' \
    './lib/modules/*/kernel/fs/netfs/*' \
    './lib/modules/*/kernel/fs/fscache/*' \
    './lib/modules/*/kernel/fs/overlayfs/*' \
    './usr/lib/linux-image-*/bcm2835-rpi-zero.dtb' 2>"$work/tar.err" || {
    # Not every kernel has every one of these as a module (amd64 builds virtio
    # in, the rpi kernel USB and HID; fscache is part of netfs from Linux 6.4
    # on) and only the rpi one has the Pi's device tree.
    grep -v 'Not found in archive\|Exiting with failure' "$work/tar.err" >&2 && exit 1
    [ -n "$(echo "$work"/boot/vmlinuz-*)" ] || exit 1
}

rm -rf "$cache.new"
mkdir -p "$cache.new/modules"
cp "$work"/boot/vmlinuz-* "$cache.new/vmlinuz"
cp "$work"/lib/modules/*/modules.builtin "$cache.new/modules.builtin"
# Flat: one file per module, named as the module is, and no longer compressed.
find "$work/lib/modules" -name '*.ko*' | while read -r module; do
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
    dpkg-deb --fsys-tarfile "$work"/busybox-static_*.deb | tar -x -C "$work" ./bin/busybox
    cp "$work/bin/busybox" "$cache.new/busybox"
    basename "$work"/busybox-static_*.deb >>"$cache.new/package"
fi
rm -rf "$cache"
mv "$cache.new" "$cache"
echo "kernel: $(head -n 1 "$cache/package")"

#!/usr/bin/env bash
# Fetches Debian's current amd64 kernel, unsigned, for the kernel test: its
# vmlinuz and the USB, HID and configfs modules, unpacked (and decompressed)
# into CACHE. Nothing is installed. A filled cache is kept as it is.
# Usage: fetch_kernel.sh CACHE
set -euo pipefail
cache=$1
[ -s "$cache/vmlinuz" ] && [ -d "$cache/modules" ] && exit 0

command -v apt-get >/dev/null || { echo "apt-get not found" >&2; exit 1; }
# The package that linux-image-amd64 depends on is signed; its twin with the
# -unsigned suffix holds the same kernel and modules.
image=$(apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
[ -n "$image" ] || { echo "linux-image-amd64 not known to apt (run apt-get update)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -q "$image-unsigned" >/dev/null 2>"$work/download.err") || {
    cat "$work/download.err" >&2
    exit 1
}
deb=$(echo "$work"/*.deb)
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" --wildcards \
    './boot/vmlinuz-*' \
    './lib/modules/*/kernel/drivers/usb/*' \
    './lib/modules/*/kernel/drivers/hid/hid.ko*' \
    './lib/modules/*/kernel/drivers/hid/usbhid/*' \
    './lib/modules/*/kernel/fs/configfs/*'

rm -rf "$cache.new"
mkdir -p "$cache.new/modules"
cp "$work"/boot/vmlinuz-* "$cache.new/vmlinuz"
# Flat: one file per module, named as the module is, and no longer compressed.
find "$work/lib/modules" -name '*.ko*' | while read -r module; do
    name=$(basename "$module")
    case $name in
        *.ko.xz) xz -dc "$module" >"$cache.new/modules/${name%.xz}" ;;
        *.ko.zst) zstd -qdc "$module" >"$cache.new/modules/${name%.zst}" ;;
        *.ko) cp "$module" "$cache.new/modules/$name" ;;
    esac
done
basename "$deb" >"$cache.new/package"
rm -rf "$cache"
mv "$cache.new" "$cache"
echo "kernel: $(cat "$cache/package")"

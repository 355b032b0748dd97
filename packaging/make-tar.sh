#!/usr/bin/env bash
# Packs the Linux tool of one architecture into a tar.gz with one top folder:
# bin/usbreport and share/man/man1/usbreport.1.gz, the very files of that
# architecture's .deb (so there is one build per architecture, stripped as
# Debian strips it), the LICENSE, and a README that says what the program needs
# and how to run it in place or install it. Names are sorted, every time stamp
# is SOURCE_DATE_EPOCH, owner and group are 0, modes are fixed and gzip stores
# no name or time, so the same source gives the same archive.
# Usage: make-tar.sh OUT.tar.gz FOLDER-NAME PACKAGE.deb LICENSE VERSION LINUX-ARCH
set -euo pipefail
out=$1 folder=$2 deb=$3 license=$4 version=$5 arch=$6
: "${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH must be set}"
export LC_ALL=C TZ=UTC
umask 022

stage=$(mktemp -d "$(dirname "$out")/tar-root.XXXXXX")
trap 'rm -rf "$stage"' EXIT
dpkg-deb -x "$deb" "$stage/deb"
top=$stage/$folder
install -d -m 0755 "$top/bin" "$top/share/man/man1"
install -m 0755 "$stage/deb/usr/bin/usbreport" "$top/bin/usbreport"
install -m 0644 "$stage/deb/usr/share/man/man1/usbreport.1.gz" "$top/share/man/man1/"
install -m 0644 "$license" "$top/LICENSE"
binary=$top/bin/usbreport

# What the program needs, read from the program itself.
if readelf -lW "$binary" | grep -q 'program interpreter'; then
    # The newest C library symbol version it asks for is the oldest glibc that runs it.
    glibc=$(readelf -VW "$binary" | grep -o 'Name: GLIBC_[0-9.]*' | sed 's/.*GLIBC_//' | sort -V | tail -1)
    [ -n "$glibc" ] || { echo "make-tar.sh: $binary asks for no glibc version" >&2; exit 1; }
    [ "$arch" = armhf ] || { echo "make-tar.sh: the $arch program is not static" >&2; exit 1; }
    # The processor the compiler built for, as the build attributes record it.
    attributes=$(readelf -A "$binary")
    cpu=$(sed -n 's/^ *Tag_CPU_arch: *//p' <<<"$attributes")
    thumb=$(sed -n 's/^ *Tag_THUMB_ISA_use: *//p' <<<"$attributes")
    fp=$(sed -n 's/^ *Tag_FP_arch: *//p' <<<"$attributes")
    if [ "$cpu $thumb $fp" != "v7 Thumb-2 VFPv3-D16" ]; then
        echo "make-tar.sh: built for '$cpu $thumb $fp', which the README does not describe" >&2
        exit 1
    fi
    # The examples below hold for a glibc newer than 2.31 (Debian 11's) and
    # no newer than 2.35 (Ubuntu 22.04's).
    if [ "$(printf '%s\n' 2.31 "$glibc" 2.35 | sort -V | paste -sd' ')" != "2.31 $glibc 2.35" ] ||
       [ "$glibc" = 2.31 ]; then
        echo "make-tar.sh: the armhf program needs glibc $glibc; the README's examples need updating" >&2
        exit 1
    fi
    needs="A 32-bit arm Linux system with hardware floating point (armhf,
arm-linux-gnueabihf) and the GNU C library, glibc $glibc or later: Debian 12
or later, Raspberry Pi OS (32-bit) bookworm or later, Ubuntu 22.04 or later;
not Debian 11 or Raspberry Pi OS bullseye, whose glibc is 2.31, nor a system
with another C library, such as musl. bin/usbreport is a dynamically linked
program that loads the C library alone (libc.so.6, through
/lib/ld-linux-armhf.so.3); the C++ runtime is linked in.

The processor must be an ARMv7 or later with Thumb-2 and VFPv3-D16, as on a
Raspberry Pi 2 or later or a Zero 2 W. ARMv6 boards, such as a Raspberry Pi
Zero, Zero W or Pi 1, cannot run it. On a 64-bit arm system take the aarch64
archive."
else
    [ "$(readelf -hW "$binary" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')" = DYN ] ||
        { echo "make-tar.sh: the $arch program is not static-pie" >&2; exit 1; }
    case $arch in
        x86_64) where="a 64-bit PC (x86_64, amd64)" ;;
        aarch64) where="a 64-bit arm system (aarch64, arm64; a Raspberry Pi 3 or later runs one)" ;;
        *) echo "make-tar.sh: no README text for $arch" >&2; exit 1 ;;
    esac
    needs=$(fold -s -w 76 <<<"Linux on $where, and nothing else. bin/usbreport is a static-pie program: the C library and everything else it uses are linked in, so it loads no library and runs on any distribution, whatever its C library (glibc, musl or another)." |
            sed 's/ *$//')
fi

cat >"$top/README" <<EOF
usbreport $version for Linux on $arch

Lists the USB devices attached to the computer: for each device, a line with
its description and a line with its vendor and product identifiers, read from
/sys/bus/usb/devices. The exit status is 0 when the list is complete and 1
when it is not. The manual page says more. It is free software under the MIT
License (see LICENSE).

What it needs

$needs

Run it in place

    tar -xzf $folder.tar.gz
    cd $folder
    ./bin/usbreport
    man -l share/man/man1/usbreport.1.gz

Install it

For every user, under /usr/local (as root):

    sudo cp -R bin share /usr/local/

For yourself alone, under ~/.local (where ~/.local/bin is on your PATH, as
many distributions set it up, man finds the manual page there too):

    mkdir -p ~/.local && cp -R bin share ~/.local/

Then \`usbreport\` runs it and \`man usbreport\` shows its manual page. To
remove it, delete bin/usbreport and share/man/man1/usbreport.1.gz from where
you copied them.
EOF
chmod 0644 "$top/README"

rm -f "$out"
tar --create --format=gnu --sort=name --mtime="@$SOURCE_DATE_EPOCH" \
    --owner=0 --group=0 --numeric-owner --mode='u=rwX,go=rX' \
    -C "$stage" "$folder" | gzip -9 -n >"$out.part"
mv "$out.part" "$out"
echo "built $out"

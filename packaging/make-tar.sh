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

# What the program needs, read from the program itself: it must be static.
readelf -lW "$binary" | grep -q 'program interpreter' &&
    { echo "make-tar.sh: the $arch program is not static" >&2; exit 1; }
type=$(readelf -hW "$binary" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
case $arch in
    x86_64 | aarch64)
        [ "$type" = DYN ] || { echo "make-tar.sh: the $arch program is not static-pie" >&2; exit 1; }
        if [ "$arch" = x86_64 ]; then
            where="a 64-bit PC (x86_64, amd64)"
        else
            where="a 64-bit arm system (aarch64, arm64; a Raspberry Pi 3 or later runs one)"
        fi
        needs=$(fold -s -w 76 <<<"Linux on $where, and nothing else. bin/usbreport is a static-pie program: the C library and everything else it uses are linked in, so it loads no library and runs on any distribution, whatever its C library (glibc, musl or another)." |
                sed 's/ *$//') ;;
    arm)
        [ "$type" = EXEC ] || { echo "make-tar.sh: the $arch program is not static" >&2; exit 1; }
        # The processor the compiler built for, as the build attributes record
        # it: ARMv5TE, with no floating-point instructions and the soft-float
        # calling convention, which is what the README promises.
        attributes=$(readelf -A "$binary")
        cpu=$(sed -n 's/^ *Tag_CPU_arch: *//p' <<<"$attributes")
        if [ "$cpu" != v5TE ] || grep -Eq 'Tag_FP_arch|Tag_ABI_VFP_args|Tag_Advanced_SIMD_arch' <<<"$attributes"; then
            echo "make-tar.sh: the arm program is built for '$cpu' or with floating-point instructions, which the README does not describe" >&2
            exit 1
        fi
        needs="Linux on any 32-bit arm processor from ARMv5TE on, and nothing else:
ARMv5TE, ARMv6, ARMv7, and 64-bit arm processors running 32-bit programs
(AArch32). That is every Raspberry Pi with a 32-bit system, the Pi 1, Zero
and Zero W included, and boards with older arm processors. bin/usbreport is
a static program built for ARMv5TE without floating-point instructions: the
C library and everything else it uses are linked in, so it loads no library
and runs under either float ABI (armhf or armel systems) and on any
distribution, whatever its C library (glibc, musl or another). On a 64-bit
arm system the aarch64 archive is the one to take." ;;
    riscv64)
        [ "$type" = EXEC ] || { echo "make-tar.sh: the $arch program is not static" >&2; exit 1; }
        # The instructions the compiler built for, as the build attributes
        # record them: RV64GC (I, M, A, F, D and C, with Zicsr and Zifencei,
        # which G holds, and Zmmul, which M implies) and its double-float
        # calling convention, which is what the README promises.
        arch_tag=$(readelf -A "$binary" | sed -n 's/^ *Tag_RISCV_arch: *"\(.*\)"$/\1/p')
        extensions=$(sed 's/^rv64//; s/_/ /g' <<<"$arch_tag" | tr ' ' '\n' | sed 's/[0-9]*p[0-9]*$//' | sort | paste -sd' ')
        flags=$(readelf -hW "$binary" | sed -n 's/^ *Flags: *//p')
        if [ "$extensions" != "a c d f i m zicsr zifencei zmmul" ] || [ "$flags" != "0x5, RVC, double-float ABI" ]; then
            echo "make-tar.sh: the riscv64 program is built for '$arch_tag' ($flags), which the README does not describe" >&2
            exit 1
        fi
        needs="Linux on a 64-bit RISC-V processor with the RV64GC instructions, and
nothing else. RV64GC is what Debian's riscv64 port and other distributions
build for, and what the boards that run them have: StarFive's VisionFive 2,
Milk-V's boards, Banana Pi's BPI-F3, Pine64's Star64 and others. bin/usbreport
is a static program: the C library and everything else it uses are linked in,
so it loads no library and runs on any distribution, whatever its C library
(glibc, musl or another)." ;;
    *) echo "make-tar.sh: no README text for $arch" >&2; exit 1 ;;
esac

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

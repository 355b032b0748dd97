#!/usr/bin/env bash
# Builds the release files twice, from two clones of the committed source at
# different paths, and checks that both builds give the same bytes; then checks
# what the source release and the packages hold, runs lintian on each Debian package (amd64, and the
# arm64, armhf, armel and riscv64 cross-builds), runs the tool of each Linux
# archive and of the 32-bit arm and riscv64 packages in a root that holds
# nothing but that tool and a fixture bus (the arm and riscv64 ones under
# qemu-user, the 32-bit arm one on an emulated ARMv6 processor), checks
# SHA256SUMS and, with --install, installs each Debian package, runs it (the
# arm and riscv64 ones under qemu-user), upgrades 1.0.0's armhf package to it,
# and purges it again; the riscv64 one into a dpkg root of its own, as Debian
# 12 has no riscv64 port to add to this machine's dpkg. With --keep DIR, the
# first build's release files are copied into DIR for the checks that follow
# (the Debian 13 one installs the amd64 package).
# Usage: packaging/check.sh [--install] [--keep DIR]
set -euo pipefail
# The tools' text (readelf, dpkg-deb, man, apt) is read as it is in the C
# locale: they translate it.
export LC_ALL=C
here=$(cd "$(dirname "$0")/.." && pwd)
install=no
keep=
while [ $# -gt 0 ]; do
    case $1 in
        --install) install=yes; shift ;;
        --keep) mkdir -p "$2" && keep=$(cd "$2" && pwd); shift 2 ;;
        *) echo "usage: packaging/check.sh [--install] [--keep DIR]" >&2; exit 2 ;;
    esac
done
archs=(amd64 arm64 armhf armel riscv64)

work=$(mktemp -d /tmp/usbreport-package-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

clones=("$work/a/usbreport" "$work/second/clone/at/another/path/usbreport-copy")
for clone in "${clones[@]}"; do
    git clone -q --no-local "$here" "$clone"
    echo "== cmake --workflow --preset package in $clone"
    (cd "$clone" && cmake --workflow --preset package >"$work/build.log" 2>&1) ||
        { tail -40 "$work/build.log"; echo "FAIL: the package workflow failed"; exit 1; }
done
# The release files lie in a folder of their own, beside CMake's files.
first=${clones[0]}/build/package/release
second=${clones[1]}/build/package/release
zip=$(cd "$first" && ls usbreport-*-win32.zip)
version=${zip#usbreport-}
version=${version%-win32.zip}
# The Linux name of each Debian architecture that has an archive: the armhf and
# armel packages carry the one 32-bit arm program, whose archive is made from
# the armel package.
declare -A linux_arch=([amd64]=x86_64 [arm64]=aarch64 [armel]=arm [riscv64]=riscv64)
tar_archs=(amd64 arm64 armel riscv64)
# The processor model on which the 32-bit arm program is run here: ARMv6, a
# Raspberry Pi 1 or Zero's.
arm_cpu=arm1176
debs=() tars=()
for arch in "${archs[@]}"; do
    debs+=("usbreport_${version}_$arch.deb")
done
for arch in "${tar_archs[@]}"; do
    tars+=("usbreport-$version-linux-${linux_arch[$arch]}.tar.gz")
done
source_tar=usbreport-$version.tar.gz
echo "release files: $source_tar ${debs[*]} $zip ${tars[*]}"

echo "== the same bytes from both clones"
for file in "$source_tar" "${debs[@]}" "$zip" "${tars[@]}" SHA256SUMS ../usbreport ../windows-x86/usbreport.exe; do
    if [ ! -f "$first/$file" ] || [ ! -f "$second/$file" ]; then
        fail "$file is missing from a build"
    elif cmp -s "$first/$file" "$second/$file"; then
        echo "identical: $file ($(sha256sum <"$first/$file" | cut -c1-16))"
    else
        fail "$file differs between the two builds"
    fi
done

# The manual page's date: the version's entry in CHANGELOG.md.
release_date=$(sed -n "s/^## ${version//./\\.} - \([0-9-]*\)$/\1/p" "$here/CHANGELOG.md" | head -1)
[ -n "$release_date" ] || { echo "CHANGELOG.md has no heading '## $version - YYYY-MM-DD'" >&2; exit 1; }
for arch in "${archs[@]}"; do
    deb=usbreport_${version}_$arch.deb
    echo "== the Debian package $deb"
    [ -f "$first/$deb" ] || continue
    root=$work/deb-$arch
    mkdir "$root"
    dpkg-deb -x "$first/$deb" "$root"
    control=$(dpkg-deb -f "$first/$deb")
    for field in "Package: usbreport" "Version: $version" "Architecture: $arch" \
                 "Section: utils" "Priority: optional"; do
        grep -qx "$field" <<<"$control" || fail "$deb: control has no '$field'"
    done
    for path in usr/bin/usbreport usr/share/man/man1/usbreport.1.gz \
                usr/share/doc/usbreport/copyright usr/share/doc/usbreport/changelog.gz; do
        [ -f "$root/$path" ] || fail "$deb lacks /$path"
    done
    binary=$root/usr/bin/usbreport
    machine=$(readelf -hW "$binary" | sed -n 's/^ *Machine: *//p')
    case $arch in
        amd64) want_machine="Advanced Micro Devices X86-64" ;;
        arm64) want_machine=AArch64 ;;
        armhf | armel) want_machine=ARM ;;
        riscv64) want_machine=RISC-V ;;
    esac
    [ "$machine" = "$want_machine" ] || fail "$deb: /usr/bin/usbreport is for $machine"
    # Each whole, as the Windows checks below read theirs.
    elf_sections=$(readelf -SW "$binary")
    elf_segments=$(readelf -lW "$binary")
    grep -Eq '\.symtab|\.debug_' <<<"$elf_sections" && fail "$deb: /usr/bin/usbreport is not stripped"

    # What is linked in is named in Built-Using, with the source it came from;
    # what is loaded is a dependency, with the oldest version that has every
    # symbol version the program asks for.
    depends=$(sed -n 's/^Depends: //p' <<<"$control")
    built_using=$(sed -n 's/^Built-Using: //p' <<<"$control")
    echo "Depends: ${depends:-(none)}"
    echo "Built-Using: $built_using"
    grep -Eq '(^|, )gcc-[0-9]+ \(= [^)]+\)' <<<"$built_using" ||
        fail "$deb: Built-Using does not name gcc-N, whose C++ runtime is linked in"
    grep -q 'program interpreter' <<<"$elf_segments" && fail "$deb: /usr/bin/usbreport is not static"
    type=$(readelf -hW "$binary" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
    case $arch in
        armhf | armel | riscv64)
            # Static without PIE: Debian's armel C library and the riscv64
            # cross one have no static-pie start file.
            [ "$type" = EXEC ] || fail "$deb: /usr/bin/usbreport is not a static executable" ;;
        *) [ "$type" = DYN ] || fail "$deb: /usr/bin/usbreport is not static-pie" ;;
    esac
    [ -z "$depends" ] || fail "$deb: a static program should depend on nothing, not '$depends'"
    grep -Eq '(^|, )glibc \(= [^)]+\)' <<<"$built_using" ||
        fail "$deb: Built-Using does not name glibc, which is linked in"
    # No maintainer script refuses a processor any more.
    dpkg-deb --ctrl-tarfile "$first/$deb" | tar -t >"$work/control-files"
    grep -Eq '(pre|post)(inst|rm)$' "$work/control-files" &&
        fail "$deb has maintainer scripts: $(grep -E '(pre|post)(inst|rm)$' "$work/control-files" | paste -sd' ')"

    # Debian's build flags reach each compile, and the project's flags work
    # with them: nothing undefines _FORTIFY_SOURCE, and no option is given
    # twice with different values (-Werror=W is an option of its own for
    # each warning W).
    log=$first/../deb-$arch/build.log
    debian_flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-architecture -a"$arch" -c \
                   dpkg-buildflags --get CXXFLAGS 2>/dev/null)
    debian_flags="$debian_flags $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-architecture -a"$arch" -c \
                   dpkg-buildflags --get CPPFLAGS 2>/dev/null)"
    compiles=$(grep -E ' -c [^ ]+\.cpp$' "$log" || true)
    [ -n "$compiles" ] || fail "$deb: no compile command in $log"
    while IFS= read -r line; do
        for flag in $debian_flags; do
            case $flag in -ffile-prefix-map=*) continue ;; esac
            grep -qF -- " $flag " <<<"$line " || fail "$deb: Debian's $flag does not reach: $line"
        done
        clash=$(tr ' ' '\n' <<<"$line" | awk '
            /^-U_FORTIFY_SOURCE/ { print "undefines _FORTIFY_SOURCE"; next }
            /^-Werror=/ { split($0, part, "="); key = part[1] "=" part[2]; value = $0 }
            /^-O/ { key = "-O"; value = $0 }
            /^-[^O].*=/ && key == "" { key = substr($0, 1, index($0, "=") - 1); value = $0 }
            key != "" { if (key in seen && seen[key] != value) print seen[key] " and " value; seen[key] = value; key = "" }' | paste -sd';')
        [ -z "$clash" ] || fail "$deb: $clash in: $line"
    done <<<"$compiles"

    zcat "$root/usr/share/man/man1/usbreport.1.gz" | sed -n 1p |
        grep -qF ".TH USBREPORT 1 $release_date \"usbreport $version\"" ||
        fail "$deb: the man page's .TH line does not carry $version and the release's date $release_date"
    zcat "$root/usr/share/doc/usbreport/changelog.gz" | sed -n 1p | grep -qF "usbreport ($version)" ||
        fail "$deb: the changelog's first entry is not $version"
    grep -qF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
        "$root/usr/share/doc/usbreport/copyright" || fail "$deb: copyright is not machine-readable"
    lintian --pedantic --fail-on error,warning,info,pedantic "$first/$deb" 2>/dev/null ||
        fail "$deb: lintian reports more than the overridden tags"
done
# One 32-bit arm program, the same bytes in both packages.
if [ -d "$work/deb-armhf" ] && [ -d "$work/deb-armel" ]; then
    cmp -s "$work/deb-armhf/usr/bin/usbreport" "$work/deb-armel/usr/bin/usbreport" ||
        fail "the armhf and armel packages carry different programs"
fi

# The archives and the 32-bit arm packages run anywhere: each tool runs in a
# root of its own that holds the unpacked archive (or the package's program) and
# a fixture bus at /sys/bus/usb/devices, and nothing else (no C library, no
# loader, no /usr, no /proc) but, for the arm ones, the static qemu-user that
# runs them, the 32-bit one on an emulated ARMv6 processor. Where this does not
# run as root, a user namespace of its own gives it the right to chroot.
if [ "$(id -u)" -eq 0 ]; then
    in_root=(chroot)
else
    in_root=(unshare -r chroot)
fi
# A device as the kernel lays it out (see tests/cli_test.sh), in the root's sys/.
fixture_device() {  # root name idVendor idProduct busnum devnum [product]
    local dir=$1/sys/devices/$2
    mkdir -p "$dir" "$1/sys/bus/usb/devices"
    printf 'DEVTYPE=usb_device\nPRODUCT=%x/%x/100\nTYPE=0/0/0\nBUSNUM=%03d\nDEVNUM=%03d\n' \
        "0x$3" "0x$4" "$5" "$6" >"$dir/uevent"
    if [ $# -ge 7 ]; then printf '%s\n' "$7" >"$dir/product"; fi
    ln -s "../../../devices/$2" "$1/sys/bus/usb/devices/$2"
}
fixture_bus() {  # root
    fixture_device "$1" usb2 1d6b 0003 2 1 "xHCI Host Controller"
    fixture_device "$1" 2-1 0781 5567 2 2
    fixture_device "$1" 1-2 046d c52b 1 3 "USB Receiver"
    fixture_device "$1" usb1 1d6b 0002 1 1 "xHCI Host Controller"
    mkdir "$1/sys/devices/1-2:1.0"
    printf 'DEVTYPE=usb_interface\nPRODUCT=46d/c52b/100\nINTERFACE=3/1/2\n' >"$1/sys/devices/1-2:1.0/uevent"
    ln -s "../../../devices/1-2:1.0" "$1/sys/bus/usb/devices/1-2:1.0"
}
fixture_lines='Device: xHCI Host Controller
VID:1D6B PID: 0002
Device: USB Receiver
VID:046D PID: C52B
Device: xHCI Host Controller
VID:1D6B PID: 0003
Device: (null)
VID:0781 PID: 5567'
# Runs PROGRAM (its path inside ROOT) in ROOT, for Debian architecture ARCH,
# and checks that it lists the fixture bus, exits 0 and says nothing else.
run_in_root() {  # label root program arch
    local label=$1 root=$2 run=("$3") status=0
    fixture_bus "$root"
    case $4 in
        arm64)
            cp "$(command -v qemu-aarch64-static)" "$root/"
            run=(/qemu-aarch64-static "${run[@]}") ;;
        armhf | armel)
            cp "$(command -v qemu-arm-static)" "$root/"
            run=(/qemu-arm-static -cpu "$arm_cpu" "${run[@]}") ;;
        riscv64)
            cp "$(command -v qemu-riscv64-static)" "$root/"
            run=(/qemu-riscv64-static "${run[@]}") ;;
    esac
    echo "$label in a root that holds only: $(cd "$root" && find . -mindepth 1 -maxdepth 2 ! -path './sys/*' ! -path "./usbreport*/*" | sort | paste -sd' ')"
    "${in_root[@]}" "$root" "${run[@]}" >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 0 ] || fail "$label: the tool in a root of its own exited with $status"
    [ -s "$work/err" ] && { cat "$work/err"; fail "$label: the tool in a root of its own wrote to standard error"; }
    [ "$(cat "$work/out")" = "$fixture_lines" ] ||
        { cat "$work/out"; fail "$label: the tool in a root of its own did not list the fixture bus"; }
}
for arch in armhf armel riscv64; do
    [ -d "$work/deb-$arch" ] || continue
    root=$work/root-deb-$arch
    mkdir -p "$root/usr/bin"
    cp "$work/deb-$arch/usr/bin/usbreport" "$root/usr/bin/"
    label="usbreport_${version}_$arch.deb"
    [ "$arch" = riscv64 ] || label="$label on $arm_cpu"
    run_in_root "$label" "$root" /usr/bin/usbreport "$arch"
done
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct)}
stamp=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
for arch in "${tar_archs[@]}"; do
    larch=${linux_arch[$arch]}
    folder=usbreport-$version-linux-$larch
    tar=$folder.tar.gz
    echo "== the Linux archive $tar"
    [ -f "$first/$tar" ] || continue
    # gzip's header: no flags (so no file name) and no time.
    [ "$(od -An -tx1 -j3 -N5 "$first/$tar" | tr -d ' \n')" = 0000000000 ] ||
        fail "$tar: gzip stored a name or a time"
    # One top folder; sorted names, owner and group 0, fixed modes, the source's date.
    listing=$(TZ=UTC tar --full-time --numeric-owner -tvzf "$first/$tar" | awk '{ print $1, $2, $4, $5, $6 }')
    want=""
    for entry in "drwxr-xr-x /" "-rw-r--r-- /LICENSE" "-rw-r--r-- /README" "drwxr-xr-x /bin/" \
                 "-rwxr-xr-x /bin/usbreport" "drwxr-xr-x /share/" "drwxr-xr-x /share/man/" \
                 "drwxr-xr-x /share/man/man1/" "-rw-r--r-- /share/man/man1/usbreport.1.gz"; do
        want+="${entry%% *} 0/0 $stamp $folder${entry#* }"$'\n'
    done
    [ "$listing" = "${want%$'\n'}" ] ||
        { printf 'expected:\n%sgot:\n%s\n' "$want" "$listing"; fail "$tar does not hold what it should, as it should"; }

    root=$work/root-$larch
    mkdir "$root"
    tar -xzf "$first/$tar" -C "$root"
    top=$root/$folder
    # The very program and man page of the .deb, one build per architecture.
    cmp -s "$top/bin/usbreport" "$work/deb-$arch/usr/bin/usbreport" ||
        fail "$tar: bin/usbreport is not the program of usbreport_${version}_$arch.deb"
    cmp -s "$top/share/man/man1/usbreport.1.gz" "$work/deb-$arch/usr/share/man/man1/usbreport.1.gz" ||
        fail "$tar: the man page is not the one of the .deb"
    cmp -s "$top/LICENSE" "${clones[0]}/LICENSE" || fail "$tar: LICENSE is not the project's"
    binary=$top/bin/usbreport
    readme=$(cat "$top/README")
    head -1 <<<"$readme" | grep -qx "usbreport $version for Linux on $larch" ||
        fail "$tar: README does not begin with 'usbreport $version for Linux on $larch'"
    for fact in "tar -xzf $tar" "cd $folder" './bin/usbreport' 'man -l share/man/man1/usbreport.1.gz' \
                'sudo cp -R bin share /usr/local/' 'cp -R bin share ~/.local/' 'LICENSE'; do
        grep -qF -- "$fact" <<<"$readme" || fail "$tar: README does not say '$fact'"
    done
    if [ "$arch" = armel ]; then
        attributes=$(readelf -A "$binary")
        grep -qx ' *Tag_CPU_arch: v5TE' <<<"$attributes" || fail "$tar: the program is not built for ARMv5TE"
        grep -Eq 'Tag_FP_arch|Tag_ABI_VFP_args' <<<"$attributes" &&
            fail "$tar: the program uses floating-point instructions or registers"
        for fact in 'ARMv5TE' 'Raspberry Pi' 'Zero' 'static program' 'either float ABI' 'whatever its C library'; do
            tr '\n' ' ' <<<"$readme" | grep -qF -- "$fact" || fail "$tar: README does not say '$fact'"
        done
    elif [ "$arch" = riscv64 ]; then
        # RV64GC: I, M, A, F, D, C, Zicsr and Zifencei (Zmmul comes with M),
        # with the double-float calling convention, and nothing beyond.
        arch_tag=$(readelf -A "$binary" | sed -n 's/^ *Tag_RISCV_arch: *"\(.*\)"$/\1/p')
        grep -Eqx 'rv64i[0-9p]*_m[0-9p]*_a[0-9p]*_f[0-9p]*_d[0-9p]*_c[0-9p]*_zicsr[0-9p]*_zifencei[0-9p]*(_zmmul[0-9p]*)?' \
            <<<"$arch_tag" || fail "$tar: the program is built for '$arch_tag', not RV64GC"
        readelf -hW "$binary" | grep -Eqx ' *Flags: *0x5, RVC, double-float ABI' ||
            fail "$tar: the program is not built for RV64GC's compressed instructions and double-float ABI"
        for fact in 'RISC-V' 'RV64GC' 'VisionFive 2' 'static program' 'whatever its C library'; do
            tr '\n' ' ' <<<"$readme" | grep -qF -- "$fact" || fail "$tar: README does not say '$fact'"
        done
    else
        grep -qF 'static-pie' <<<"$readme" || fail "$tar: README does not say the program is static-pie"
    fi

    # Its manual page from the unpacked folder, by man -l and found beside a bin/
    # on the PATH (as after copying the tree to ~/.local).
    page=$(cd "$top" && MANPAGER=cat MANWIDTH=80 man -l share/man/man1/usbreport.1.gz 2>&1)
    if ! grep -q 'usbreport - list the USB devices' <<<"$page" || ! grep -qF "usbreport $version" <<<"$page"; then
        fail "$tar: man -l share/man/man1/usbreport.1.gz does not show the manual page of $version"
    fi
    found=$(env -u MANPATH PATH="$top/bin:/usr/bin:/bin" man -w usbreport 2>&1 || true)
    [ "$found" = "$top/share/man/man1/usbreport.1.gz" ] ||
        fail "$tar: with its bin/ on the PATH, man finds '$found', not its own manual page"

    # Nothing in the root yet but the archive's folder; then the fixture bus and
    # what runs an arm program.
    [ "$(ls -A "$root")" = "$folder" ] || fail "$tar unpacks into more than $folder: $(ls -A "$root")"
    run_in_root "$tar" "$root" "/$folder/bin/usbreport" "$arch"
done

echo "== SHA256SUMS"
if [ -f "$first/SHA256SUMS" ]; then
    (cd "$first" && sha256sum --strict --quiet -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS fails"
    LC_ALL=C grep -Evq '^[0-9a-f]{64}  [^/]+$' "$first/SHA256SUMS" &&
        fail "SHA256SUMS has a line other than a checksum, two blanks and a name without a directory"
    listed=$(sed 's/^[0-9a-f]* *//' "$first/SHA256SUMS" | paste -sd' ')
    release=$(printf '%s\n' "$source_tar" "${debs[@]}" "$zip" "${tars[@]}" | LC_ALL=C sort | paste -sd' ')
    [ "$listed" = "$release" ] || fail "SHA256SUMS lists '$listed', not the release files in order: $release"
else
    fail "there is no SHA256SUMS"
fi
held=$(ls -A "$first" | LC_ALL=C sort | paste -sd' ')
release=$(printf '%s\n' "$source_tar" "${debs[@]}" "$zip" "${tars[@]}" SHA256SUMS | LC_ALL=C sort | paste -sd' ')
[ "$held" = "$release" ] || fail "build/package/release holds '$held', not the release files alone: $release"

# The version is stated once, in project(): CHANGELOG.md's newest heading, each
# .deb's changelog's newest entry and the versions in the README's commands
# must name it, and each .deb's changelog, which is the committed
# debian/changelog, must have an entry for every release in CHANGELOG.md, in
# the same order.
check_versions() {  # SOURCE-DIR ARCH...: each ARCH's package as unpacked above
    local source=$1 want md deb_changelog entries readme arch deb
    shift
    want=$(sed -n 's/^project(usbreport VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$source/CMakeLists.txt")
    [ -n "$want" ] || { fail "project() in $source/CMakeLists.txt states no version"; return; }
    echo "project() says $want"
    md=$(sed -n 's/^## \([0-9][0-9.]*\)\( .*\)\{0,1\}$/\1/p' "$source/CHANGELOG.md" | paste -sd' ')
    [ "${md%% *}" = "$want" ] || fail "CHANGELOG.md's first heading names '${md%% *}', not $want"
    for arch in "$@"; do
        deb=usbreport_${version}_$arch.deb
        deb_changelog=$(zcat "$work/deb-$arch/usr/share/doc/usbreport/changelog.gz") ||
            { fail "$deb has no changelog.gz"; continue; }
        entries=$(sed -n 's/^usbreport (\([^)]*\)) .*/\1/p' <<<"$deb_changelog" | paste -sd' ')
        [ "${entries%% *}" = "$want" ] ||
            fail "$deb: the changelog's first entry is '${entries%% *}', not $want"
        [ "$entries" = "$md" ] ||
            fail "$deb: the changelog's entries are '$entries', CHANGELOG.md's are '$md'"
        cmp -s <(printf '%s\n' "$deb_changelog") "$source/debian/changelog" ||
            fail "$deb: the changelog is not the committed debian/changelog"
    done
    readme=$({ grep -o 'usbreport[_-][0-9][0-9.]*[0-9][_-]' "$source/README.md" || true; } |
             sed 's/^usbreport.//; s/.$//' | sort -u | paste -sd' ')
    [ "$readme" = "$want" ] || fail "the README's commands name version '$readme', not $want"
}
echo "== the version: project(), CHANGELOG.md, the .debs' changelogs, the README"
check_versions "${clones[0]}" "${archs[@]}"

# The output contract is stated in full once, in the manual page. The copies
# that must stay, the package's description and the changelogs, may quote its
# two lines and its statuses only as the page has them, and the description
# names the page and says what the description line holds in the page's words.
check_contract() {  # SOURCE-DIR DEB
    local source=$1 deb=$2 page forms copy name
    page=$source/doc/usbreport.1.in
    # The lines as the page shows them, with each placeholder made "<>".
    forms=$(sed -n '/^\.SH DESCRIPTION/,/^\.SH /{/^Device: \|^VID:/p}' "$page" |
            sed 's/\\fI[^\\]*\\fP/<>/g' | paste -sd'|')
    [ "$forms" = "Device: <>|VID:<> PID: <>" ] ||
        { fail "the manual page's DESCRIPTION does not show the two lines ('$forms')"; return; }
    grep -qx '\.SH EXIT STATUS' "$page" || fail "the manual page has no EXIT STATUS"
    local statuses
    statuses=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /{/^\.TP/{n;s/^\.B //p}}' "$page" | paste -sd' ')
    [ "$statuses" = "0 1" ] || fail "the manual page's EXIT STATUS lists '$statuses', not 0 and 1"
    grep -qF 'The description is the name the system holds for the device' "$page" ||
        fail "the manual page no longer says 'The description is the name the system holds for the device'"
    for name in control CHANGELOG.md changelog; do
        case $name in
            control) copy=$(dpkg-deb -f "$deb" Description) ;;
            CHANGELOG.md) copy=$(cat "$source/CHANGELOG.md") ;;
            changelog) copy=$(zcat "$work/deb-amd64/usr/share/doc/usbreport/changelog.gz") ;;
        esac
        # Each quoted line and each exit status as the page has them, the
        # spaces as they are (check_contract_copy.sh).
        bash "$here/packaging/check_contract_copy.sh" "$name" <<<"$copy" || failures=$((failures + 1))
    done
    # The lines joined where they wrap, a doubled space kept.
    copy=$(dpkg-deb -f "$deb" Description | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' | paste -sd' ')
    grep -qF '"Device: <description>"' <<<"$copy" && grep -qF '"VID:<vendor> PID: <product>"' <<<"$copy" ||
        fail "the package's description does not quote both lines"
    grep -qF 'the name the system holds for the device' <<<"$copy" ||
        fail "the package's description does not say the description line holds the name the system holds for the device"
    grep -qF 'usbreport(1)' <<<"$copy" || fail "the package's description does not point to usbreport(1)"
}
echo "== the output contract: the manual page, and the copies in the package's description and the changelogs"
check_contract "${clones[0]}" "$first/usbreport_${version}_amd64.deb"

echo "== the source release $source_tar"
# The committed tree, every file of it and nothing else, under one top folder,
# owned by 0, with the modes git gives and the commit's time; gzip's header
# holds no name and no time.
src=$first/$source_tar
gzip_header=$(od -An -tx1 -N10 "$src" | tr -d ' \n')
[ "${gzip_header:6:2}" = 00 ] && [ "${gzip_header:8:8}" = 00000000 ] ||
    fail "$source_tar: the gzip header holds a name or a time ($gzip_header)"
listing=$(LC_ALL=C TZ=UTC tar --numeric-owner --full-time -tvzf "$src")
want=$(git -C "${clones[0]}" ls-files | sed "s|^|usbreport-$version/|" | LC_ALL=C sort)
held=$(LC_ALL=C tar -tzf "$src" | grep -v '/$' | LC_ALL=C sort)
[ "$held" = "$want" ] ||
    fail "$source_tar does not hold the committed files alone: $(diff <(echo "$want") <(echo "$held") | grep '^[<>]' | head -5 | paste -sd' ')"
commit_time=$(TZ=UTC git -C "${clones[0]}" log -1 --date=format-local:'%Y-%m-%d %H:%M:%S' --format=%cd)
bad=$(awk -v t="$commit_time" -v top="usbreport-$version/" '
    $2 != "0/0" || ($4 " " $5) != t || index($6, top) != 1 ||
    ($1 !~ /^d/ && $1 != "-rw-r--r--" && $1 != "-rwxr-xr-x" && $1 != "lrwxrwxrwx") ||
    ($1 ~ /^d/ && $1 != "drwxr-xr-x")' <<<"$listing")
[ -z "$bad" ] || fail "$source_tar: entries with another owner, mode, time or folder: $(head -3 <<<"$bad" | paste -sd' ')"

# The manual page is dated by the release's entry in CHANGELOG.md, whatever
# SOURCE_DATE_EPOCH says (makepkg sets it to the time of the build), in its own
# clone and built from the source release, even inside another git repository.
echo "== the manual page's date: CHANGELOG.md's entry for $version, $release_date"
# The man page's .TH line carries the date; configuring is enough to write it.
man_date() { sed -n '1s/^\.TH USBREPORT 1 \([^ ]*\) .*/\1/p' "$1/usbreport.1"; }
outer=$work/enclosing
git init -q "$outer"
GIT_COMMITTER_DATE='2001-02-03T04:05:06Z' git -C "$outer" -c user.name=check -c user.email=check@example.org \
    commit -q --allow-empty -m 'an enclosing repository'
tar -xzf "$src" -C "$outer"
for case in "own clone:${clones[0]}:" "own clone, SOURCE_DATE_EPOCH=86400:${clones[0]}:86400" \
            "$source_tar inside another repository:$outer/usbreport-$version:" \
            "$source_tar, SOURCE_DATE_EPOCH=86400:$outer/usbreport-$version:86400"; do
    IFS=: read -r what tree epoch <<<"$case"
    rm -rf "$work/sde"
    if [ -n "$epoch" ]; then
        SOURCE_DATE_EPOCH=$epoch cmake -S "$tree" -B "$work/sde" -G Ninja >/dev/null
    else
        (unset SOURCE_DATE_EPOCH; cmake -S "$tree" -B "$work/sde" -G Ninja >/dev/null)
    fi
    [ "$(man_date "$work/sde")" = "$release_date" ] ||
        fail "$what: the manual page is dated $(man_date "$work/sde"), not CHANGELOG.md's $release_date"
done

echo "== the Windows zip"
mkdir "$work/zip"
(cd "$work/zip" && unzip -q "$first/$zip")
folder=$work/zip/${zip%.zip}
for name in usbreport.exe README.txt LICENSE; do
    [ -f "$folder/$name" ] || fail "the zip lacks $name"
done
[ "$(ls "$folder" | sort | paste -sd' ')" = "LICENSE README.txt usbreport.exe" ] ||
    fail "the zip holds more than usbreport.exe, README.txt and LICENSE: $(ls "$folder")"
# README.txt, for Windows users: cut from the man page, CR LF line ends, plain ASCII.
readme=$folder/README.txt
if [ -f "$readme" ]; then
    head -1 "$readme" | grep -qx "usbreport $version for Windows"$'\r' ||
        fail "README.txt does not begin with 'usbreport $version for Windows'"
    [ "$(grep -c $'\r$' "$readme")" -eq "$(wc -l <"$readme")" ] && [ -z "$(tail -c 1 "$readme" | tr -d '\n')" ] ||
        fail "README.txt has a line that does not end in CR LF"
    LC_ALL=C grep -q '[^ -~'$'\r'']' "$readme" && fail "README.txt is not plain ASCII"
    for section in DESCRIPTION WINDOWS "EXIT STATUS"; do
        grep -qx "$section"$'\r' "$readme" || fail "README.txt has no $section section"
    done
    grep -q '^LINUX'$'\r' "$readme" && fail "README.txt holds the man page's LINUX section"
    for fact in 'Device: description' 'VID:vvvv PID: pppp' '> .\usbreport.exe' 'if errorlevel 1' \
                '$LASTEXITCODE'; do
        grep -qF "$fact" "$readme" || fail "README.txt does not say '$fact'"
    done
fi
exe=$folder/usbreport.exe
bash "$here/tests/windows/check_pe.sh" "$exe" i686-w64-mingw32-objdump PE32 i386 || fail "not a 32-bit console .exe"
# Each tool's output is taken whole first: a `grep -q` that stops reading early
# would fail the pipeline (pipefail) whenever the writer still had more to say.
sections=$(i686-w64-mingw32-objdump -h "$exe")
headers=$(i686-w64-mingw32-objdump -p "$exe")
resource_strings=$(strings -el "$exe")
grep -q '\.debug' <<<"$sections" && fail "the .exe is not stripped"
grep -Eq '^Time/Date[[:space:]]+Thu Jan  1 00:00:00 1970' <<<"$headers" ||
    fail "the .exe's PE header carries a time stamp"
grep -A1 -x 'FileVersion' <<<"$resource_strings" | grep -qx "$version" ||
    fail "the .exe's version resource does not say $version"
grep -A1 -x 'ProductVersion' <<<"$resource_strings" | grep -qx "$version" ||
    fail "the .exe's version resource has no ProductVersion $version"

if [ "$install" = yes ]; then
    # Each package in turn, with its architecture added to dpkg (CI adds them);
    # the arm programs run under qemu-user, the 32-bit one on an ARMv6 model.
    # Each lists the same devices (none where the machine has no USB bus).
    # The armhf one is installed as an upgrade of 1.0.0's armhf package, whose
    # preinst refused ARMv6 processors: dpkg runs the new package's preinst on
    # an upgrade (there is none now), never the old one's, so nothing refuses.
    # A stand-in of that package is made from this one, with 1.0.0's version
    # and its preinst as the repository had it; it leaves out 1.0.0's libc6
    # dependency, as it carries the static program.
    old_armhf() {
        local tree=$work/old-armhf deleted
        dpkg --compare-versions "$version" gt 1.0.0 ||
            { fail "version $version does not follow 1.0.0"; return 1; }
        deleted=$(git -C "$here" log -1 --format=%H --diff-filter=D -- debian/usbreport.preinst)
        [ -n "$deleted" ] || { fail "1.0.0's preinst is not in the history"; return 1; }
        dpkg-deb -R "$first/usbreport_${version}_armhf.deb" "$tree"
        sed -i 's/^Version: .*/Version: 1.0.0/' "$tree/DEBIAN/control"
        git -C "$here" show "$deleted^:debian/usbreport.preinst" | sed '/^#DEBHELPER#$/d' >"$tree/DEBIAN/preinst"
        grep -q 'older than ARMv7' "$tree/DEBIAN/preinst" || { fail "1.0.0's preinst refuses nothing"; return 1; }
        chmod 0755 "$tree/DEBIAN/preinst"
        dpkg-deb --root-owner-group -b "$tree" "$work/usbreport_1.0.0_armhf.deb" >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
            "$work/usbreport_1.0.0_armhf.deb" >"$work/apt.log" 2>&1 ||
            { cat "$work/apt.log"; fail "1.0.0's armhf package does not install"; return 1; }
        [ "$(dpkg-query -W -f='${Version}' usbreport)" = 1.0.0 ] || fail "1.0.0's armhf package is not installed"
    }
    # riscv64 is no architecture of Debian 12's archive, so it is not added to
    # this machine's dpkg (its apt would look for riscv64 indices there): its
    # package goes into a dpkg root of its own, with riscv64 as that root's
    # foreign architecture, and its program runs from there under qemu-user.
    own_dpkg_root() {  # arch
        local root=$work/dpkg-root-$1
        mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
        : >"$root/var/lib/dpkg/status"
        : >"$root/var/lib/dpkg/available"
        dpkg --root="$root" --add-architecture "$1"
        echo "$root"
    }
    for arch in "${archs[@]}"; do
        deb=usbreport_${version}_$arch.deb
        echo "== install, run and purge $deb"
        [ -f "$first/$deb" ] || continue
        at= dpkg_root=()
        if [ "$arch" = riscv64 ]; then
            at=$(own_dpkg_root "$arch")
            dpkg_root=(--root="$at")
            echo "into a dpkg root of its own, $at"
            dpkg "${dpkg_root[@]}" -i "$first/$deb" >"$work/apt.log" 2>&1 ||
                { cat "$work/apt.log"; fail "dpkg --root -i $deb failed"; }
        else
            # Read whole first: under pipefail a grep -q that stops early can fail the pipe.
            foreign=$(dpkg --print-foreign-architectures)
            if [ "$arch" != "$(dpkg --print-architecture)" ] && ! grep -qx "$arch" <<<"$foreign"; then
                fail "dpkg has no foreign architecture $arch (dpkg --add-architecture $arch)"
                continue
            fi
            if [ "$arch" = armhf ]; then old_armhf || true; fi
            cp "$first/$deb" "$work/"
            DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
                "$work/$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install ./$deb failed"; }
            [ "$(command -v usbreport)" = /usr/bin/usbreport ] || fail "usbreport is not on the PATH"
        fi
        [ "$(dpkg-query "${dpkg_root[@]}" -W -f='${Status} ${Architecture} ${Version}' usbreport 2>/dev/null)" = \
          "install ok installed $arch $version" ] || fail "usbreport:$arch $version is not installed"
        case $arch in
            arm64) run=(qemu-aarch64-static /usr/bin/usbreport) ;;
            armhf | armel) run=(qemu-arm-static -cpu "$arm_cpu" /usr/bin/usbreport) ;;
            riscv64) run=(qemu-riscv64-static "$at/usr/bin/usbreport") ;;
            *) run=(usbreport) ;;
        esac
        status=0
        "${run[@]}" >"$work/out-$arch" 2>"$work/err" || status=$?
        [ "$status" -eq 0 ] || fail "the installed usbreport:$arch exited with $status"
        [ -s "$work/err" ] && { cat "$work/err"; fail "the installed usbreport:$arch wrote to standard error"; }
        cmp -s "$work/out-${archs[0]}" "$work/out-$arch" ||
            fail "usbreport:$arch lists other devices than usbreport:${archs[0]}"
        if [ -n "$at" ]; then
            dpkg "${dpkg_root[@]}" --purge usbreport >"$work/apt.log" 2>&1 ||
                { cat "$work/apt.log"; fail "dpkg --root --purge usbreport failed"; }
        else
            DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -qq \
                "usbreport:$arch" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge usbreport:$arch failed"; }
        fi
        dpkg-query "${dpkg_root[@]}" -W usbreport >/dev/null 2>&1 && fail "dpkg still knows usbreport after purge"
        [ -e "$at/usr/bin/usbreport" ] && fail "$at/usr/bin/usbreport is still there after purge"
        [ -e "$at/usr/share/doc/usbreport" ] && fail "$at/usr/share/doc/usbreport is still there after purge"
        [ -e "$at/usr/share/man/man1/usbreport.1.gz" ] && fail "the man page is still there after purge"
    done
fi

if [ -n "$keep" ]; then
    (cd "$first" && cp "$source_tar" "${debs[@]}" "$zip" "${tars[@]}" SHA256SUMS "$keep"/) ||
        fail "the release files could not be copied into $keep"
fi

if [ "$failures" -eq 0 ]; then
    echo "packaging check: all checks passed"
else
    echo "packaging check: $failures failed"
fi
[ "$failures" -eq 0 ]

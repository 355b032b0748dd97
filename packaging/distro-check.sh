#!/usr/bin/env bash
# Builds the source release as other distributions' builders do, each with its
# own recipe and flags, its tests run offline (in a network namespace of their
# own), and checks what each package holds:
#  - fedora: packaging/rpm/usbreport.spec with rpmbuild -ba, under Fedora's
#    build flags and CMake macros (packaging/rpm/fedora-macros), then rpmlint
#    with Fedora's filters (packaging/rpm/rpmlint.toml): no error, and every
#    warning listed in packaging/README.md with its reason;
#  - arch: packaging/arch/PKGBUILD with makepkg --nodeps, as a user of its own
#    (makepkg refuses root), under Arch's makepkg.conf
#    (packaging/arch/makepkg.conf: its flags, LTO and debug on), the tarball
#    beside the PKGBUILD and its sum filled in.
# Each package must hold the program, its manual page and the license; the
# program must be a dynamically linked PIE that loads the C library alone,
# and each compile must have had the builder's flags.
# The tarball is the release's (with the SHA256SUMS beside it, its sum is
# checked against that), or else one packed here from HEAD as the release
# build packs it. Run as root (the network namespaces, the builder's user).
# Usage: packaging/distro-check.sh [--tarball usbreport-<version>.tar.gz] [fedora|arch]...
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tarball=
while [ $# -gt 0 ]; do
    case $1 in
        --tarball) tarball=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
        -*) echo "usage: packaging/distro-check.sh [--tarball FILE] [fedora|arch]..." >&2; exit 2 ;;
        *) break ;;
    esac
done
builders=("$@")
[ ${#builders[@]} -gt 0 ] || builders=(fedora arch)
[ "$(id -u)" -eq 0 ] || { echo "distro-check.sh: run as root" >&2; exit 2; }

# Each builder: its recipe, the file that gives its flags and macros, how the
# recipe states the version, and the flags of its own that every compile must
# show (they are the builder's, never the project's).
declare -A recipe=([fedora]=packaging/rpm/usbreport.spec [arch]=packaging/arch/PKGBUILD)
declare -A config=([fedora]=packaging/rpm/fedora-macros [arch]=packaging/arch/makepkg.conf)
declare -A version_line=([fedora]='s/^Version: *\([^ ]*\)$/\1/p' [arch]='s/^pkgver=\(.*\)$/\1/p')
declare -A own_flags=([fedora]='-flto=auto -ffat-lto-objects -grecord-gcc-switches -Wp,-D_GLIBCXX_ASSERTIONS -mtls-dialect=gnu2'
                      [arch]='-fno-plt -flto=auto -Wp,-D_GLIBCXX_ASSERTIONS -ffile-prefix-map=')
# makepkg's user: an unprivileged one, made once.
arch_user=usbreport-makepkg

work=$(mktemp -d /tmp/usbreport-distro-check.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
step_start=$SECONDS
step() { echo "== [$((SECONDS - step_start)) s in the last step] $*"; step_start=$SECONDS; }

version=$(sed -n 's/^project(usbreport VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$here/CMakeLists.txt")
[ -n "$version" ] || { echo "project() states no version" >&2; exit 1; }
if [ -z "$tarball" ]; then
    tarball=$work/usbreport-$version.tar.gz
    bash "$here/packaging/make-source-tar.sh" "$tarball" "$version" "$here"
fi
[ "$(basename "$tarball")" = "usbreport-$version.tar.gz" ] ||
    { echo "the source release of $version is usbreport-$version.tar.gz, not $(basename "$tarball")" >&2; exit 1; }
sum=$(sha256sum <"$tarball" | cut -d' ' -f1)
sums=$(dirname "$tarball")/SHA256SUMS
if [ -f "$sums" ]; then
    grep -qx "$sum  $(basename "$tarball")" "$sums" || fail "$(basename "$tarball") is not the one SHA256SUMS names"
fi
echo "source release: $tarball ($sum)"

# COMMAND in a network namespace of its own, as a builder's buildroot: with no
# network and without musl's compiler, which neither recipe asks for (the musl
# test skips, as it would there; CI's test workflow runs it).
offline_buildroot() {
    unshare -n -m sh -c 'for tool in /usr/bin/musl-gcc /usr/bin/x86_64-linux-musl-gcc; do
        [ ! -e "$tool" ] || mount --bind /dev/null "$tool"; done; exec "$@"' _ "$@"
}

# The program of a package, unpacked into DIR: a PIE with an interpreter, and
# the C library the one library it loads.
check_program() {  # BUILDER PROGRAM
    local builder=$1 program=$2 type needed
    [ -f "$program" ] || { fail "$builder: the package has no /usr/bin/usbreport"; return; }
    type=$(LC_ALL=C readelf -hW "$program" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
    [ "$type" = DYN ] || fail "$builder: /usr/bin/usbreport is not a PIE (ELF type $type)"
    LC_ALL=C readelf -lW "$program" | grep -q '^ *INTERP ' ||
        fail "$builder: /usr/bin/usbreport is not dynamically linked"
    needed=$(LC_ALL=C readelf -dW "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | paste -sd' ')
    [ "$needed" = libc.so.6 ] || fail "$builder: /usr/bin/usbreport loads '$needed', not the C library alone"
    echo "$builder: /usr/bin/usbreport is a $type program that loads $needed"
}

# Every compile of the program's sources had the builder's own flags.
check_flags() {  # BUILDER COMPILE-LINES-FILE
    local builder=$1 lines=$2 flag
    [ -s "$lines" ] || { fail "$builder: no compile of the program's sources found"; return; }
    for flag in ${own_flags[$builder]}; do
        grep -vqF -- " $flag" "$lines" && fail "$builder: a compile lacks the builder's $flag: $(grep -vF -- " $flag" "$lines" | head -1)"
    done
    echo "$builder: $(wc -l <"$lines") compiles of the program's sources have ${own_flags[$builder]}"
}

# The tests ran, in the builder's check step, and none failed.
check_tests() {  # BUILDER LOG
    local builder=$1 log=$2 summary
    summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    echo "$builder: ${summary:-no test summary}"
    grep -qE '^100% tests passed, 0 tests failed out of [1-9]' <<<"$summary" ||
        fail "$builder: the tests did not all pass (${summary:-none ran})"
    # Which skipped, and why: the cli tests may, where the build may make no
    # mount namespace or is not root, and the musl test, whose compiler the
    # buildroot lacks; the database tests may not, where systemd-hwdb is
    # installed.
    local skipped
    skipped=$(sed -n '/^Skipped tests and their reasons:/,/^[^ ]/p' "$log" | grep '^  ' || true)
    [ -z "$skipped" ] || echo "$skipped"
    if [ -n "$skipped" ] && [ -x /usr/bin/systemd-hwdb ] && grep -qvE '^  (cli(\.normal-user)?|musl):' <<<"$skipped"; then
        fail "$builder: a test skipped with systemd-hwdb installed: $(grep -vE '^  (cli(\.normal-user)?|musl):' <<<"$skipped" | paste -sd' ')"
    fi
}

# Built from the tarball, no git checkout, the manual page carries the
# release's date from CHANGELOG.md, whatever SOURCE_DATE_EPOCH the builder set.
check_man_date() {  # BUILDER ROOT
    local builder=$1 page date want
    page=$(ls "$2"/usr/share/man/man1/usbreport.1* 2>/dev/null | head -1)
    [ -n "$page" ] || return 0
    case $page in
        *.bz2) date=$(bzcat "$page") ;;
        *.xz) date=$(xzcat "$page") ;;
        *.zst) date=$(zstdcat "$page") ;;
        *) date=$(zcat -f "$page") ;;
    esac
    date=$(sed -n '1s/^\.TH USBREPORT 1 \([^ ]*\) .*/\1/p' <<<"$date")
    want=$(tar -xOzf "$tarball" "usbreport-$version/CHANGELOG.md" |
           sed -n "s/^## ${version//./\\.} - \([0-9-]*\)$/\1/p" | head -1)
    [ -n "$want" ] && [ "$date" = "$want" ] ||
        fail "$builder: the manual page is dated '$date', not the release's '$want' from CHANGELOG.md"
    echo "$builder: the manual page is dated $date"
}

build_fedora() {
    local top=$work/rpmbuild log=$work/rpmbuild.log rpm root srpm
    mkdir -p "$top/SOURCES"
    cp "$tarball" "$top/SOURCES/"
    # Nothing installs the BuildRequires here: Debian's rpm has no database of
    # them (--nodeps); the tests run offline, in a network namespace of their own.
    if ! (unset SOURCE_DATE_EPOCH
          offline_buildroot rpmbuild -ba --nodeps --load "$here/${config[fedora]}" --define "_topdir $top" \
              "$here/${recipe[fedora]}") >"$log" 2>&1; then
        tail -40 "$log"
        fail "fedora: rpmbuild -ba failed"
        return
    fi
    check_tests fedora "$log"
    grep -E '/usr/bin/c\+\+ .* -c [^ ]*/(app|report|platform)/[^ ]*\.cpp$' "$log" >"$work/fedora-compiles" || true
    check_flags fedora "$work/fedora-compiles"
    rpm=$(ls "$top/RPMS/x86_64/usbreport-$version-"*.x86_64.rpm)
    srpm=$(ls "$top/SRPMS/usbreport-$version-"*.src.rpm)
    echo "fedora: $(basename "$rpm"), $(basename "$srpm")"
    rpm -qlp "$rpm" >"$work/fedora-files"
    for path in /usr/bin/usbreport /usr/share/licenses/usbreport/LICENSE; do
        grep -qx "$path" "$work/fedora-files" || fail "fedora: $(basename "$rpm") lacks $path"
    done
    grep -Eqx '/usr/share/man/man1/usbreport\.1(\.gz|\.bz2|\.xz|\.zst)?' "$work/fedora-files" ||
        fail "fedora: $(basename "$rpm") lacks the manual page"
    rpm -qpR "$rpm" | grep -q '^libstdc++' && fail "fedora: $(basename "$rpm") requires libstdc++"
    rpm -qp --qf '[%{SOURCE}\n]' "$srpm" | grep -qx "usbreport-$version.tar.gz" ||
        fail "fedora: the source package does not carry usbreport-$version.tar.gz"
    root=$work/fedora-root
    mkdir "$root"
    (cd "$root" && rpm2cpio "$rpm" | cpio -idm --quiet)
    check_program fedora "$root/usr/bin/usbreport"
    check_man_date fedora "$root"

    # rpmlint with Fedora's filters: no error; each warning listed, with its
    # reason, in packaging/README.md.
    LC_ALL=C rpmlint -c "$here/packaging/rpm/rpmlint.toml" "$rpm" "$srpm" "$here/${recipe[fedora]}" \
        >"$work/rpmlint.log" 2>&1 || true
    cat "$work/rpmlint.log"
    grep -q ' 0 errors, ' "$work/rpmlint.log" || fail "fedora: rpmlint reports errors"
    local severity tag
    while read -r severity tag; do
        grep -qF -- "\`$tag\`" "$here/packaging/README.md" ||
            fail "fedora: rpmlint's $severity $tag is not listed in packaging/README.md"
    done < <(sed -n 's/^[^ ]*: \([EW]\): \([^ ]*\).*/\1 \2/p' "$work/rpmlint.log" | sort -u)
}

build_arch() {
    local dir=$work/arch log=$work/makepkg.log home pkg debug listing
    if ! id "$arch_user" >/dev/null 2>&1; then
        useradd --create-home --shell /bin/bash "$arch_user"
    fi
    home=$(getent passwd "$arch_user" | cut -d: -f6)
    mkdir "$dir"
    cp "$here/${recipe[arch]}" "$tarball" "$dir/"
    # The tarball's sum, as updpkgsums writes it: the committed PKGBUILD cannot
    # hold the sum of a tarball that holds it.
    sed -i "s/^sha256sums=.*/sha256sums=('$sum')/" "$dir/PKGBUILD"
    chown -R "$arch_user:" "$dir"
    if ! offline_buildroot runuser -u "$arch_user" -- env -C "$dir" HOME="$home" \
             makepkg --config "$here/${config[arch]}" --nodeps >"$log" 2>&1; then
        tail -40 "$log"
        fail "arch: makepkg failed"
        return
    fi
    grep -q '^==> Starting check()' "$log" || fail "arch: makepkg ran no check()"
    check_tests arch "$log"
    # The Makefiles' commands are not shown: the compile database has them.
    python3 -c 'import json, sys
for entry in json.load(open(sys.argv[1])):
    if "/tests/" not in entry["file"]:
        print(entry["command"])' "$dir/src/build/compile_commands.json" >"$work/arch-compiles" || true
    check_flags arch "$work/arch-compiles"
    pkg=$dir/usbreport-$version-1-x86_64.pkg.tar.zst
    debug=$dir/usbreport-debug-$version-1-x86_64.pkg.tar.zst
    [ -f "$pkg" ] || { fail "arch: no $(basename "$pkg")"; return; }
    [ -f "$debug" ] || fail "arch: no debug package $(basename "$debug") (OPTIONS has debug)"
    listing=$(bsdtar -tf "$pkg")
    echo "arch: $(basename "$pkg"): $(grep -v '/$' <<<"$listing" | paste -sd' ')"
    for path in usr/bin/usbreport usr/share/man/man1/usbreport.1.gz usr/share/licenses/usbreport/LICENSE; do
        grep -qx "$path" <<<"$listing" || fail "arch: $(basename "$pkg") lacks /$path"
    done
    bsdtar -xOf "$pkg" .PKGINFO | grep -qx 'depend = glibc' || fail "arch: .PKGINFO does not depend on glibc"
    # The debug package holds the sources, found where makepkg's own
    # -ffile-prefix-map put them.
    [ ! -f "$debug" ] || bsdtar -tf "$debug" | grep -Eqx "usr/src/debug/(.*/)?app/main\.cpp" ||
        fail "arch: the debug package lacks the sources (app/main.cpp under usr/src/debug)"
    mkdir "$work/arch-root"
    bsdtar -xf "$pkg" -C "$work/arch-root"
    check_program arch "$work/arch-root/usr/bin/usbreport"
    check_man_date arch "$work/arch-root"
}

for builder in "${builders[@]}"; do
    [ -n "${recipe[$builder]:-}" ] || { echo "no builder '$builder' (fedora, arch)" >&2; exit 2; }
    stated=$(sed -n "${version_line[$builder]}" "$here/${recipe[$builder]}")
    [ "$stated" = "$version" ] || fail "$builder: ${recipe[$builder]} states version '$stated', not project()'s $version"
    step "$builder: ${recipe[$builder]} from $(basename "$tarball")"
    "build_$builder"
done
step "done"

if [ "$failures" -eq 0 ]; then
    echo "distribution check: all checks passed"
else
    echo "distribution check: $failures failed"
fi
[ "$failures" -eq 0 ]

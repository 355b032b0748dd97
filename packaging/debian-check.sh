#!/usr/bin/env bash
# Checks the source package as Debian's archive would build it, from the
# committed tree (HEAD), in a clean Debian 13 (trixie) chroot:
#   1. the chroots: mmdebstrap buildd tarballs, kept in CACHE;
#   2. the source package (3.0 (native)) from `git archive HEAD`;
#   3. sbuild in unshare mode: the amd64 build with its tests (dh_auto_test,
#      offline), lintian --pedantic on the source and the binaries (no E or W
#      tag), and autopkgtest (debian/tests) through its unshare server;
#   4. an s390x cross-build (big-endian) in a Debian 12 chroot, its tests run
#      under qemu-user;
#   5. reprotest on the source package, with the variations that work here.
# Each step prints the seconds it took. sbuild's unshare mode refuses root, so
# the builds run as an unprivileged user of their own (made here, with
# subordinate ids in /etc/subuid and /etc/subgid). The Debian mirror is the
# one of this machine's apt sources (tests/debian_mirror.sh).
# Run as root (it makes the user; reprotest runs here as root).
# Usage: packaging/debian-check.sh CACHE [STEP...]
#   STEP: chroot source sbuild cross reprotest (all of them by default)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: packaging/debian-check.sh CACHE [STEP...]" >&2; exit 2; }
mkdir -p "$1"
cache=$(cd "$1" && pwd)
shift
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(chroot source sbuild cross reprotest)
wants() { [[ " ${steps[*]} " == *" $1 "* ]]; }
[ "$(id -u)" -eq 0 ] || { echo "debian-check.sh: run as root" >&2; exit 2; }

user=usbreport-sbuild
release=trixie
mirror=$(bash "$here/tests/debian_mirror.sh")
[ -n "$mirror" ] || { echo "no Debian mirror in this machine's apt sources" >&2; exit 1; }
version=$(dpkg-parsechangelog -l "$here/debian/changelog" -S Version)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
step_start=$SECONDS
step() { echo "== [$((SECONDS - step_start)) s in the last step] $*"; step_start=$SECONDS; }

# The user, with 65536 subordinate ids for sbuild's and autopkgtest's user
# namespaces.
if ! id "$user" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/bash "$user"
fi
home=$(getent passwd "$user" | cut -d: -f6)
for file in /etc/subuid /etc/subgid; do
    grep -q "^$user:" "$file" 2>/dev/null && continue
    start=$(awk -F: 'BEGIN { top = 100000 } { if ($2 + $3 > top) top = $2 + $3 } END { print top }' "$file" 2>/dev/null || echo 100000)
    echo "$user:$start:65536" >>"$file"
done
as_user() { runuser -u "$user" -- env -C "$work" HOME="$home" "$@"; }

work=$(mktemp -d /tmp/usbreport-debian-check.XXXXXX)
chmod 755 "$work"
chown "$user:" "$work"
trap 'rm -rf "$work"' EXIT

# --- 1. the chroots: made once, kept in CACHE, and copied to where sbuild and
# autopkgtest's unshare server look for them (sbuild brings their package lists
# up to date). trixie for the archive's build; the s390x cross-build in
# Debian 12 (bookworm), whose s390x glibc the mirror here has in step with its
# amd64 one (trixie's s390x libc6 of the same version as its amd64 one was
# missing from it).
make_chroot() {  # RELEASE
    local tarball=$1-amd64.tar.zst
    step "the $1 chroot ($cache/$tarball)"
    if [ ! -s "$cache/$tarball" ]; then
        # apt-utils holds apt's solver, which sbuild's cross resolver calls: where
        # the chroot lacks it, sbuild copies in this machine's, which trixie's
        # libapt-pkg cannot run.
        as_user mmdebstrap --quiet --mode=unshare --variant=buildd --include=apt-utils \
            "$1" "$work/$tarball" "$mirror"
        cp "$work/$tarball" "$cache/$tarball.new"
        mv "$cache/$tarball.new" "$cache/$tarball"
        rm "$work/$tarball"
    fi
    install -d -o "$user" -g "$user" "$home/.cache" "$home/.cache/sbuild"
    if ! cmp -s "$cache/$tarball" "$home/.cache/sbuild/$tarball"; then
        install -o "$user" -g "$user" -m 644 "$cache/$tarball" "$home/.cache/sbuild/$tarball"
    fi
}
cross_release=bookworm
if wants chroot || wants sbuild; then
    make_chroot "$release"
fi
if wants chroot || wants cross; then
    make_chroot "$cross_release"
fi

# --- 2. the source package, from the committed tree.
step "the source package usbreport_$version.dsc from HEAD"
mkdir "$work/src"
git -C "$here" archive --prefix="usbreport-$version/" HEAD | tar -x -C "$work/src"
(cd "$work/src" && dpkg-source --build "usbreport-$version" >/dev/null)
rm -rf "$work/src/usbreport-$version"
chown -R "$user:" "$work/src"
dsc=$work/src/usbreport_$version.dsc
[ -f "$dsc" ] || { echo "FAIL: no $dsc" >&2; exit 1; }

# sbuild in unshare mode from the source package; its log ($log) is the .build
# file in the directory it builds in, whose summary tells each part's result.
log=
sbuild_env=()
sbuild_in() {  # DIR LABEL RELEASE sbuild-option...
    local dir=$1 label=$2 chroot=$3-amd64 status=0
    shift 3
    # A second try where the mirror did not have a package its lists name (a
    # mirror being synced): sbuild gives the build back then.
    for attempt in 1 2; do
        rm -rf "$dir" && mkdir "$dir" && chown "$user:" "$dir"
        status=0
        runuser -u "$user" -- env -C "$dir" HOME="$home" "${sbuild_env[@]}" \
            sbuild --chroot-mode=unshare --dist=unstable --chroot="$chroot" \
            --no-apt-upgrade --no-apt-distupgrade "$@" "$dsc" >"$dir/sbuild.out" 2>&1 || status=$?
        log=$(ls "$dir"/*-*.build 2>/dev/null | head -n 1 || true)
        [ -n "$log" ] || log=$dir/sbuild.out
        [ "$status" -ne 0 ] && grep -q '^Status: given-back' "$log" && grep -q 'Failed to fetch' "$log" &&
            [ "$attempt" -eq 1 ] || break
        echo "$label: the mirror lacked a package; once more"
    done
    # Kept beside the chroot, as the scratch directory goes at exit.
    mkdir -p "$cache/logs"
    cp "$log" "$cache/logs/sbuild-$label.build"
    log=$cache/logs/sbuild-$label.build
    sed -n '/^| Summary/,$p' "$log" | grep -E '^(Status|Lintian|Autopkgtest|Build-Time|Architecture|Host Architecture):' || true
    if [ "$status" -ne 0 ]; then
        tail -60 "$log"
        fail "$label: sbuild exited with $status; the whole log is $log"
        return 1
    fi
    grep -qx 'Status: successful' "$log" || fail "$label: sbuild's summary does not say 'Status: successful'"
}

# --- 3. the archive's amd64 build, lintian and autopkgtest.
if wants sbuild; then
    step "sbuild --chroot-mode=unshare: the amd64 build with its tests, lintian --pedantic, autopkgtest (unshare)"
    out=$work/sbuild-amd64
    if sbuild_in "$out" amd64 "$release" --arch=amd64 --source --run-lintian \
            --lintian-opts="--pedantic --display-info --fail-on error,warning" \
            --run-autopkgtest --autopkgtest-root-arg= \
            --autopkgtest-opts="-U -- unshare --release $release --arch amd64"; then
        # lintian fails the build on an E or W tag; an I or P tag must be one
        # that packaging/README.md lists with its reason.
        grep -Eqx 'Lintian: (pass|info)' "$log" || fail "amd64: sbuild's summary does not say 'Lintian: pass' or 'info'"
        grep -qx 'Autopkgtest: pass' "$log" || fail "amd64: sbuild's summary does not say 'Autopkgtest: pass'"
        # The tests ran in the build, and nothing was downloaded for them.
        grep -Eq '^[0-9]+% tests passed' "$log" || fail "amd64: dh_auto_test ran no tests"
        grep -Eq 'Test +#[0-9]+: hwdb\.databases \.+ +Passed' "$log" ||
            fail "amd64: the hwdb tests' databases were not made from the installed systemd-hwdb"
        grep -E 'apt-get download|Get:[0-9]+ ' <(sed -n '/dh_auto_test/,/dh_prep\|dh_auto_install/p' "$log") &&
            fail "amd64: something was downloaded during dh_auto_test"
        # Every lintian tag, E, W, I or P, as the docs list the ones that stay.
        echo "lintian's tags:"
        tags=$(sed -n '/^Running lintian/,/^+---/p' "$log" | grep -E '^[EWIPXO]: ' | grep -v 'Lintian run was' | sort -u || true)
        echo "${tags:-(none)}"
        while read -r severity line; do
            [ -n "$severity" ] || continue
            tag=$(sed -E 's/^[^:]+: ([^ ]+).*/\1/' <<<"$line")  # after "package[ type]: "
            case $severity in
            I: | P:) grep -qF -- "\`$tag\`" "$here/packaging/README.md" ||
                fail "amd64: lintian's $severity $tag is not listed in packaging/README.md" ;;
            *) fail "amd64: lintian's $severity $tag" ;;
            esac
        done <<<"$tags"
        # The archive's package: the shared C library, Depends from shlibdeps,
        # a dbgsym package, no lintian override.
        deb=$out/usbreport_${version}_amd64.deb
        if [ -f "$deb" ]; then
            dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>= ' ||
                fail "amd64: Depends does not name libc6: $(dpkg-deb -f "$deb" Depends)"
            dpkg-deb -c "$deb" | grep -q 'usr/share/lintian/overrides' && fail "amd64: the package overrides lintian tags"
            mkdir "$work/root-amd64" && dpkg-deb -x "$deb" "$work/root-amd64"
            LC_ALL=C readelf -lW "$work/root-amd64/usr/bin/usbreport" | grep -q 'program interpreter' ||
                fail "amd64: the archive's program is not linked dynamically"
            [ -f "$out/usbreport-dbgsym_${version}_amd64.deb" ] || fail "amd64: no dbgsym package"
        else
            fail "amd64: no $deb"
        fi
    fi
fi

# --- 4. a cross-build for s390x, big-endian, its tests under qemu-user.
if wants cross; then
    step "sbuild --host=s390x in $cross_release: a cross-build, its tests run under qemu-user"
    out=$work/sbuild-s390x
    # sbuild gives a cross-build nocheck where DEB_BUILD_OPTIONS is not set.
    sbuild_env=(DEB_BUILD_OPTIONS=)
    if sbuild_in "$out" s390x "$cross_release" --host=s390x --profiles=cross --no-run-lintian; then
        grep -Eq '^100% tests passed' "$log" || fail "s390x: not every test in the build passed"
        grep -E '^[0-9]+% tests passed|tests failed out of|Skipped' "$log" | head -n 5
        grep -q 'qemu-s390x' "$log" || fail "s390x: the tests did not run under qemu-s390x"
        [ -f "$out/usbreport_${version}_s390x.deb" ] || fail "s390x: no package"
    fi
fi

# --- 5. reprotest on the source package, built here (Debian 12's tools) twice
# with the variations that work on this machine: all but user_group (no second
# user to build as) and the time variation's faked clock for the whole build
# (faketime); file order through disorderfs. The package's tests need udev,
# which this machine must not have installed: nocheck.
if wants reprotest; then
    step "reprotest on usbreport_$version.dsc"
    status=0
    (cd "$work/src" && DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck \
        reprotest --vary=-user_group --no-diffoscope --store-dir="$work/reprotest" "usbreport_$version.dsc" \
        -- null) >"$work/reprotest.log" 2>&1 || status=$?
    mkdir -p "$cache/logs"
    cp "$work/reprotest.log" "$cache/logs/reprotest.log"
    tail -n 5 "$work/reprotest.log"
    [ "$status" -eq 0 ] && grep -q 'Reproduction successful' "$work/reprotest.log" ||
        { tail -60 "$work/reprotest.log"; fail "reprotest: the source package did not reproduce (status $status)"; }
fi

step "done"
if [ "$failures" -ne 0 ]; then
    echo "debian-check: $failures failure(s)"
    exit 1
fi
echo "debian-check: all checks passed"

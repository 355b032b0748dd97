#!/usr/bin/env bash
# The README's two commands on Debian 13 (trixie) as a newcomer meets it: a
# minimal root (debootstrap's minbase) with exactly the packages that the README
# names (g++ cmake ninja-build libgtest-dev, and git to clone), a fresh clone of
# this repository's committed HEAD made with that git, then the run command and
# the test command, word for word, in the clone. The hwdb tests there fetch
# Debian 13's own udev with the root's apt, so the reader is compared with
# Debian 13's systemd-hwdb on Debian 13's full database.
#
# The test command must pass, and no test may be skipped but the two that the
# root cannot run by design: linux-kernel, which needs QEMU, and musl, which
# needs musl-tools and musl-dev (none of them among the README's packages). The cli tests run too: each command is run in the root
# as its mount namespace's own root (in_root, below), where the namespaces
# that those tests make are allowed.
#
# With --deb, that Debian package (the amd64 one built on Debian 12) is then
# installed in the root with apt, run, and purged.
#
# The root is kept in CACHE (default build/debian13 in this checkout) and reused
# when this runs again, brought up to date first (apt-get full-upgrade from the
# suite it was made from), so that it holds what a new root would; remove
# CACHE for a new one. The mirror is the one that
# this machine's own apt sources name. Needs root, debootstrap and a network
# path to Debian's archive.
# Usage: tests/debian13/check.sh [--deb usbreport_VERSION_amd64.deb] [CACHE]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
deb=
cache=$here/build/debian13
while [ $# -gt 0 ]; do
    case $1 in
        --deb) deb=$(realpath "$2"); shift 2 ;;
        *) cache=$1; shift ;;
    esac
done
packages=(g++ cmake ninja-build libgtest-dev git)
# The tests that may be skipped here, and the reason each must give.
declare -A allowed_reasons=(
    [linux-kernel]='^SKIP: qemu-system-x86_64 not installed'
    [musl]="^SKIP: musl-gcc or musl's headers missing"
)

[ "$(id -u)" -eq 0 ] || { echo "the Debian 13 check needs root (debootstrap, chroot, mounts)"; exit 1; }
command -v debootstrap >/dev/null || { echo "debootstrap not found (apt-get install debootstrap)"; exit 1; }
[ -z "$deb" ] || [ -f "$deb" ] || { echo "no package at $deb"; exit 1; }
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
root=$cache/root
log=$cache/test-workflow.log
seconds() { date +%s; }
elapsed() { echo "$(($(seconds) - $1)) s"; }

# Nothing is mounted in the root but inside in_root's own mount namespace, so
# nothing stays mounted once a command there ends, however it ends; the root
# is never removed while anything is mounted in it all the same.
remove_root() {
    if awk -v root="$root" '$5 == root || index($5, root "/") == 1 { found = 1 } END { exit !found }' \
        /proc/self/mountinfo; then
        echo "something is mounted under $root; not removing it"; exit 1
    fi
    rm -rf --one-file-system "$root"
}

# --- the root: debootstrap minbase with the README's packages ---
want="${packages[*]}"
made=$cache/root.packages  # what the root was made with, written once it is whole
if [ ! -f "$made" ] || [ ! -d "$root" ] || [ "$(cat "$made")" != "$want" ]; then
    uri=$(bash "$here/tests/debian_mirror.sh")
    [ -n "$uri" ] || { echo "no Debian mirror in this machine's apt sources"; exit 1; }
    echo "== debootstrap --variant=minbase trixie, with: $want"
    rm -f "$made"
    remove_root
    start=$(seconds)
    debootstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" trixie "$root" "$uri" \
        >"$cache/debootstrap.log" 2>&1 || { tail -n 30 "$cache/debootstrap.log"; echo "FAIL: debootstrap"; exit 1; }
    echo "$want" >"$made"
    echo "debootstrap took $(elapsed "$start")"
else
    echo "== the Debian 13 root in $root, made before with: $want"
fi
grep -q '^13\.' "$root/etc/debian_version" ||
    { echo "FAIL: the root is not Debian 13: $(cat "$root/etc/debian_version")"; exit 1; }

cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# The committed source, as a bare repository the root's git clones from (this
# checkout may be a worktree, whose repository lies outside it).
rm -rf "$cache/source.git"
git clone -q --bare --no-local "$here" "$cache/source.git"

# A command in the root, as root, in a mount namespace of its own: the root is
# made a mount point and the namespace's root by pivot_root (not chroot), with
# proc, sys, dev and the source mounted in it, so that the tests there can make
# private mount namespaces (the cli test as root) and user namespaces (as
# nobody), which the kernel refuses a chrooted process. The mounts end with it.
in_root() {
    unshare --mount --propagation private bash -euc '
        root=$1 source=$2
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        mount -t sysfs sysfs "$root/sys"
        mount --rbind /dev "$root/dev"
        mkdir -p "$root/run/usbreport-source"
        mount --bind -o ro "$source" "$root/run/usbreport-source"
        cd "$root"
        pivot_root . mnt
        umount -l /mnt
        exec /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -c "$3"
    ' in-root "$root" "$cache/source.git" "$1"
}
in_root 'echo "Debian $(cat /etc/debian_version): $(g++ --version | head -n 1), $(cmake --version | head -n 1), ninja $(ninja --version)"'
# A machine's apt knows its archive; the hwdb tests fetch udev with it. A kept
# root is brought up to date, as a new one would be (nothing to do in a new one).
in_root 'apt-get update -qq || { sleep 10; apt-get update -qq; }'
start=$(seconds)
in_root 'DEBIAN_FRONTEND=noninteractive apt-get full-upgrade -y -qq -o Dpkg::Options::=--force-confold >/tmp/upgrade.log 2>&1 ||
         { tail -n 30 /tmp/upgrade.log; exit 1; }
         apt-get clean
         echo "up to date: $(grep -c "^Unpacking " /tmp/upgrade.log || true) packages upgraded"' ||
    { echo "FAIL: the Debian 13 root could not be brought up to date"; exit 1; }
echo "bringing the root up to date took $(elapsed "$start")"

# --- the README's two commands in a fresh clone ---
in_root 'rm -rf /root/usbreport && git clone -q /run/usbreport-source /root/usbreport && git -C /root/usbreport log -1 --format="clone of %h: %s"'
echo "== the README's run command"
start=$(seconds)
in_root 'cd /root/usbreport && cmake --preset release && cmake --build --preset release && ./build/release/usbreport' ||
    { echo "FAIL: the run command failed on Debian 13"; exit 1; }
echo "the run command took $(elapsed "$start")"
echo "== the README's test command"
start=$(seconds)
status=0
in_root 'cd /root/usbreport && cmake --workflow --preset test' 2>&1 | tee "$log" || status=$?
echo "the test command took $(elapsed "$start")"
[ "$status" -eq 0 ] || { echo "FAIL: the test command failed on Debian 13 (status $status)"; exit 1; }

# --- nothing skipped but what the root cannot run, with its reason ---
last=$root/root/usbreport/build/test/Testing/Temporary/LastTest.log
failures=0
while read -r name; do
    allowed_reason=${allowed_reasons[$name]:-}
    if [ -z "$allowed_reason" ]; then
        echo "FAIL: $name was skipped on Debian 13"; failures=$((failures + 1))
    elif ! grep -q "$allowed_reason" "$last"; then
        echo "FAIL: $name was skipped without its reason ($allowed_reason)"; failures=$((failures + 1))
    else
        echo "skipped as expected: $name ($(grep -m 1 "$allowed_reason" "$last"))"
    fi
done < <(sed -n 's/.*Test \+#[0-9]\+: \([^ ]\+\) .*\*\*\*Skipped.*/\1/p' "$log")
# The tests that Debian 13's layout of udev once kept from running, each run here.
for name in hwdb.databases hwdb.compare cli.database cli cli.normal-user \
            Sysfs.DeviceWithoutAProductStringIsNamedFromTheDatabase; do
    grep -Eq "Test +#[0-9]+: ${name//./\\.} \.+ +Passed" "$log" ||
        { echo "FAIL: $name did not pass on Debian 13"; failures=$((failures + 1)); }
done
# The reference was Debian 13's own udev, the one the root's apt offers.
reference=$(cat "$root/root/usbreport/build/test/systemd-hwdb/package" 2>/dev/null || true)
candidate=$(in_root 'apt-cache policy udev' | sed -n 's/^ *Candidate: //p')
if grep -qx "udev_${candidate}_amd64.deb" <<<"$reference"; then
    echo "the hwdb tests' reference: udev $candidate, Debian 13's"
else
    echo "FAIL: the hwdb tests' reference ($reference) is not Debian 13's udev ($candidate)"
    failures=$((failures + 1))
fi
compared=$(grep -o '[0-9]\+ lookups compared with systemd-hwdb query, [0-9]\+ differ' "$last" || true)
echo "hwdb.compare on Debian 13: ${compared:-no result}"

# --- the Debian 12 build's package: installed with apt, run, purged ---
if [ -n "$deb" ]; then
    echo "== install, run and purge ${deb##*/} on Debian 13"
    start=$(seconds)
    cp "$deb" "$root/tmp/${deb##*/}"
    if in_root "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/${deb##*/}" >"$cache/apt.log" 2>&1; then
        status=0
        in_root 'usbreport' >"$cache/usbreport.out" 2>"$cache/usbreport.err" || status=$?
        [ "$status" -eq 0 ] || { echo "FAIL: the installed usbreport exited with $status"; failures=$((failures + 1)); }
        [ -s "$cache/usbreport.err" ] &&
            { cat "$cache/usbreport.err"; echo "FAIL: the installed usbreport wrote to standard error"; failures=$((failures + 1)); }
        [ -f "$root/usr/share/man/man1/usbreport.1.gz" ] ||
            { echo "FAIL: no manual page installed"; failures=$((failures + 1)); }
        echo "the installed usbreport listed $(($(wc -l <"$cache/usbreport.out") / 2)) devices, status $status"
        in_root 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq usbreport' >"$cache/apt.log" 2>&1 ||
            { cat "$cache/apt.log"; echo "FAIL: apt-get purge usbreport"; failures=$((failures + 1)); }
        in_root 'dpkg-query -W usbreport' >/dev/null 2>&1 &&
            { echo "FAIL: dpkg still knows usbreport after purge"; failures=$((failures + 1)); }
        for path in /usr/bin/usbreport /usr/share/doc/usbreport /usr/share/man/man1/usbreport.1.gz; do
            [ -e "$root$path" ] && { echo "FAIL: $path is still there after purge"; failures=$((failures + 1)); }
        done
    else
        cat "$cache/apt.log"
        echo "FAIL: apt-get install ${deb##*/} on Debian 13"; failures=$((failures + 1))
    fi
    rm -f "$root/tmp/${deb##*/}"
    echo "the package took $(elapsed "$start")"
fi

if [ "$failures" -eq 0 ]; then
    echo "Debian 13 check: all checks passed"
else
    echo "Debian 13 check: $failures failed"
fi
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# End-to-end checks of the usbreport binary: a fixture tree is mounted over
# /sys/bus/usb in a private mount namespace, so the tool reads it as the real bus.
# The machine's own hardware databases are hidden there too; a database of the
# test's, where given, is bind-mounted where the system's would be.
# Usage: cli_test.sh path/to/usbreport [hwdb.bin naming 0781:5567 and vendor 04CA]
set -u
exe=$(realpath "$1")
database=
if [ -n "${2:-}" ]; then
    if [ -f "$2" ]; then
        database=$(realpath "$2")
    else
        echo "SKIP: no database at $2 (systemd-hwdb could not be had): the naming checks are left out"
    fi
fi
# Only standard input, output and error open, as from a terminal's shell: the
# checks of the descriptor limit count on that (a test runner may pass more).
for fd in /proc/$$/fd/*; do
    fd=${fd##*/}
    [ "$fd" -gt 2 ] && eval "exec $fd>&-"
done
failures=0

expect() {  # what, expected, actual
    if [ "$2" != "$3" ]; then
        printf 'FAIL %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
        failures=$((failures + 1))
    fi
}

# Nothing of ours runs before main: the binary holds no static constructor
# (checked where its symbols are there to see). readelf reads the ELF of every
# architecture, the host's nm not always.
if command -v readelf >/dev/null; then
    symbols=$(LC_ALL=C readelf -sW "$exe") || { echo "FAIL: readelf cannot read $exe"; exit 1; }
    expect "static constructors" "" "$(grep -o '_GLOBAL__sub_I_.*' <<<"$symbols")"
fi

work=$(mktemp -d)
# The directories that the check of places appearing mid-run made on the
# machine, removed in the reverse order (each only while empty, but for a
# database that reached it, which only this wrote there), as the check ends or
# the script does.
made_on_machine=()
remove_made_on_machine() {
    local i path
    for ((i = ${#made_on_machine[@]} - 1; i >= 0; i--)); do
        path=${made_on_machine[i]}
        [ -n "$database" ] && cmp -s "$database" "$path/hwdb.bin" && rm -f "$path/hwdb.bin"
        rmdir "$path" || echo "left on this machine: $path"
    done
    made_on_machine=()
}
trap 'remove_made_on_machine; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ ! -e /sys/bus/usb/devices ] && [ -d /sys/bus ]; then
    # A machine without a USB bus: nothing to list, and that is no failure.
    out=$("$exe" 2>"$work/err"); status=$?
    expect "no bus: output" "" "$out"
    expect "no bus: status" 0 "$status"
    expect "no bus: stderr" "" "$(cat "$work/err")"
fi

# A private mount namespace: a plain one where that is allowed (root), else one
# inside a user namespace of our own, which a normal user may make.
#
# Where the root's propagation cannot be changed (a chroot, whose / is no mount
# point of its own: "cannot change root filesystem propagation"), the namespace
# keeps the propagation it inherits, and a mount made in it on a shared mount
# would appear outside too. So it is made inside a user namespace of its own,
# where every mount shared with the outer namespace becomes a slave of it
# (mount_namespaces(7)). A chroot may make no user namespace at all (unshare(2):
# EPERM); then every mount in view is made a slave in the new namespace before
# anything is mounted, and each place mounted on (for a database place that
# the machine lacks, the nearest ancestor that it has) must then be on one that
# is no longer shared, or nothing is mounted at all. The chroot's own root, where
# it is no mount point, is on a mount out of view: that one is taken only
# where this runs in a user namespace other than the first (as in
# autopkgtest's unshare testbed), whose mounts are at most slaves of those
# outside it, never shared with them.
slaves=:
unshared_places="/sys /sys/bus /etc /usr/lib /lib /etc/systemd /etc/udev /usr/lib/systemd /lib/systemd /usr/lib/udev /lib/udev $work"
if awk 'NR == 1 && $1 == 0 && $2 == 0 && $3 == 4294967295 { first = 1 } END { exit !first }' \
    /proc/self/uid_map 2>/dev/null; then
    root_out_of_view='exit 1'
else
    root_out_of_view=:
fi
make_slaves='for mount in $(awk "{ print \$5 }" /proc/self/mountinfo); do
        mount --make-slave "$(printf "%b" "$mount")" 2>/dev/null
    done
    for place in '"$unshared_places"'; do
        while [ ! -e "$place" ]; do place=${place%/*} && place=${place:-/}; done
        if propagation=$(findmnt -n -o PROPAGATION -T "$place"); then
            case $propagation in *shared*) exit 1 ;; esac
        else
            '"$root_out_of_view"'
        fi
    done'
if unshare -m true 2>/dev/null; then
    private=(unshare -m)
elif unshare -rm true 2>/dev/null; then
    private=(unshare -rm)
elif unshare -rm --propagation unchanged true 2>/dev/null; then
    private=(unshare -rm --propagation unchanged)
elif unshare -m --propagation unchanged sh -c "$make_slaves" 2>/dev/null; then
    private=(unshare -m --propagation unchanged)
    slaves=$make_slaves
else
    echo "SKIP: no private mount namespace here; fixture bus not tested"
    [ "$failures" -eq 0 ] && exit 77 || exit 1
fi
# The mounts on the places the checks mount over, as this namespace sees them:
# the same at the end, or a mount made for a check reached out of its namespace.
outer_mounts() {
    awk -v work="$work" '$5 ~ /^\/sys(\/bus(\/.*)?)?$|^\/etc(\/.*)?$|^(\/usr)?\/lib(\/.*)?$/ ||
        $5 == work || index($5, work "/") == 1 { print $5 }' /proc/self/mountinfo | sort
}
mounts_before=$(outer_mounts)
# A device as the kernel lays it out: the uevent (identifiers in hexadecimal
# without leading zeros, bus and device number as three digits), the attribute
# files, and the product string where one is given.
device() {  # name idVendor idProduct [product]
    local dir="$work/devices/$1" bus devnum
    bus=$(echo "${1%%-*}" | tr -dc 0-9)
    devnum=$(echo "${1##*-}" | tr -dc 0-9)
    mkdir -p "$dir"
    printf 'MAJOR=189\nMINOR=%d\nDEVNAME=bus/usb/%03d/%03d\nDEVTYPE=usb_device\nDRIVER=usb\n' \
        $(((10#$bus - 1) * 128 + 10#$devnum - 1)) "$((10#$bus))" "$((10#$devnum))" >"$dir/uevent"
    printf 'PRODUCT=%x/%x/100\nTYPE=0/0/0\nBUSNUM=%03d\nDEVNUM=%03d\n' \
        "0x$2" "0x$3" "$((10#$bus))" "$((10#$devnum))" >>"$dir/uevent"
    echo "$2" >"$dir/idVendor"
    echo "$3" >"$dir/idProduct"
    echo "$((10#$bus))" >"$dir/busnum"
    echo "$((10#$devnum))" >"$dir/devnum"
    [ $# -ge 4 ] && printf '%s\n' "$4" >"$dir/product"
    ln -s "../../devices/$1" "$work/bus/devices/$1"
}
interface() {  # name idVendor idProduct
    mkdir -p "$work/devices/$1"
    printf 'DEVTYPE=usb_interface\nPRODUCT=%x/%x/100\nTYPE=0/0/0\nINTERFACE=3/1/2\n' "0x$2" "0x$3" \
        >"$work/devices/$1/uevent"
    ln -s "../../devices/$1" "$work/bus/devices/$1"
}
mkdir -p "$work/bus/devices"
device usb1 1d6b 0002 "EHCI Host Controller"
device 1-3 046d c52b "USB Receiver"
interface 1-3:1.0 046d c52b
device 1-4 0781 5567
# Not a device: no uevent, as the kernel never leaves one.
mkdir -p "$work/devices/1-5" && echo 1234 >"$work/devices/1-5/idVendor" &&
    echo 5678 >"$work/devices/1-5/idProduct" && ln -s "../../devices/1-5" "$work/bus/devices/1-5"

# The places of a hardware database, in the order they are searched (seen by
# the namespace's shell in its environment). Each namespace covers every one of
# them before anything else is done in it, whether the machine has the place or
# not, so that nothing written there can reach the machine, not even at a place
# that appears while the checks run: a place that exists gets an empty tmpfs
# over it (a directory reached by two paths, once); a place that the machine
# lacks (a minimal system without udev has none of them) is made in the
# namespace, where its nearest existing ancestor becomes a tmpfs of links to
# the real one's entries, laid out aside and bound into place in one step, as
# that directory may hold the libraries that ln and mount need. The place is a
# directory of that tmpfs, even where the machine made it in the meantime; what
# the machine makes later there is not seen.
export DATABASE_PLACES='/etc/systemd/hwdb /etc/udev /usr/lib/systemd/hwdb /lib/systemd/hwdb /usr/lib/udev /lib/udev'
cover_databases='make_place() {  # place nearest-existing-ancestor
        rest=${1#"$2"/} real=$(readlink -f "$2") || return 1
        links=$0/real$real stage=$0/stage$real
        mkdir -p "$links" "$stage" && mount --rbind "$real" "$links" && mount -t tmpfs none "$stage" || return 1
        set --
        for entry in "$links"/* "$links"/.[!.]* "$links"/..?*; do
            [ -e "$entry" ] || [ -L "$entry" ] && set -- "$@" "$entry"
        done
        [ $# -eq 0 ] || ln -s "$@" "$stage" || return 1
        rm -f "$stage/${rest%%/*}" && mkdir -p "$stage/$rest" && mount --bind "$stage" "$real"
    }
    seen=
    for dir in $DATABASE_PLACES; do
        if [ -d "$dir" ]; then
            real=$(readlink -f "$dir") || exit 1
            case " $seen " in *" $real "*) continue ;; esac
            seen="$seen $real"
            mount -t tmpfs none "$real" && continue
        fi
        above=$dir
        while [ ! -d "$above" ]; do
            above=${above%/*}
            [ -n "$above" ] || exit 1
        done
        real=$(readlink -f "$above")/${dir#"$above"/} || exit 1
        case " $seen " in *" $real "*) continue ;; esac
        seen="$seen $real"
        make_place "$dir" "$above" || exit 1
    done'
# The machine's own databases, as cksum sees them: the same at the end, or a
# check wrote one of them.
machine_databases() {
    local dir
    for dir in $DATABASE_PLACES; do
        cksum "$dir/hwdb.bin" 2>/dev/null || echo "none at $dir"
    done
}
databases_before=$(machine_databases)
# The hook of the check of a place that appears on the machine mid-run: with
# CLI_TEST_PAUSE set, the namespace says when its places are covered and waits
# to be told to go on, before it sets up anything else.
pause='{ [ -z "${CLI_TEST_PAUSE:-}" ] || { echo covered >"$CLI_TEST_PAUSE.covered" &&
    read -r line <"$CLI_TEST_PAUSE.go"; }; }'
in_namespace_after() {  # runs "$@" in a private mount namespace after the shell commands in $1
    local setup=$1
    shift
    "${private[@]}" sh -c "$slaves && $cover_databases && $pause && $setup"' && shift && exec "$@"' "$work" _ "$@"
}
fixture_bus='mount -t tmpfs none /sys/bus && mkdir /sys/bus/usb && ln -s "$0/bus/devices" /sys/bus/usb/devices'
in_namespace() {  # runs "$@" with the fixture as /sys/bus/usb
    in_namespace_after "$fixture_bus" "$@"
}

expected='Device: EHCI Host Controller
VID:1D6B PID: 0002
Device: USB Receiver
VID:046D PID: C52B
Device: (null)
VID:0781 PID: 5567'

out=$(in_namespace "$exe" 2>"$work/err"); status=$?
expect "devices: output" "$expected" "$out"
expect "devices: status" 0 "$status"
expect "devices: stderr" "" "$(cat "$work/err")"

out=$(in_namespace "$exe" --help -x '*' "$work" 2>"$work/err"); status=$?
expect "arguments ignored: output" "$expected" "$out"
expect "arguments ignored: status" 0 "$status"

in_namespace sh -c 'exec "$0" >/dev/full' "$exe" 2>"$work/err"; status=$?
expect "full disk: status" 1 "$status"
expect "full disk: stderr" "" "$(cat "$work/err")"

in_namespace sh -c 'exec "$0" >&-' "$exe" 2>"$work/err"; status=$?
expect "closed output: status" 1 "$status"
expect "closed output: stderr" "" "$(cat "$work/err")"

# A reader that went away is lost output: status 1, not an end by SIGPIPE.
in_namespace perl -e 'pipe(R, W) or die; close R; open(STDOUT, ">&W") or die; close W; exec @ARGV' \
    "$exe" 2>"$work/err"; status=$?
expect "pipe without a reader: status" 1 "$status"
expect "pipe without a reader: stderr" "" "$(cat "$work/err")"

# A hardware database names the devices without a product string, by model
# or else by vendor; the others keep their own. One that is damaged, or that
# may not be read, names none, and the list is still complete.
if [ -n "$database" ]; then
    device 1-6 04ca 3018
    # The database bind-mounted at /usr/lib/udev, where Debian keeps it (bound,
    # not copied, so that one that may not be read stays so).
    with_database() {  # database-file command...
        HWDB_FILE=$1 in_namespace_after "$fixture_bus"' &&
            : >/usr/lib/udev/hwdb.bin && mount --bind "$HWDB_FILE" /usr/lib/udev/hwdb.bin' "${@:2}"
    }
    named="${expected/'Device: (null)'/'Device: Cruzer Blade'}
Device: Lite-On Technology Corp.
VID:04CA PID: 3018"
    out=$(with_database "$database" "$exe" 2>"$work/err"); status=$?
    expect "database: output" "$named" "$out"
    expect "database: status" 0 "$status"
    expect "database: stderr" "" "$(cat "$work/err")"
    unnamed="$expected
Device: (null)
VID:04CA PID: 3018"
    head -c "$(($(stat -c %s "$database") / 2))" "$database" >"$work/truncated.bin"
    out=$(with_database "$work/truncated.bin" "$exe" 2>"$work/err"); status=$?
    expect "truncated database: output" "$unnamed" "$out"
    expect "truncated database: status" 0 "$status"
    expect "truncated database: stderr" "" "$(cat "$work/err")"
    cp "$database" "$work/unreadable.bin" && chmod 000 "$work/unreadable.bin"
    out=$(with_database "$work/unreadable.bin" setpriv --bounding-set=-dac_override,-dac_read_search \
        --inh-caps=-dac_override,-dac_read_search "$exe" 2>"$work/err"); status=$?
    expect "unreadable database: output" "$unnamed" "$out"
    expect "unreadable database: status" 0 "$status"
    expect "unreadable database: stderr" "" "$(cat "$work/err")"

    # Two places filled: /etc/udev is searched before /usr/lib/udev, and the
    # search stops at the first file there, even one that cannot be used.
    cp "$database" "$work/database.bin"
    perl -0777 -pe 's/Cruzer Blade/CRUZER BLADE/' "$database" >"$work/other.bin"
    for places in "truncated.bin database.bin unnamed" "database.bin other.bin named" \
        "other.bin database.bin other_named"; do
        read -r etc usr expected_name <<<"$places"
        out=$(ETC_FILE=$work/$etc USR_FILE=$work/$usr in_namespace_after "$fixture_bus"' &&
            cp "$ETC_FILE" /etc/udev/hwdb.bin && cp "$USR_FILE" /usr/lib/udev/hwdb.bin' "$exe" 2>"$work/err")
        status=$?
        other_named=${named/'Cruzer Blade'/'CRUZER BLADE'}
        expect "/etc/udev $etc, /usr/lib/udev $usr: output" "${!expected_name}" "$out"
        expect "/etc/udev $etc, /usr/lib/udev $usr: status" 0 "$status"
        expect "/etc/udev $etc, /usr/lib/udev $usr: stderr" "" "$(cat "$work/err")"
    done

    # A place that appears on the machine while a namespace is being set up is
    # still the namespace's own: with CLI_TEST_MAKE_HOST_PLACES set (the cli
    # test, as root), each place that the machine lacks is made on it after the
    # namespace has covered its places and before it writes a database into
    # every one of them; those places must have received nothing. They are
    # removed after: only the directories made here (and a database that
    # reached one of them, which only this wrote there).
    if [ -n "${CLI_TEST_MAKE_HOST_PLACES:-}" ]; then
        mkfifo "$work/pause.covered" "$work/pause.go"
        exec 3<>"$work/pause.covered" 4<>"$work/pause.go"
        {
            CLI_TEST_PAUSE=$work/pause DATABASE_FILE=$database in_namespace_after "$fixture_bus"' &&
                for dir in $DATABASE_PLACES; do cp "$DATABASE_FILE" "$dir/hwdb.bin" || exit 1; done' \
                "$exe" >"$work/out" 2>"$work/err" 3>&- 4>&-
            echo "ended with $?" >&3
        } &
        read -r said <&3
        if [ "$said" = covered ]; then
            for place in $DATABASE_PLACES; do
                path=
                IFS=/ read -ra parts <<<"${place#/}"
                for part in "${parts[@]}"; do
                    path=$path/$part
                    { [ -e "$path" ] || [ -L "$path" ]; } && continue
                    mkdir "$path" 2>/dev/null || break
                    made_on_machine+=("$path")
                done
            done
            echo go >&4
            read -r said <&3
        fi
        wait
        exec 3>&- 4>&-
        expect "places made on the machine mid-run: status" "ended with 0" "$said"
        expect "places made on the machine mid-run: output" "$named" "$(cat "$work/out")"
        expect "places made on the machine mid-run: stderr" "" "$(cat "$work/err")"
        [ ${#made_on_machine[@]} -gt 0 ] ||
            echo "note: no database place could be made on this machine mid-run: none was checked"
        for path in "${made_on_machine[@]}"; do
            written=
            for entry in "$path"/* "$path"/.[!.]* "$path"/..?*; do
                { [ -e "$entry" ] || [ -L "$entry" ]; } || continue
                [[ " ${made_on_machine[*]} " == *" $entry "* ]] || written+="${written:+ }${entry##*/}"
            done
            expect "$path, made on the machine mid-run: what reached it" "" "$written"
        done
        remove_made_on_machine
    fi
    rm -rf "$work/devices/1-6" "$work/bus/devices/1-6"
fi

# A device that is there but may not be read (as under an LSM profile) leaves
# the list incomplete: the others are listed, and the status says so. The file
# is made unreadable for its owner, and the tool runs without the capabilities
# that override file permissions (root has them, and so has root in a user
# namespace over its own files).
chmod 000 "$work/devices/1-3/uevent"
out=$(in_namespace setpriv --bounding-set=-dac_override,-dac_read_search \
    --inh-caps=-dac_override,-dac_read_search "$exe" 2>"$work/err"); status=$?
chmod 644 "$work/devices/1-3/uevent"
expect "unreadable device: output" 'Device: EHCI Host Controller
VID:1D6B PID: 0002
Device: (null)
VID:0781 PID: 5567' "$out"
expect "unreadable device: status" 1 "$status"
expect "unreadable device: stderr" "" "$(cat "$work/err")"

# No descriptor left for any file of a device (0, 1, 2 and the devices
# directory fill the limit): nothing can be read, which is no empty bus.
out=$(in_namespace prlimit --nofile=4 "$exe" 2>"$work/err"); status=$?
expect "no descriptor left: output" "" "$out"
expect "no descriptor left: status" 1 "$status"
expect "no descriptor left: stderr" "" "$(cat "$work/err")"
# One more is enough, the files being read one at a time.
out=$(in_namespace prlimit --nofile=5 "$exe" 2>"$work/err"); status=$?
expect "one descriptor left: output" "$expected" "$out"
expect "one descriptor left: status" 0 "$status"

# No sysfs at /sys (a chroot or a container without it): the devices cannot be
# known. A sysfs with /sys/bus but no USB bus: none to list.
out=$(in_namespace_after 'mount -t tmpfs none /sys' "$exe" 2>"$work/err"); status=$?
expect "no sysfs: output" "" "$out"
expect "no sysfs: status" 1 "$status"
expect "no sysfs: stderr" "" "$(cat "$work/err")"
out=$(in_namespace_after 'mount -t tmpfs none /sys/bus' "$exe" 2>"$work/err"); status=$?
expect "empty /sys/bus: output" "" "$out"
expect "empty /sys/bus: status" 0 "$status"
expect "empty /sys/bus: stderr" "" "$(cat "$work/err")"

expect "no mount reached the outer namespace (${private[*]})" "$mounts_before" "$(outer_mounts)"
expect "the machine's databases untouched" "$databases_before" "$(machine_databases)"

[ "$failures" -eq 0 ] && echo "cli_test: all checks passed"
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# Compares the reader's lookups (through tests/hwdb_tool.cpp) with systemd-hwdb
# query's on the same files: the databases that setup_test_databases.sh laid
# out in WORK (compiled from this directory's sources, the same with larger
# records, with the first version's value entries and without priorities; and
# the keys near the longest length), and Debian's full database in CACHE.
# Usage: compare_test.sh CACHE WORK TOOL...
#   TOOL   the command that runs hwdb_tool (with an emulator before it for a
#          cross build)
# Exits 77 (skipped) only where systemd-hwdb cannot be had.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=$1
work=$2
shift 2
tool=("$@")
[ -x "$cache/systemd-hwdb" ] || { echo "SKIP: systemd-hwdb cannot be had"; exit 77; }
hwdb=$cache/systemd-hwdb
[ -s "$work/names/hwdb.bin" ] || { echo "no test databases in $work" >&2; exit 1; }

export LC_ALL=C
failures=0
compared=0
names=(ID_MODEL_FROM_DATABASE ID_VENDOR_FROM_DATABASE)
tab=$'\t'

# Each table is answered by one run of the tool (which under qemu-user is what
# costs), and compared line by line with systemd-hwdb's answers. (The tool's
# answers end with a line "." of their own, so that empty answers at the end
# are not lost to the command substitution.)
report() {  # label expected actual
    local label=$1 i
    local -a expected actual
    mapfile -t expected <<<"$2"
    mapfile -t actual <<<"$3"
    for i in "${!expected[@]}"; do
        compared=$((compared + 1))
        if [ "${expected[i]}" != "${actual[i]-<no answer>}" ]; then
            failures=$((failures + 1))
            printf 'FAIL %s %q\n  systemd-hwdb: %s\n  reader:       %s\n' "$label" "${keys[i]}" \
                "${expected[i]}" "${actual[i]-<no answer>}"
        fi
    done
}

# For each key, the properties systemd-hwdb finds in ROOT's database (the two
# names, and whatever else it lists) against the reader's answers for them:
# one line per key, PROPERTY=value fields sorted and separated by tabs.
compare_keys() {  # root key...
    local root=$1 key found line expected="" requests=""
    local -a properties
    shift
    keys=("$@")
    for key in "${keys[@]}"; do
        found=$("$hwdb" query --root="$root" "$key" | sort)
        mapfile -t properties < <({ printf '%s\n' "${names[@]}"; sed -n 's/=.*//p' <<<"$found"; } | sort -u)
        line=${found//$'\n'/$tab}
        expected+=$line$'\n'
        requests+=$key$(printf '\t%s' "${properties[@]}")$'\n'
    done
    report "${root##*/}" "${expected%$'\n'}" "$("${tool[@]}" get "$root/hwdb.bin" <<<"${requests%$'\n'}"; echo .)"
}

# The name hwdb_usb_name gives each VVVV:PPPP against systemd-hwdb's model, or
# its vendor where there is no model or it is empty.
compare_usb() {  # root pair...
    local root=$1 pair name expected=""
    shift
    keys=("$@")
    for pair in "${keys[@]}"; do
        name=$("$hwdb" query --root="$root" "usb:v${pair%:*}p${pair#*:}*" | sed -n 's/^ID_MODEL_FROM_DATABASE=//p')
        [ -n "$name" ] ||
            name=$("$hwdb" query --root="$root" "usb:v${pair%:*}*" | sed -n 's/^ID_VENDOR_FROM_DATABASE=//p')
        expected+=$name$'\n'
    done
    report "${root##*/} usb" "${expected%$'\n'}" \
        "$("${tool[@]}" usb "$root/hwdb.bin" < <(printf '%s\n' "${keys[@]}"); echo .)"
}

test_keys=(
    'usb:v8087p0024*' 'usb:v8087*' 'usb:v8087p0025*' 'usb:v8087p0024' 'usb:v8087p00240*'
    'usb:v04CAp3018*' 'usb:v04CA*' 'usb:v0B0Bp0001*'
    'usb:v1234p5078*' 'usb:v1234p5F78*' 'usb:v1234p5079*' 'usb:v1234p2ADC*' 'usb:v1234p2ABC*'
    'usb:v1234p4ADC*' 'usb:v1234p00EE*' 'usb:v1234pEE00*' 'usb:v1234pE0E0*' 'usb:v1234pAAA1*'
    'usb:v1234pAAA2*' 'usb:v1234pAAA3*' 'usb:v5A00*' 'usb:v5AFFp0001*' 'usb:v5A0*' 'usb:v5B00*'
    'usb:v2222p1000*' 'usb:v2222p2000*' 'usb:v2223p1000*' 'usb:v2223p2000*'
    'usb:v3333p0001*' 'usb:v3333p0002*' 'usb:v3333p0003*' 'usb:v3333*' 'usb:v4444p0001*'
    'usb:vFFFFp0000*' 'usb:vFFFF*' 'usb:' 'usb:v' '' '*' 'usb:v1234p*' 'usb:v????*' 'usb:v[0-9]*'
    'pci:v00008086*' 'usb:v1234p5A78*' 'usb:v1234p5A00*' 'usb:v1234p5?78*' 'usb:v1234p5*'
    'usb:v9999*' 'usb:v9999p00AB*' 'usb:v9999pABCD*' 'usb:v9999p0001*' 'usb:v9999pAB*'
    'usb:v6666pAFx1*' 'usb:v6666pAFy2*' 'usb:v6666pAG21*' 'usb:v6666pAG42*' 'usb:v6666pAHx1*' 'usb:v6666pAH]2*'
    'usb:v6666pAJ51*' 'usb:v6666pAJq2*' 'usb:v6666pAKb1*' 'usb:v6666pAKa2*' 'usb:v6666p0001*'
)
test_usb=(8087:0024 8087:0025 04CA:3018 0B0B:0001 1234:5078 1234:2ADC 1234:00EE 1234:AAA2
          5A12:0000 2222:1000 2223:1000 3333:0001 3333:0002 4444:0001 FFFF:0000
          1234:5A78 1234:5A00 1234:5B78 9999:00AB 9999:0001)
for root in "$work/names" "$work/larger" "$work/v1" "$work/unprioritized"; do
    compare_keys "$root" "${test_keys[@]}"
    compare_usb "$root" "${test_usb[@]}"
done

# Keys near the longest a lookup assembles. systemd-hwdb (Debian 12's) crashes
# on a key of the longest length itself (2047 characters), so it answers only
# for the one below; hwdb_test holds the reader's answers at the bound and past
# it.
a2044=$(printf '%*s' 2044 '' | tr ' ' a)
compare_keys "$work/longest" "key2046:${a2044}x" "key2046:${a2044}y" "key2046:${a2044}" "key2046:x" "key2046:-" "key2046:*"

# Debian's database: known devices, keys of other kinds that walk its larger
# pattern subtrees, and a sample of its USB models.
debian=$work/debian
debian_keys=(
    'usb:v8087p0024*' 'usb:v04CAp3018*' 'usb:v04CA*' 'usb:v1D6Bp0002*' 'usb:v0CF3pE300*'
    'usb:v138Ap0017*' 'usb:v8087p0A2B*' 'usb:v046DpC52B*' 'usb:v0000p0000*' 'usb:vFFFFpFFFF*'
    'usb:v046DpC52Bd1200dc00dsc00dp00ic03isc01ip01in00'
    'pci:v00008086d00001237sv00001AF4sd00001100bc06sc00i00'
    'mouse:usb:v046dp4024:name:Logitech K400:'
    'evdev:input:b0003v046DpC52Be0111-e0,1,2,3,4,k71,72,73,74,ramlsfw'
    'evdev:atkbd:dmi:bvnLENOVO:bvrN1EET:bd01/01/2020:svnLENOVO:pn20XW:pvrThinkPadX1CarbonGen9:rvnLENOVO:rn20XW:'
    'keyboard:usb:v046DpC52B*'
    'OUI:0050C2' 'acpi:PNP0A03:' 'bluetooth:v0002*' 'ieee1394:node:ven0x00a0b8mo0x000001'
)
compare_keys "$debian" "${debian_keys[@]}"
debian_usb=(8087:0024 04CA:3018 1D6B:0002 0CF3:E300 138A:0017 8087:0A2B 046D:C52B 0000:0000)
mapfile -t -O "${#debian_usb[@]}" debian_usb < <(
    sed -n 's/^usb:v\([0-9A-F]\{4\}\)p\([0-9A-F]\{4\}\)\*$/\1:\2/p' \
        "$debian/etc/udev/hwdb.d/20-usb-vendor-model.hwdb" | awk 'NR % 300 == 1')
compare_usb "$debian" "${debian_usb[@]}"

echo "$compared lookups compared with systemd-hwdb query, $failures differ"
[ "$failures" -eq 0 ]

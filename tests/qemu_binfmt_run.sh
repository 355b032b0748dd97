#!/usr/bin/env bash
# Runs a command that starts programs built for another architecture (arm64,
# armhf, riscv64, s390x, or 32-bit x86 where the kernel refuses it) directly, as a user would: qemu-user is registered with binfmt_misc for
# that architecture's ELF executables for the command's duration only, and
# removed at exit, also when the command fails or this script is signalled.
# The emulator comes as CMake's CMAKE_CROSSCOMPILING_EMULATOR gives it; its
# `-L root` (where a dynamically linked program's loader and libraries are)
# reaches qemu as QEMU_LD_PREFIX, and each `-E VAR=VALUE` (a variable for the
# program) as QEMU_SET_ENV, since a binfmt_misc entry takes no arguments.
# Usage: qemu_binfmt_run.sh qemu-ARCH-static [-L root] [-E VAR=VALUE]... -- command [argument...]
set -u
skip() {
    echo "SKIP: $*"
    exit 77
}

qemu=$1
shift
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    case $1 in
    -L) export QEMU_LD_PREFIX=$2; shift 2 ;;
    -E) export QEMU_SET_ENV=${QEMU_SET_ENV:+$QEMU_SET_ENV,}$2; shift 2 ;;
    *) echo "qemu_binfmt_run.sh: unexpected emulator argument $1"; exit 2 ;;
    esac
done
[ "${1:-}" = -- ] && [ $# -ge 2 ] || { echo "usage: $0 qemu [-L root] [-E VAR=VALUE]... -- command..."; exit 2; }
shift
qemu=$(command -v "$qemu") || skip "$qemu not found (qemu-user-static)"

# ELF executables and shared objects of the architecture, as qemu's own binfmt
# table has them: class, byte order and version, type (2 or 3), machine.
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
case ${qemu##*/} in
qemu-aarch64-static)
    arch=aarch64
    magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' ;;
qemu-arm-static)
    arch=arm
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00' ;;
qemu-riscv64-static)
    arch=riscv64
    magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xf3\x00' ;;
qemu-i386-static)
    arch=i386
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
qemu-s390x-static | qemu-s390x)
    # Big-endian: the type's low byte is the last of its two.
    arch=s390x
    magic='\x7fELF\x02\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x16'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff' ;;
*) echo "qemu_binfmt_run.sh: no binfmt_misc entry known for ${qemu##*/}"; exit 2 ;;
esac

binfmt=/proc/sys/fs/binfmt_misc
entry=
mounted=
cleanup() {
    if [ -n "$entry" ] && [ -e "$binfmt/$entry" ]; then
        echo -1 >"$binfmt/$entry" || echo "could not remove $binfmt/$entry"
    fi
    if [ -n "$mounted" ] && [ -z "$(ls "$binfmt" | grep -vx -e register -e status)" ]; then
        umount "$binfmt"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || skip "cannot mount binfmt_misc"
    mounted=1
fi
# Entries left by a run that was killed outright carry a process id that is gone.
for old in "$binfmt/usbreport-$arch-"*; do
    [ -e "$old" ] && ! kill -0 "${old##*-}" 2>/dev/null && echo -1 >"$old"
done
# F: the emulator is opened now, so it is found in any mount namespace;
# P: the program keeps its own argv[0]. A new entry comes before older ones.
printf ':usbreport-%s-%s:M::%s:%s:%s:FP' "$arch" "$$" "$magic" "$mask" "$qemu" \
    2>/dev/null >"$binfmt/register" || skip "cannot register ${qemu##*/} with binfmt_misc (needs root)"
entry=usbreport-$arch-$$

# The command, in a child with a time limit below the test's TIMEOUT (a timed-out
# test is killed outright), so that the entry is removed even when it hangs; a
# signal here ends it first.
timeout "${USBREPORT_BINFMT_TIMEOUT:-270}" "$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' INT TERM HUP
wait "$child"
status=$?
while kill -0 "$child" 2>/dev/null; do
    wait "$child"
    status=$?
done
exit "$status"

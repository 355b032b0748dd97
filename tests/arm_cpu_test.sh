#!/usr/bin/env bash
# Runs a 32-bit arm build's tests under qemu-user on one processor model.
# qemu-user takes the model from QEMU_CPU, for programs started through the
# CMake emulator and through binfmt_misc alike; the probe first shows that the
# model is in force: ARMv6's rev and ARMv7's movw each stop the probe by SIGILL
# on a processor older than the instruction, and run on any other.
# Usage: arm_cpu_test.sh QEMU_CPU ISA(armv5te|armv6|armv7) PROBE COMMAND...
set -u
export QEMU_CPU=$1
isa=$2 probe=$3
shift 3
qemu=$(command -v qemu-arm-static) || { echo "SKIP: qemu-arm-static not installed"; exit 77; }

case $isa in
    armv5te) expect_v6=illegal expect_v7=illegal ;;
    armv6) expect_v6=runs expect_v7=illegal ;;
    armv7) expect_v6=runs expect_v7=runs ;;
    *) echo "FAIL: unknown ISA $isa"; exit 1 ;;
esac
for insn in v6 v7; do
    "$qemu" "$probe" "$insn" 2>/dev/null
    status=$?
    case $status in
        0) got=runs ;;
        132) got=illegal ;;  # 128 + SIGILL
        *) got="status $status" ;;
    esac
    expected=expect_$insn
    if [ "$got" != "${!expected}" ]; then
        echo "FAIL: under QEMU_CPU=$QEMU_CPU the $insn instruction $got, expected: ${!expected}"
        exit 1
    fi
done
echo "QEMU_CPU=$QEMU_CPU emulates $isa: the v6 instruction $expect_v6, the v7 one $expect_v7"
exec "$@"

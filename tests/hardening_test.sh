#!/usr/bin/env bash
# Checks that the Linux binary is hardened as Debian builds its packages, with
# what applies to its architecture (read from its ELF header, so that the same
# test serves the native and the cross builds):
# - every architecture: a stack that is not executable, read-only data after
#   relocation (RELRO), the stack protector, stack clash protection and fortified
#   libc calls, each option given once (no value overriding another);
# - linked statically where asked, loading nothing before main: on amd64 and
#   arm64 static-pie, a position-independent executable with full RELRO
#   (BIND_NOW) and no text relocations; on 32-bit arm and riscv64, whose C
#   libraries (Debian's armel glibc, the riscv64 cross glibc) have no static-pie
#   start file (rcrt1.o), static and not PIE, at a fixed address: no dynamic
#   section, so nothing is bound late, and its RELRO segment is made read-only
#   by the C library's static start code;
# - riscv64: GCC 12 probes only dynamic allocations there for stack clash
#   protection, not fixed frames, so each source is compiled to refuse a frame
#   larger than 64 KiB, well inside the 1 MiB gap that Linux keeps below a
#   stack (-Werror=frame-larger-than=65536);
# - not linked statically: a position-independent executable with full RELRO
#   that loads no C++ runtime (the code uses none, under any flags: libstdc++
#   in its NEEDED means that something calls into it);
# - control-flow protection where the architecture has it, checked on the
#   objects, not on the binary: each object of the tool is marked as compiled
#   for CET (IBT, shadow stack) on x86, for BTI and pointer authentication on
#   arm64; none on 32-bit arm, which has neither, nor on riscv64, for which GCC
#   12 has none (RISC-V's landing pads and shadow stack came later), nor on any
#   other architecture (Debian's archive builds the package for them all). The linked binary carries no such marking
#   (readelf -n shows none): the linker marks it only where every object linked
#   in is marked, and Debian 12's C library, its static archive and its start
#   files, is not. So neither the shadow stack nor IBT is enforced on x86, nor
#   BTI on arm64; only the return address signing in the tool's own functions
#   (pointer authentication) works, on an arm64 processor that has it, as it
#   needs no marking.
# Compiled with link-time optimization (-flto, as Fedora and Arch build), an
# object holds the compiler's intermediate code, and the machine code is made
# when the program is linked; a fat object (-ffat-lto-objects) holds machine
# code as well, which the link does not use. So there the stack protector is
# looked for in the options that each object's intermediate code was compiled
# with (its .gnu.lto_.opts section), and in the linked program where it is
# dynamic (it imports the protector's check).
# Under Debian's DEB_BUILD_OPTIONS=noopt every source is compiled at -O0, as
# Debian Policy asks, and the C library fortifies nothing without optimization
# (glibc's headers warn about it): -O0 is then what is looked for, and
# _FORTIFY_SOURCE is not (given, it is still given once).
# The tools' text is read in the C locale: readelf translates it.
# Usage: hardening_test.sh usbreport compile_commands.json static(ON|OFF) object...
#        (the objects: the report's and the sysfs layer's, which keep arrays on
#        the stack, then main's)
set -u
export LC_ALL=C
exe=$1 commands=$2 static=$3
shift 3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

header=$(readelf -hW "$exe") || { echo "FAIL: readelf cannot read $exe"; exit 1; }
segments=$(readelf -lW "$exe")
dynamic=$(readelf -dW "$exe")
machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
case $machine in
*X86-64* | *80386*) arch=x86 control='x86 feature: IBT, SHSTK' ;;
AArch64) arch=arm64 control='AArch64 feature: BTI, PAC' ;;
ARM) arch=arm control= ;;
RISC-V) arch=riscv64 control= ;;
# Another architecture (a Debian package built on s390x, ppc64el, ...): the
# checks that hold everywhere, and no control-flow marking looked for.
*) arch=$machine control= ;;
esac

needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
interpreter=$(sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p' <<<"$segments")
grep -Eq '^ *GNU_RELRO ' <<<"$segments" || fail "no RELRO segment"
grep -Eq '^ *GNU_STACK .* RW +0x' <<<"$segments" || fail "the stack is executable or unmarked"
if [ "$static" = ON ] && { [ "$arch" = arm ] || [ "$arch" = riscv64 ]; }; then
    grep -Eq '^ *Type: *EXEC ' <<<"$header" || fail "$arch: not a static executable at a fixed address (ELF type is not EXEC)"
    grep -q 'There is no dynamic section' <<<"$dynamic" || fail "$arch: a dynamic section in a static executable"
else
    grep -Eq '^ *Type: *DYN ' <<<"$header" || fail "not position-independent (ELF type is not DYN)"
    grep -Eq '\(FLAGS\) .*BIND_NOW' <<<"$dynamic" || fail "RELRO is partial: no BIND_NOW"
    grep -Eq '\(FLAGS_1\) .*NOW' <<<"$dynamic" || fail "RELRO is partial: no NOW in FLAGS_1"
    grep -q '(TEXTREL)' <<<"$dynamic" && fail "text relocations: the code is not position-independent"
fi
if [ "$static" = ON ]; then
    [ -n "$interpreter" ] && fail "not static: it asks for the program interpreter $interpreter"
    [ -n "$needed" ] && fail "not static: it needs" $needed
fi
cxx_runtime=$(grep -E '^libstdc\+\+|^libc\+\+' <<<"$needed")
[ -n "$cxx_runtime" ] && fail "it loads a C++ runtime:" $cxx_runtime
# Linked dynamically, the program's own code calls the stack protector's check,
# which the C library exports (its own calls to it are internal).
if [ -n "$interpreter" ]; then
    readelf --dyn-syms -W "$exe" | grep -Eq ' UND __stack_chk_fail(@|$)' ||
        fail "it does not call the stack protector's check (__stack_chk_fail)"
fi
noopt=no
[[ " ${DEB_BUILD_OPTIONS:-} " =~ [[:space:]]noopt[[:space:]] ]] && noopt=yes

# Every source of the tool compiled with the stack protector and the fortified
# libc calls; the report and the sysfs snapshot keep arrays on the stack, so
# their objects must call the protector's check.
for object in "$@"; do
    case $object in
    */report.cpp.o | */sysfs_snapshot.cpp.o)
        if readelf -SW "$object" | grep -q ' \.gnu\.lto_\.opts '; then
            readelf -p .gnu.lto_.opts "$object" | grep -q "'-fstack-protector-strong'" ||
                fail "$object: its link-time code is not compiled with the stack protector"
        else
            readelf -sW "$object" | grep -q ' __stack_chk_fail$' || fail "$object has no stack protector check"
        fi ;;
    esac
    # The objects' marking, which the binary does not keep (see the top).
    if [ -n "$control" ]; then
        readelf -nW "$object" | grep -q "$control" ||
            fail "$arch: $object is not marked for control-flow protection ($control)"
    fi
done
for source in app/main.cpp report/report.cpp platform/linux/sysfs_snapshot.cpp \
              platform/linux/sysfs_uevent.cpp platform/linux/device_operations.cpp \
              platform/linux/hwdb_file.cpp platform/linux/hwdb_names.cpp platform/linux/hwdb_pages.cpp \
              platform/linux/hwdb_walk.cpp platform/linux/system_calls.cpp platform/linux/stdio_output.cpp; do
    # The tool's own compile, not a copy that a test builds with other defines
    # (its object lies under the test's folder: CMakeFiles/<target>.dir/__/).
    command=$(grep -F "\"command\"" "$commands" | grep -F "/$source\"" | grep -vF -- ".dir/__/" || true)
    [ -n "$command" ] || { fail "$source is not in $commands"; continue; }
    # A macro may be given to the preprocessor alone: -Wp,-D_FORTIFY_SOURCE=3,
    # -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3.
    flags=(-fstack-protector-strong -fstack-clash-protection -fPIE)
    if [ "$noopt" = yes ]; then
        flags+=(-O0)
    else
        flags+=('-O[1-3s]' '-D_FORTIFY_SOURCE=[23]')
    fi
    [ "$arch" = riscv64 ] && flags+=(-Werror=frame-larger-than=65536)
    for flag in "${flags[@]}"; do
        grep -Eq -- "[ ,]${flag}[ ,\"]" <<<"$command" || fail "$source is compiled without $flag"
    done
    # Defined twice, the macro is redefined (a warning, and the first value lost).
    defines=$(grep -Eo -- "[ ,]-D *_FORTIFY_SOURCE(=[^ ,\"]*)?" <<<"$command")
    [ "$(grep -c . <<<"$defines")" -le 1 ] ||
        fail "$source is compiled with _FORTIFY_SOURCE defined more than once:" $defines
    # An option given twice with different values: the later one silently wins.
    for option in '-f(no-)?stack-protector' '-f(no-)?cf-protection' '-mbranch-protection=' '-O'; do
        values=$(grep -Eo -- " $option[^ \"]*" <<<"$command" | sort -u)
        [ "$(grep -c . <<<"$values")" -le 1 ] ||
            fail "$source is compiled with different values of one option:" $values
    done
done

[ "$failures" -eq 0 ] && echo "hardening_test: $exe is hardened for $arch (static: $static)"
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# Builds the tool as other distributions' builders configure it, with their
# compile and link flags given by hand (Debian has none of their build
# configuration), and checks each build:
# - fedora: Fedora 41's %build_cxxflags and %build_ldflags (redhat-rpm-config's
#   macros and rpmrc), configured as its %cmake does (no build type,
#   CMAKE_CXX_FLAGS_RELEASE=-DNDEBUG); link-time optimization with fat objects,
#   _FORTIFY_SOURCE=3 and _GLIBCXX_ASSERTIONS given through -Wp,;
# - arch: Arch's makepkg.conf CXXFLAGS and LDFLAGS with its LTOFLAGS (slim
#   objects) and DEBUG_CFLAGS, and the -ffile-prefix-map that makepkg adds for
#   its debug package, configured as Arch's CMake package guidelines say
#   (CMAKE_BUILD_TYPE=None);
# - plain: Fedora's flags given to a configure with nothing else (the build
#   type the project's default, whose -O3 must not override the flags' -O2);
# - debian-noopt: dpkg-buildflags' flags under DEB_BUILD_OPTIONS=noopt (-O0,
#   and no _FORTIFY_SOURCE, which needs optimization), configured as
#   debian/rules and debhelper do for the archive's build.
# The Fedora, Arch and plain builds are made in a root without static C and C++
# libraries, as theirs are by default: no_static_libraries.sh stands in for
# the compiler, and fails every static link as such a root does, so the
# configure's own probes choose the dynamic link. Each build, with -Werror
# (no warning under the builder's flags, such as a _FORTIFY_SOURCE defined
# twice), must give:
# - a PIE that loads the C library alone (no libstdc++, even under
#   _GLIBCXX_ASSERTIONS, whose checks call into it);
# - the hardening test passed (under link-time optimization for Fedora and
#   Arch; at -O0 for Debian's noopt);
# - debugging information that names the sources where the builder's flags
#   put them: the source folder itself, or Arch's /usr/src/debug/usbreport
#   (no -ffile-prefix-map of the project's in a plain configure).
# Only the tool is built (and the hardening test run), not the unit tests.
# Usage: tests/builders/check.sh WORK [fedora|arch|plain|debian-noopt]...
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=$1
shift
builders=("$@")
[ ${#builders[@]} -gt 0 ] || builders=(fedora arch plain debian-noopt)
mkdir -p "$work"
work=$(cd "$work" && pwd)
failures=0
fail() { echo "FAIL: $builder: $*"; failures=$((failures + 1)); }

# The options every build here takes: the hardening test registered (the other
# tests not built), warnings as errors.
common=(-G Ninja -DUSBREPORT_TESTS=ON -DUSBREPORT_WERROR=ON -DUSBREPORT_KERNEL_TEST=OFF
        -DUSBREPORT_WINDOWS_TESTS=OFF -DUSBREPORT_CROSS_TESTS=OFF -DUSBREPORT_HWDB_FETCH=OFF)

for builder in "${builders[@]}"; do
    build=$work/$builder
    rm -rf "$build"
    compiler=()
    environment=()
    case $builder in
    fedora | plain)
        cxxflags='-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall
            -Werror=format-security -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3 -Wp,-D_GLIBCXX_ASSERTIONS
            -fstack-protector-strong -m64 -march=x86-64 -mtune=generic -fasynchronous-unwind-tables
            -fstack-clash-protection -fcf-protection -mtls-dialect=gnu2 -fno-omit-frame-pointer
            -mno-omit-leaf-frame-pointer'
        ldflags='-Wl,-z,relro -Wl,--as-needed -Wl,-z,pack-relative-relocs -Wl,-z,now -Wl,--build-id=sha1'
        configure=(-DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG
                   -DCMAKE_VERBOSE_MAKEFILE=ON -DCMAKE_INSTALL_DO_STRIP=OFF -DCMAKE_INSTALL_PREFIX=/usr
                   -DLIB_SUFFIX=64 -DBUILD_SHARED_LIBS=ON)
        [ "$builder" = plain ] && configure=()
        compiler=(-DCMAKE_CXX_COMPILER="$here/no_static_libraries.sh")
        sources=$source_dir ;;
    arch)
        cflags='-march=x86-64 -mtune=generic -O2 -pipe -fno-plt -fexceptions -Wp,-D_FORTIFY_SOURCE=3
            -Wformat -Werror=format-security -fstack-clash-protection -fcf-protection
            -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer'
        cxxflags="$cflags -Wp,-D_GLIBCXX_ASSERTIONS -flto=auto -g
            -ffile-prefix-map=$source_dir=/usr/src/debug/usbreport"
        ldflags='-Wl,-O1 -Wl,--sort-common -Wl,--as-needed -Wl,-z,relro -Wl,-z,now
            -Wl,-z,pack-relative-relocs -flto=auto'
        configure=(-DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr)
        compiler=(-DCMAKE_CXX_COMPILER="$here/no_static_libraries.sh")
        sources=/usr/src/debug/usbreport ;;
    debian-noopt)
        # debhelper gives CMake the CPPFLAGS within CXXFLAGS.
        export_flags() {
            (cd "$source_dir" && DEB_BUILD_OPTIONS=noopt DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1")
        }
        cxxflags="$(export_flags CXXFLAGS) $(export_flags CPPFLAGS)"
        ldflags=$(export_flags LDFLAGS)
        configure=(-DCMAKE_BUILD_TYPE=None -DUSBREPORT_STATIC=OFF)
        environment=(DEB_BUILD_OPTIONS=noopt)
        # dpkg-buildflags maps the folder it is run in to ".".
        sources=. ;;
    *) echo "unknown builder $builder" >&2; exit 2 ;;
    esac
    echo "== $builder"
    failed_before=$failures
    if ! CXXFLAGS=$(echo $cxxflags) LDFLAGS=$(echo $ldflags) \
        cmake -S "$source_dir" -B "$build" "${common[@]}" "${configure[@]}" "${compiler[@]}" \
        >"$build.configure.log" 2>&1; then
        cat "$build.configure.log"
        fail "the configure failed"
        continue
    fi
    if [ ${#compiler[@]} -gt 0 ]; then
        grep -q 'No static C library here' "$build.configure.log" ||
            fail "the configure did not find the static libraries missing"
    fi
    if ! cmake --build "$build" --target usbreport >"$build.build.log" 2>&1; then
        tail -n 40 "$build.build.log"
        fail "the build failed"
        continue
    fi
    exe=$build/usbreport
    needed=$(readelf -dW "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | paste -sd' ')
    [ "$needed" = libc.so.6 ] || fail "the program needs '$needed', not the C library alone"
    readelf -hW "$exe" | grep -Eq '^ *Type: *DYN ' || fail "the program is not position-independent"
    # The hardening test as the builder's own check would run it.
    env "${environment[@]}" ctest --test-dir "$build" -R '^hardening$' --output-on-failure \
        >"$build.test.log" 2>&1 || { cat "$build.test.log"; fail "the hardening test failed"; }
    # The compile unit of main.cpp names it where the builder's flags leave it.
    names=$(readelf --debug-dump=info "$exe" 2>/dev/null | grep -E 'DW_AT_name *:.*main\.cpp$' || true)
    grep -qF -- ": $sources/app/main.cpp" <<<"$names" ||
        fail "the debugging information does not name $sources/app/main.cpp: ${names:-no name}"
    grep -q -- "-ffile-prefix-map=$source_dir/=" "$build/compile_commands.json" &&
        fail "the project maps the source folder out of the debugging information"
    [ "$failures" -eq "$failed_before" ] &&
        echo "$builder: needs $needed; hardening test passed; sources named under $sources"
done
[ "$failures" -eq 0 ]

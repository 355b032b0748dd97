#!/usr/bin/env bash
# Builds the project's release package for one architecture with Debian's own
# tools: the source is copied to a scratch tree with debian/ at its top, and
# dpkg-buildpackage builds the binary package there with the build profile
# pkg.usbreport.release (the static program; see debian/rules), natively or as
# a Debian cross-build (-a arm64, -a armhf), in WORK-DIR/deb-ARCH. The .deb is
# copied to OUT-DIR.
# Usage: make-deb.sh DEB-ARCH SOURCE-DIR WORK-DIR OUT-DIR
set -euo pipefail
arch=$1 source=$2 workdir=$3 out=$4
: "${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH must be set}"
export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC
umask 022

version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
scratch=$workdir/deb-$arch
tree=$scratch/usbreport-$version
rm -rf "$scratch"
mkdir -p "$tree"

# The files of the source: in the project's own git checkout those git knows
# about (tracked, or new and not ignored), as they are in the working tree;
# otherwise all of it but the build directories.
top=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null || true)
if [ -n "$top" ] && [ "$(realpath "$top")" = "$(realpath "$source")" ]; then
    (cd "$source" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf -) | tar -xf - -C "$tree"
else
    tar -C "$source" --exclude=./build --exclude='./obj-*' --exclude=./obj -cf - . |
        tar -xf - -C "$tree"
fi

# No tests in the package build: the project's own test builds run them (under
# emulation for the other architectures). Another architecture than the
# machine's is a Debian cross-build, with the cross profile.
profiles=pkg.usbreport.release,nocheck
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }nocheck"
options=(-a"$arch" -b --no-sign)
if [ "$arch" != "$(dpkg-architecture -qDEB_BUILD_ARCH)" ]; then
    profiles=$profiles,cross
    export CC=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-gcc
fi
options+=(-P"$profiles")
log=$scratch/build.log
if ! (cd "$tree" && dpkg-buildpackage "${options[@]}") >"$log" 2>&1; then
    tail -40 "$log"
    echo "dpkg-buildpackage -a$arch failed; the whole log is $log" >&2
    exit 1
fi
deb=usbreport_${version}_$arch.deb
cp "$scratch/$deb" "$out/$deb"
echo "built $out/$deb"

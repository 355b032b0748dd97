#!/usr/bin/env bash
# Builds the packages twice, from two clones of the committed source at
# different paths, and checks that both builds give the same bytes; then checks
# what the packages hold, runs lintian on the Debian package and, with
# --install, installs it, runs it and removes it again.
# Usage: packaging/check.sh [--install]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
install=no
[ "${1:-}" = "--install" ] && install=yes

work=$(mktemp -d /tmp/usbreport-package-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

clones=("$work/a/usbreport" "$work/second/clone/at/another/path/usbreport-copy")
for clone in "${clones[@]}"; do
    git clone -q --no-local "$here" "$clone"
    echo "== cmake --workflow --preset package in $clone"
    (cd "$clone" && cmake --workflow --preset package >"$work/build.log" 2>&1) ||
        { tail -40 "$work/build.log"; echo "FAIL: the package workflow failed"; exit 1; }
done
first=${clones[0]}/build/package
second=${clones[1]}/build/package
deb=$(cd "$first" && ls usbreport_*_*.deb)
zip=$(cd "$first" && ls usbreport-*-win32.zip)
version=${deb#usbreport_}
version=${version%%_*}
echo "packages: $deb $zip"

echo "== the same bytes from both clones"
for file in "$deb" "$zip" usbreport windows-x86/usbreport.exe; do
    if [ ! -f "$first/$file" ] || [ ! -f "$second/$file" ]; then
        fail "$file is missing from a build"
    elif cmp -s "$first/$file" "$second/$file"; then
        echo "identical: $file ($(sha256sum <"$first/$file" | cut -c1-16))"
    else
        fail "$file differs between the two builds"
    fi
done

echo "== the Debian package"
mkdir "$work/deb"
dpkg-deb -x "$first/$deb" "$work/deb"
control=$(dpkg-deb -f "$first/$deb")
for field in "Package: usbreport" "Version: $version" "Section: utils" "Priority: optional"; do
    grep -qx "$field" <<<"$control" || fail "control has no '$field'"
done
grep -q '^Depends:' <<<"$control" && fail "a static binary should depend on nothing"
for path in usr/bin/usbreport usr/share/man/man1/usbreport.1.gz \
            usr/share/doc/usbreport/copyright usr/share/doc/usbreport/changelog.gz; do
    [ -f "$work/deb/$path" ] || fail "the package lacks /$path"
done
binary=$work/deb/usr/bin/usbreport
readelf -SW "$binary" | grep -Eq '\.symtab|\.debug_' && fail "/usr/bin/usbreport is not stripped"
readelf -lW "$binary" | grep -q INTERP && fail "/usr/bin/usbreport is not static"
commit_date=$(git -C "$here" log -1 --format=%cs)
zcat "$work/deb/usr/share/man/man1/usbreport.1.gz" | head -1 |
    grep -qF ".TH USBREPORT 1 $commit_date \"usbreport $version\"" ||
    fail "the man page's .TH line does not carry $version and the commit's date $commit_date"
zcat "$work/deb/usr/share/doc/usbreport/changelog.gz" | head -1 | grep -qF "usbreport ($version)" ||
    fail "the changelog's first entry is not $version"
grep -qF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$work/deb/usr/share/doc/usbreport/copyright" || fail "copyright is not machine-readable"
lintian --fail-on error "$first/$deb" 2>/dev/null | tee "$work/lintian" ||
    fail "lintian reports errors"

echo "== the Windows zip"
mkdir "$work/zip"
(cd "$work/zip" && unzip -q "$first/$zip")
folder=$work/zip/${zip%.zip}
for name in usbreport.exe README.txt LICENSE; do
    [ -f "$folder/$name" ] || fail "the zip lacks $name"
done
[ "$(ls "$folder" | sort | paste -sd' ')" = "LICENSE README.txt usbreport.exe" ] ||
    fail "the zip holds more than usbreport.exe, README.txt and LICENSE: $(ls "$folder")"
# README.txt, for Windows users: cut from the man page, CR LF line ends, plain ASCII.
readme=$folder/README.txt
if [ -f "$readme" ]; then
    head -1 "$readme" | grep -qx "usbreport $version for Windows"$'\r' ||
        fail "README.txt does not begin with 'usbreport $version for Windows'"
    [ "$(grep -c $'\r$' "$readme")" -eq "$(wc -l <"$readme")" ] && [ -z "$(tail -c 1 "$readme" | tr -d '\n')" ] ||
        fail "README.txt has a line that does not end in CR LF"
    LC_ALL=C grep -q '[^ -~'$'\r'']' "$readme" && fail "README.txt is not plain ASCII"
    for section in DESCRIPTION WINDOWS "EXIT STATUS"; do
        grep -qx "$section"$'\r' "$readme" || fail "README.txt has no $section section"
    done
    grep -q '^LINUX'$'\r' "$readme" && fail "README.txt holds the man page's LINUX section"
    for fact in 'Device: description' 'VID:vvvv PID: pppp' '> .\usbreport.exe' 'if errorlevel 1' \
                '$LASTEXITCODE'; do
        grep -qF "$fact" "$readme" || fail "README.txt does not say '$fact'"
    done
fi
exe=$folder/usbreport.exe
bash "$here/tests/windows/check_pe.sh" "$exe" i686-w64-mingw32-objdump PE32 i386 || fail "not a 32-bit console .exe"
# Each tool's output is taken whole first: a `grep -q` that stops reading early
# would fail the pipeline (pipefail) whenever the writer still had more to say.
sections=$(i686-w64-mingw32-objdump -h "$exe")
headers=$(i686-w64-mingw32-objdump -p "$exe")
resource_strings=$(strings -el "$exe")
grep -q '\.debug' <<<"$sections" && fail "the .exe is not stripped"
grep -Eq '^Time/Date[[:space:]]+Thu Jan  1 00:00:00 1970' <<<"$headers" ||
    fail "the .exe's PE header carries a time stamp"
grep -A1 -x 'FileVersion' <<<"$resource_strings" | grep -qx "$version" ||
    fail "the .exe's version resource does not say $version"
grep -A1 -x 'ProductVersion' <<<"$resource_strings" | grep -qx "$version" ||
    fail "the .exe's version resource has no ProductVersion $version"

if [ "$install" = yes ]; then
    echo "== install, run and remove the Debian package"
    cp "$first/$deb" "$work/"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$work/$deb" >/dev/null 2>&1 ||
        fail "apt-get install ./$deb failed"
    [ "$(command -v usbreport)" = /usr/bin/usbreport ] || fail "usbreport is not on the PATH"
    usbreport >/dev/null 2>"$work/err" || fail "the installed usbreport exited with $?"
    [ -s "$work/err" ] && fail "the installed usbreport wrote to standard error"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq usbreport >/dev/null 2>&1 ||
        fail "apt-get purge usbreport failed"
    [ -e /usr/bin/usbreport ] && fail "/usr/bin/usbreport is still there after purge"
    [ -e /usr/share/doc/usbreport ] && fail "/usr/share/doc/usbreport is still there after purge"
fi

if [ "$failures" -eq 0 ]; then
    echo "packaging check: all checks passed"
else
    echo "packaging check: $failures failed"
fi
[ "$failures" -eq 0 ]

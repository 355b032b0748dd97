#!/usr/bin/env bash
# Prints the Debian archive that this machine's apt reaches: the first URI of
# its sources (deb822 or one-line form) that is not the security archive,
# preferring one that ends in /debian. Prints nothing where there is none.
# The tests that fetch from another Debian release (Debian 13's root and
# riscv64 kernel) use it, so that no mirror is named anywhere but in the
# machine's own sources.
# Usage: debian_mirror.sh
set -u
files=()
for file in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && files+=("$file")
done
[ "${#files[@]}" -gt 0 ] || exit 0
uris=$( {
    sed -n 's/^URIs:[[:space:]]*//p' "${files[@]}" | tr ' ' '\n'
    sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' "${files[@]}"
} | grep -v -e '^$' -e security)
{ grep -m1 '/debian/\{0,1\}$' <<<"$uris" || sed -n 1p <<<"$uris"; } 2>/dev/null
exit 0

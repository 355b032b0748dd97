#!/usr/bin/env bash
# Writes SHA256SUMS over the release files, in the form `sha256sum -c` reads:
# one line for each, by its name alone (the files lie beside SHA256SUMS),
# sorted by name.
# Usage: make-sums.sh OUT-DIR/SHA256SUMS FILE...
set -euo pipefail
out=$1
shift
export LC_ALL=C
dir=$(dirname "$out")
names=()
for file in "$@"; do
    [ "$(cd "$(dirname "$file")" && pwd -P)" = "$(cd "$dir" && pwd -P)" ] ||
        { echo "make-sums.sh: $file does not lie beside $out" >&2; exit 1; }
    names+=("$(basename "$file")")
done
mapfile -t names < <(printf '%s\n' "${names[@]}" | sort -u)
(cd "$dir" && sha256sum -- "${names[@]}") >"$out.part"
mv "$out.part" "$out"
echo "built $out"

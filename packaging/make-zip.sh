#!/usr/bin/env bash
# Zips the Windows build with its README.txt and LICENSE under one folder. Members
# come in a fixed order with fixed modes and SOURCE_DATE_EPOCH as their time,
# without owners or other extra fields, so the same source gives the same zip.
# Usage: make-zip.sh out.zip folder-name usbreport.exe README.txt LICENSE
set -euo pipefail
out=$1 folder=$2
shift 2
: "${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH must be set}"
export LC_ALL=C TZ=UTC

stage=$(mktemp -d "$(dirname "$out")/zip-root.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$folder"
names=()
for file in "$@"; do
    install -m 0644 "$file" "$stage/$folder/"
    names+=("$folder/$(basename "$file")")
done
chmod 0755 "$stage/$folder/usbreport.exe"
touch --date="@$SOURCE_DATE_EPOCH" "$stage/$folder" "$stage/$folder"/*

rm -f "$out"
(cd "$stage" && zip -q -X -D -9 "$out" "${names[@]}")
echo "built $out"

#!/usr/bin/env bash
# Packs the source release, usbreport-<version>.tar.gz: the committed tree of
# HEAD under one top folder usbreport-<version>/, as `git archive` writes it.
# Its listing and bytes depend on the commit alone: names in the tree's order,
# every time stamp the commit's, owner and group 0, modes 0644 and 0755
# whatever the user's tar.umask, no line-end conversion, and gzip stores no
# name or time. So two clones of one commit give the same archive.
# Usage: make-source-tar.sh OUT.tar.gz VERSION SOURCE-DIR
set -euo pipefail
out=$1 version=$2 source=$3
export LC_ALL=C
# The release is made from the project's own repository, not from one that the
# source merely sits inside.
top=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null) &&
    [ "$(cd "$top" && pwd -P)" = "$(cd "$source" && pwd -P)" ] ||
    { echo "make-source-tar.sh: $source is not a git checkout of its own" >&2; exit 1; }
git -C "$source" diff-index --quiet HEAD -- ||
    echo "make-source-tar.sh: warning: the source release holds HEAD, not the uncommitted changes" >&2
git -C "$source" -c tar.umask=0022 -c core.autocrlf=false archive --format=tar \
    --prefix="usbreport-$version/" HEAD | gzip -n -9 >"$out.part"
mv "$out.part" "$out"
echo "built $out"

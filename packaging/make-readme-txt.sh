#!/usr/bin/env bash
# The zip's README.txt, cut from the man page so that the two cannot say
# different things: its DESCRIPTION, WINDOWS and EXIT STATUS sections as plain
# ASCII text under a title, with CR LF line ends for Windows.
# Usage: make-readme-txt.sh usbreport.1 README.txt version
set -euo pipefail
page=$1 out=$2 version=$3
export LC_ALL=C

# Left-aligned and unhyphenated, as a text file reads best; no bold or
# underlining by overstriking. The page's pointer to "WINDOWS and LINUX below"
# points to WINDOWS alone here, as LINUX is left out.
source=$(sed -e '1a .nh\n.ad l' -e '/^\.B WINDOWS$/{N;N;s/\nand\n\.B LINUX$//;}' "$page")
text=$(groff -man -Tascii -P-cbou -rLL=76n <<<"$source" 2>&1 >/dev/null)
[ -z "$text" ] || { echo "groff: $text" >&2; exit 1; }
text=$(groff -man -Tascii -P-cbou -rLL=76n <<<"$source" |
       awk '/^[A-Z][A-Z ]*[A-Z]$/ { keep = ($0 == "DESCRIPTION" || $0 == "WINDOWS" || $0 == "EXIT STATUS") }
            keep' | sed 's/[[:space:]]*$//')
grep -q '^WINDOWS$' <<<"$text" || { echo "the man page has no WINDOWS section" >&2; exit 1; }
# No pointer to a section that is left out.
for section in $(sed -n 's/^\.SH //p' "$page" | tr -d '"' | grep -vxE 'DESCRIPTION|WINDOWS|EXIT STATUS' | grep -v ' '); do
    grep -qw "$section" <<<"$text" &&
        { echo "the text points to the man page's $section section, which it leaves out" >&2; exit 1; }
done
LC_ALL=C grep -q '[^ -~]' <<<"$text" && { echo "the text is not plain ASCII" >&2; exit 1; }

{
    echo "usbreport $version for Windows"
    echo
    echo "Lists the USB devices attached to the computer. Unzip the folder anywhere;"
    echo "usbreport.exe needs no installer and no DLL beyond the system's own."
    echo "It is free software under the MIT License (see LICENSE)."
    echo
    printf '%s\n' "$text"
} | sed 's/$/\r/' >"$out"

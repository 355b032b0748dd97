#!/usr/bin/env bash
# The end-to-end checks of cli_test.sh as a normal user would run them, where
# this runs as root (as CI does): as nobody, on copies in a directory of its own
# that nobody may read, so that nothing needs setting up beforehand.
# Usage: cli_normal_user.sh path/to/usbreport [hwdb.bin]
set -u
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: not root; the cli test itself runs as this normal user"
    exit 77
fi
here=$(dirname "$(realpath "$0")")
copies=$(mktemp -d)
trap 'rm -rf "$copies"' EXIT
cp "$1" "$copies/usbreport"
cp "$here/cli_test.sh" "$copies/cli_test.sh"
database=()
if [ -n "${2:-}" ] && [ -f "$2" ]; then
    cp "$2" "$copies/hwdb.bin" && chmod 644 "$copies/hwdb.bin" && database=("$copies/hwdb.bin")
elif [ -n "${2:-}" ]; then
    database=("$2")  # not there: cli_test.sh says which checks it leaves out
fi
chmod 755 "$copies" "$copies/usbreport"
chmod 644 "$copies/cli_test.sh"
cd "$copies" || exit 1
exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all \
    env -u TMPDIR HOME=/ bash "$copies/cli_test.sh" "$copies/usbreport" "${database[@]}"

#!/usr/bin/env bash
# Fetches Debian's systemd-hwdb (from the udev package) and the library it
# needs (libsystemd-shared) with apt-get download, unpacks both into CACHE
# without installing anything, and leaves there:
#   CACHE/systemd-hwdb                    a wrapper that runs the unpacked tool
#   CACHE/debian/hwdb.bin                 Debian's full database, compiled by it
#                                         (make_hwdb.sh), its sources in
#                                         CACHE/debian/etc/udev/hwdb.d
# The tests use the tool as the reference for every lookup. A filled cache is
# kept as it is. With USBREPORT_HWDB_INSTALLED set (an offline build, such as
# the Debian package's), nothing is downloaded: the wrapper runs the installed
# udev's systemd-hwdb, and the full database is compiled from its hwdb.d.
# Offline, the download gives up at once: apt-get would spend seconds on its
# package lists and retry a name that does not resolve for many more, so the
# archive (or apt's proxy) is first reached with a plain connection, which
# fails as soon as there is no network.
# Usage: fetch_systemd_hwdb.sh CACHE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=$1
filled() {
    [ -x "$cache/systemd-hwdb" ] && [ -s "$cache/debian/hwdb.bin" ] &&
        "$cache/systemd-hwdb" --version >/dev/null 2>&1
}
filled && exit 0

mkdir -p "$(dirname "$cache")"
cache=$(cd "$(dirname "$cache")" && pwd)/$(basename "$cache")
# One fetch at a time (the arm builds' tests share the cache): a second waits,
# then finds the cache filled.
exec 9>"$cache.lock"
flock 9
filled && exit 0
new=$cache.new
if [ -n "${USBREPORT_HWDB_INSTALLED:-}" ]; then
    tool=
    for candidate in /usr/bin/systemd-hwdb /bin/systemd-hwdb; do
        [ -x "$candidate" ] && { tool=$candidate; break; }
    done
    sources=
    for candidate in /usr/lib/udev/hwdb.d /lib/udev/hwdb.d; do
        [ -d "$candidate" ] && { sources=$candidate; break; }
    done
    [ -n "$tool" ] && [ -n "$sources" ] ||
        { echo "no installed systemd-hwdb and hwdb.d (from udev), and no download offline" >&2; exit 1; }
    rm -rf "$new"
    mkdir -p "$new"
    printf '#!/bin/sh\nexec %s "$@"\n' "$tool" >"$new/systemd-hwdb"
    chmod +x "$new/systemd-hwdb"
    "$new/systemd-hwdb" --version >/dev/null
    bash "$here/make_hwdb.sh" "$new/systemd-hwdb" "$new/debian" "$sources"/*.hwdb
    echo "installed: $tool" >"$new/package"
    rm -rf "$cache"
    mv "$new" "$cache"
    echo "systemd-hwdb: the installed $tool"
    exit 0
fi
command -v apt-get >/dev/null || { echo "apt-get not found" >&2; exit 1; }
# The host and port that apt connects to for the archive of this machine's
# sources: its proxy where one is set. Prints nothing where that cannot be
# told (a local archive, a proxy found by a script), and nothing is probed.
archive_host() {
    local uri proxy http https auto rest host port
    uri=$(bash "$here/../debian_mirror.sh")
    eval "$(apt-config shell http Acquire::http::Proxy https Acquire::https::Proxy \
            auto Acquire::http::Proxy-Auto-Detect)"
    [ -z "${auto:-}" ] || return 0
    case $uri in
    https://*) proxy=${https:-${https_proxy:-}} ;;
    *) proxy=${http:-${http_proxy:-}} ;;
    esac
    [ -n "$proxy" ] && [ "$proxy" != DIRECT ] && uri=$proxy
    case $uri in
    http://*) port=80 rest=${uri#http://} ;;
    https://*) port=443 rest=${uri#https://} ;;
    *) return 0 ;;
    esac
    rest=${rest%%/*}
    rest=${rest##*@}
    case $rest in
    \[*\]:*) host=${rest%%]:*} host=${host#[} port=${rest##*]:} ;;
    \[*\]) host=${rest#[} host=${host%]} ;;
    *:*) host=${rest%%:*} port=${rest##*:} ;;
    *) host=$rest ;;
    esac
    [ -n "$host" ] && echo "$host $port"
}
read -r host port < <(archive_host) || true
if [ -n "${host:-}" ] &&
    ! timeout 10 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$host" "$port" 2>/dev/null; then
    echo "the network does not reach $host (port $port): nothing downloaded" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -q udev libsystemd-shared >/dev/null 2>"$work/download.err") || {
    cat "$work/download.err" >&2
    exit 1
}

rm -rf "$new"
mkdir -p "$new/root"
for deb in "$work"/udev_*.deb "$work"/libsystemd-shared_*.deb; do
    dpkg-deb -x "$deb" "$new/root"
    basename "$deb" >>"$new/package"
done
tool=$(find "$new/root" -path '*bin/systemd-hwdb' -type f | head -n 1)
library=$(find "$new/root" -name 'libsystemd-shared-*.so' | head -n 1)
[ -n "$tool" ] && [ -n "$library" ] || { echo "systemd-hwdb or libsystemd-shared not in the packages" >&2; exit 1; }
# The wrapper finds the unpacked tree beside itself, so the cache can move.
tool=${tool#"$new/root/"}
library_dir=$(dirname "${library#"$new/root/"}")
cat >"$new/systemd-hwdb" <<WRAPPER
#!/bin/sh
here=\$(cd "\$(dirname "\$0")" && pwd)
LD_LIBRARY_PATH="\$here/root/$library_dir" exec "\$here/root/$tool" "\$@"
WRAPPER
chmod +x "$new/systemd-hwdb"
"$new/systemd-hwdb" --version >/dev/null

# Debian's full database, compiled from the package's own sources: under
# lib/udev/hwdb.d in Debian 12's package, usr/lib/udev/hwdb.d in Debian 13's.
sources=$(find "$new/root" -type d -path '*/lib/udev/hwdb.d' | head -n 1)
[ -n "$sources" ] || { echo "no hwdb.d in the udev package" >&2; exit 1; }
bash "$here/make_hwdb.sh" "$new/systemd-hwdb" "$new/debian" "$sources"/*.hwdb

rm -rf "$cache"
mv "$new" "$cache"
echo "systemd-hwdb: $(tr '\n' ' ' <"$cache/package")"

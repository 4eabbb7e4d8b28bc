#!/usr/bin/env bash
# Installs tablekit-tools and libtablekit-dev for real with dpkg -i, uses what
# they put under /usr (the programs against the build's server, the manual
# pages, the library through pkg-config's default search path) and removes
# them again; check_dpkg_service.sh does the same for tablekit-server.
# Changes the machine, so it is a CI stage run as root, not a CTest test.
# Refuses to run over an existing installation of the packages.
#
# Usage: check_dpkg_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build_dir=$1 source_dir=$2
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
[ "$(id -u)" -eq 0 ] || fail "dpkg -i needs root"
require_tools cpack dpkg pkg-config man
packages=(tablekit-tools libtablekit-dev)
for package in "${packages[@]}"; do
  ! dpkg-query -W "$package" >/dev/null 2>&1 || fail "$package is already installed; not touching it"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tablekit-dpkg.XXXXXX")
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill -TERM "$server_pid" 2>/dev/null || true
  dpkg -r "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/debs" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; }
arch=$(dpkg --print-architecture)
version=$(project_version "$source_dir")-1
debs=()
for package in "${packages[@]}"; do
  debs+=("$scratch/debs/${package}_${version}_$arch.deb")
done
dpkg -i "${debs[@]}" >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log" >&2; fail "dpkg -i"; }

"$build_dir/bin/table_server" -p 0 >"$scratch/server.out" &
server_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$scratch/server.out" && break
  sleep 0.1
done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/server.out")
[ -n "$port" ] || fail "table_server announced no port"
run /usr/bin/store_datum 127.0.0.1 "$port" ci accounts balance 41 || fail "store_datum: $err"
run /usr/bin/bump_datum -t 127.0.0.1 "$port" ci accounts balance || fail "bump_datum -t: $err"
run /usr/bin/fetch_datum 127.0.0.1 "$port" ci accounts balance || fail "fetch_datum: $err"
[ "$out" = $'42\n' ] || fail "fetch_datum printed '$out'"

for page in fetch_datum store_datum bump_datum; do
  man -w "$page" >/dev/null 2>&1 || fail "man finds no page for $page"
done
check_pc_consumer "" c++ "" "" "$source_dir"

dpkg -r "${packages[@]}" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -r"; }
[ ! -e /usr/bin/fetch_datum ] || fail "dpkg -r left /usr/bin/fetch_datum"
echo "dpkg -i, use and dpkg -r of the Debian packages: ok"

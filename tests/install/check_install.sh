#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and checks what a user gets:
# the programs run from there (table_server also answers --help and
# --version), the manual pages sit where man looks, every header compiles on
# its own as <tablekit/NAME.h>, and a program outside the project links the
# library both through find_package(tablekit CONFIG) and through pkg-config.
#
# Usage: check_install.sh BUILD_DIR SOURCE_DIR CXX CXX_FLAGS LINK_FLAGS PROGRAM...
# CXX_FLAGS and LINK_FLAGS are the build's own (sanitizer flags must reach the
# consumer too, or it cannot link the instrumented library). PROGRAM... are
# the program targets this tree defines.
set -euo pipefail

build_dir=$1 source_dir=$2 cxx=$3 cxx_flags=$4 link_flags=$5
shift 5
programs=("$@")

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
require_tools pkg-config
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tablekit-install.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

prefix=$scratch/prefix
libdir=$(installed_libdir "$build_dir")
cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; fail "cmake --install"; }

# --- programs -------------------------------------------------------------
for program in "${programs[@]}"; do
  [ -x "$prefix/bin/$program" ] || fail "$program is not installed in bin/"
  check_usage "$prefix/bin/$program"
done
[ ! -x "$prefix/bin/table_server" ] ||
  check_help_and_version "$prefix/bin/table_server" "$(project_version "$source_dir")"

# A whole store, bump and fetch through the installed programs, against the
# installed server on a free loopback port.
if [ ${#programs[@]} -eq 4 ]; then
  "$prefix/bin/table_server" -p 0 >"$scratch/server.out" 2>"$scratch/server.err" &
  server_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n '1s/.*[^0-9]\([0-9][0-9]*\)$/\1/p' "$scratch/server.out")
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || fail "table_server ended: $(cat "$scratch/server.err")"
    sleep 0.1
  done
  [ -n "$port" ] || fail "table_server printed no port"

  run "$prefix/bin/store_datum" 127.0.0.1 "$port" alice accounts balance 41 ||
    fail "store_datum: $err"
  [ -z "$out$err" ] || fail "store_datum wrote output: $out$err"
  run "$prefix/bin/bump_datum" -t 127.0.0.1 "$port" alice accounts balance || fail "bump_datum: $err"
  run "$prefix/bin/fetch_datum" 127.0.0.1 "$port" alice accounts balance || fail "fetch_datum: $err"
  { [ "$out" = $'42\n' ] && [ -z "$err" ]; } || fail "fetch_datum printed '$out' / '$err', not 42"
fi

# --- manual pages ---------------------------------------------------------
for page in fetch_datum store_datum bump_datum table_server; do
  [ -f "$prefix/share/man/man1/$page.1.gz" ] || fail "man1/$page.1.gz is not installed"
  if command -v man >/dev/null; then
    found=$(MANPATH=$prefix/share/man man -w "$page") || fail "man -w $page finds nothing"
    [ "$found" = "$prefix/share/man/man1/$page.1.gz" ] || fail "man -w $page gives $found"
  fi
done

# --- headers --------------------------------------------------------------
# Consumers name the headers with their folder, <tablekit/client.h>, against
# the include directory above it; the headers' own includes of one another
# must resolve from there as well.
(cd "$source_dir/lib" && ls -- *.h) >"$scratch/headers.source"
(cd "$prefix/include/tablekit" && ls -- *.h) >"$scratch/headers.installed" ||
  fail "no headers in include/tablekit"
diff "$scratch/headers.source" "$scratch/headers.installed" >&2 ||
  fail "installed headers differ from lib/*.h"
read -r -a flags <<<"$cxx_flags"
while read -r header; do
  printf '#include <tablekit/%s>\n' "$header" |
    "$cxx" -std=c++17 "${flags[@]}" -Wall -Wextra -Werror -fsyntax-only -x c++ -I"$prefix/include" - ||
    fail "tablekit/$header does not compile on its own"
done <"$scratch/headers.installed"

# --- consumers ------------------------------------------------------------
cmake -S "$source_dir/tests/install/consumer" -B "$scratch/consumer" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link_flags" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$scratch/consumer.log" 2>&1 ||
  { cat "$scratch/consumer.log" >&2; fail "consumer: configure"; }
found_dir=$(sed -n 's/^tablekit_DIR:PATH=//p' "$scratch/consumer/CMakeCache.txt")
[ "$found_dir" = "$prefix/$libdir/cmake/tablekit" ] || fail "consumer found tablekit in $found_dir"
cmake --build "$scratch/consumer" >>"$scratch/consumer.log" 2>&1 ||
  { cat "$scratch/consumer.log" >&2; fail "consumer: build"; }
run "$scratch/consumer/consumer" || fail "consumer (CMake) exited non-zero: $err"
[ "$out" = $'GET accounts balance\n' ] || fail "consumer (CMake) printed '$out'"

check_pc_consumer "$prefix/$libdir/pkgconfig" "$cxx" "$cxx_flags" "$link_flags" "$source_dir"

echo "install into a scratch prefix: ok"

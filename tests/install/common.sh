# shellcheck shell=bash
# Shell helpers shared by the install, package and manual-page checks;
# sourced, not run.
# Before calling run, the sourcing script sets $scratch to its own temporary
# directory.

fail() { echo "FAIL: $*" >&2; exit 1; }

# A check that cannot run here for want of a tool is skipped (CTest's
# SKIP_RETURN_CODE 77), except in CI, whose set-up installs every tool.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    [ "${CI:-}" = true ] && fail "$tool is not installed (scripts/setup-deps installs it)"
    echo "SKIP: $tool is not installed (scripts/setup-deps installs it)"
    exit 77
  done
}

# Runs a command with a bounded time; leaves its standard output and error,
# byte for byte, in $out and $err, and returns its exit status.
run() {
  local status=0
  # shellcheck disable=SC2154  # $scratch belongs to the sourcing script
  timeout 10 "$@" >"$scratch/out" 2>"$scratch/err" || status=$?
  out=$(cat "$scratch/out"; printf x) err=$(cat "$scratch/err"; printf x)
  out=${out%x} err=${err%x}
  return "$status"
}

usage_of() {
  case $1 in
    fetch_datum) printf 'Usage: ./fetch_datum <hostname> <port> <username> <table> <key>\n' ;;
    store_datum) printf 'Usage: ./store_datum <hostname> <port> <username> <table> <key> <value>\n' ;;
    bump_datum) printf 'Usage: ./bump_datum [-t] <hostname> <port> <username> <table> <key>\n%s\n%s\n' \
                  'Options:' '  -t      execute the increment as a transaction' ;;
    table_server) printf '%s\n' 'table_server: unknown option -x' \
                    'Usage: table_server [-b ADDRESS] [-p PORT] [-i SECONDS] [-T SECONDS] [-c N]' \
                    '                    [-w N] [-m MIB] [-d FILE|URI] [-s always|second] [-P N] [-v]' \
                    '                    [-M [ADDRESS:]PORT]' \
                    '       table_server --dump -d FILE|URI' \
                    'Options:' \
                    '  -b ADDRESS  numeric IPv4 or IPv6 address to listen on (default 127.0.0.1;' \
                    '              0.0.0.0 or :: for every interface)' \
                    '  -p PORT     port to listen on (default 7878; 0 picks a free one)' \
                    '  -i SECONDS  roll back a transaction idle this long and close its' \
                    '              connection (default 5; fractions allowed)' \
                    '  -T SECONDS  roll back a transaction that has held a table this long and' \
                    '              close its connection (default 30; fractions allowed)' \
                    '  -c N        serve at most N connections at once (default 10000, fewer when' \
                    '              the limit of open files cannot hold them)' \
                    '  -w N        serve them with N threads (default: one per usable CPU)' \
                    '  -m MIB      memory for tables in MiB; writes past it fail (default 1024)' \
                    '  -d FILE     keep the tables in this SQLite file (created if missing)' \
                    '  -d URI      keep the tables in PostgreSQL (postgresql://...), shared with' \
                    '              other servers (default: in memory, lost when the server ends)' \
                    '  -s always   with -d FILE, acknowledge a change once it is on disk (default)' \
                    '  -s second   with -d FILE, acknowledge it once written; sync every second' \
                    '  -P N        with -d URI, use at most N connections to PostgreSQL (default' \
                    '              10), and one more to record the names of new tables' \
                    '  -v          log each connection opened and closed on standard error' \
                    '  -M [ADDRESS:]PORT' \
                    '              serve metrics for Prometheus at http://ADDRESS:PORT/metrics' \
                    '              (address 127.0.0.1 unless given; IPv6 as [::1]:PORT)' \
                    '  --dump      serve nothing: write on standard output the requests that make' \
                    '              every table, key and value of the store of -d again, and exit' \
                    '  -h, --help  show this text' '  -V, --version' '              show the version' ;;
  esac
}

# check_usage BINARY: without operands (the server: with an unknown option)
# the program prints exactly its usage text on standard error and exits 1.
check_usage() {
  local binary=$1 program status=0 expected
  program=$(basename "$binary")
  if [ "$program" = table_server ]; then
    run "$binary" -x || status=$?
  else
    run "$binary" || status=$?
  fi
  [ "$status" -eq 1 ] || fail "$program on a usage error exited $status, not 1"
  [ -z "$out" ] || fail "$program on a usage error wrote to standard output: $out"
  expected=$(usage_of "$program"; printf x)
  [ "$err" = "${expected%x}" ] || fail "$program usage text differs: $err"
}

# check_help_and_version BINARY VERSION: table_server prints its usage for
# -h and --help and "table_server VERSION" for -V and --version, on standard
# output, and exits 0.
check_help_and_version() {
  local binary=$1 version=$2 option expected
  for option in -h --help -V --version; do
    case $option in
      -h | --help) expected=$(usage_of table_server | tail -n +2; printf x) ;;
      *) expected=$(printf 'table_server %s\n' "$version"; printf x) ;;
    esac
    run "$binary" "$option" || fail "table_server $option exited $?"
    [ -z "$err" ] || fail "table_server $option wrote to standard error: $err"
    [ "$out" = "${expected%x}" ] || fail "table_server $option printed: $out"
  done
}

# project_version SOURCE_DIR: the version in the project's top CMakeLists.txt.
project_version() {
  sed -n 's/^project(tablekit VERSION \([0-9.]*\).*/\1/p' "$1/CMakeLists.txt"
}

# installed_libdir BUILD_DIR: where the build installs the library, relative to
# the prefix (lib/<multiarch triplet> on Debian).
installed_libdir() {
  sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$1/CMakeCache.txt"
}

# check_pc_consumer PKG_CONFIG_DIR CXX CXX_FLAGS LINK_FLAGS SOURCE_DIR: builds
# the consumer with the flags pkg-config gives for tablekit and runs it. An
# empty PKG_CONFIG_DIR leaves pkg-config to its default search path.
check_pc_consumer() {
  local pc_dir=$1 cxx=$2 cxx_flags=$3 link_flags=$4 source_dir=$5
  local -a flags lflags pc_flags
  read -r -a flags <<<"$cxx_flags"
  read -r -a lflags <<<"$link_flags"
  read -r -a pc_flags <<<"$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs tablekit)" ||
    fail "pkg-config finds no tablekit in $pc_dir"
  "$cxx" -std=c++17 "${flags[@]}" "$source_dir/tests/install/consumer/consumer.cpp" \
    "${lflags[@]}" "${pc_flags[@]}" -o "$scratch/consumer-pc" || fail "consumer (pkg-config): build"
  run "$scratch/consumer-pc" || fail "consumer (pkg-config) exited non-zero: $err"
  [ "$out" = $'GET accounts balance\n' ] || fail "consumer (pkg-config) printed '$out'"
}

#!/usr/bin/env bash
# Runs table_bench for about a second (a closed loop, a pipelined one, many held connections, and
# a load split over two servers with their CPU and that of a process tree) against table_servers
# on free loopback ports.
# Usage: smoke_test.sh TABLE_SERVER TABLE_BENCH
# shellcheck disable=SC2154  # pid_* and port_* are set by start_server
set -euo pipefail
server=$1
bench=$2
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait "${pids[@]}" 2>/dev/null; rm -rf "$dir"' EXIT

# start_server NAME: a table_server whose pid and port go into pid_NAME and port_NAME.
start_server() {
  "$server" -p 0 >"$dir/$1" &
  pids+=("$!")
  printf -v "pid_$1" %s "$!"
  local port=
  for _ in $(seq 100); do
    port=$(grep -o '[0-9][0-9]*$' "$dir/$1" | head -n 1 || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "table_server printed no port" >&2; exit 1; }
  printf -v "port_$1" %s "$port"
}

# The number after threads= in a result line.
threads() { sed -n 's/.* threads=\([0-9]*\).*/\1/p' <<<"$1"; }

start_server a
start_server b
timeout 20 "$bench" -p "$port_a" -m fill -k 200 -c 4
timeout 20 "$bench" -p "$port_a" -m mix -k 200 -c 8 -T 2 -d 0.5 -P "$pid_a"
timeout 20 "$bench" -p "$port_a" -m fetch -k 200 -c 4 -D 8 -d 0.3
timeout 20 "$bench" -p "$port_a" -m once -k 200 -c 300 -P "$pid_a"
# Both servers, summed, and the CPU of this shell's tree, which holds them.
one=$(timeout 20 "$bench" -p "$port_a" -P "$pid_a" -m store -k 200 -c 4 -d 0.1)
split=$(timeout 20 "$bench" -p "$port_a,$port_b" -P "$pid_a,$pid_b" -B $$ -m store -k 200 -c 8 -T 2 -d 0.3)
echo "$split"
[ "$(threads "$split")" = $((2 * $(threads "$one"))) ] || { echo "-P did not sum both servers" >&2; exit 1; }
grep -q 'store_cpu_s=' <<<"$split" || { echo "no store_cpu_s with -B" >&2; exit 1; }
# The second connection goes to the second port, where nothing listens.
if timeout 20 "$bench" -p "$port_a,1" -m fetch -k 200 -c 2 -n 10 2>/dev/null; then
  echo "the connections were not dealt over the ports" >&2
  exit 1
fi

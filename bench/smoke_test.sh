#!/usr/bin/env bash
# Runs table_bench for about a second (a closed loop, a pipelined one, many held connections) against a table_server on a free loopback port.
# Usage: smoke_test.sh TABLE_SERVER TABLE_BENCH
set -euo pipefail
server=$1
bench=$2
out=$(mktemp)
"$server" -p 0 >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$out"' EXIT
port=
for _ in $(seq 100); do
  port=$(grep -o '[0-9][0-9]*$' "$out" | head -n 1 || true)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "table_server printed no port" >&2; exit 1; }
timeout 20 "$bench" -p "$port" -m fill -k 200 -c 4
timeout 20 "$bench" -p "$port" -m mix -k 200 -c 8 -T 2 -d 0.5 -P "$pid"
timeout 20 "$bench" -p "$port" -m fetch -k 200 -c 4 -D 8 -d 0.3
timeout 20 "$bench" -p "$port" -m once -k 200 -c 300 -P "$pid"

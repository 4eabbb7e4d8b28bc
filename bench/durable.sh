#!/usr/bin/env bash
# Durable writes at equal cores: table_server -d FILE (-s always, -s second) beside Redis with its
# append-only file (appendfsync always, everysec), both pinned to the same SERVER_CPUS (4 by
# default), 50 connections storing 16-byte values into 1,000 keys at depth 1 and 16, the load
# generator on other CPUs. The sides take turns, REPEATS rounds of SECONDS each; prints the
# medians as a Markdown table, then the CPU per thread of each table_server during one more run.
#
# Usage: bench/durable.sh BIN_DIR   (a Release build with TABLEKIT_BUILD_BENCH=ON)
# Environment: SERVER_CPUS (0-3), GEN_CPUS (4-11), REPEATS (3), SECONDS_EACH (2).
# shellcheck disable=SC1091,SC2034,SC2154
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=$(cd "${1:?usage: bench/durable.sh BIN_DIR}" && pwd)
server_cpus=${SERVER_CPUS:-0-3}
gen_cpus=${GEN_CPUS:-4-11}
repeats=${REPEATS:-3}
seconds=${SECONDS_EACH:-2}
workers=$(taskset -c "$server_cpus" nproc)
have_peer=1
gen_threads=8
. "$root/bench/lib.sh"

own_work
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Every side is started pinned; the generator runs on its own CPUs.
declare -A port pid redis
ours() {  # NAME SYNC
  start_table_server "$bin" -w "$workers" -m 4096 -d "$work/$1.db" -s "$2"
  taskset -a -p -c "$server_cpus" "$server_pid" >/dev/null
  port[$1]=$server_port pid[$1]=$server_pid
}
peer() {  # NAME APPENDFSYNC
  mkdir -p "$work/$1"
  start_redis --dir "$work/$1" --appendonly yes --appendfsync "$2"
  taskset -a -p -c "$server_cpus" "$redis_pid" >/dev/null
  port[$1]=$redis_port pid[$1]=$redis_pid redis[$1]=1
}
ours always always
ours second second
peer redis_always always
peer redis_everysec everysec
sides=(always redis_always second redis_everysec)

run() {  # SIDE DEPTH
  local extra=()
  [ -z "${redis[$1]:-}" ] || extra+=(-r)
  taskset -c "$gen_cpus" timeout 120 "$bin/table_bench" "${extra[@]}" -p "${port[$1]}" \
    -P "${pid[$1]}" -T "$gen_threads" -m store -k 1000 -c 50 -s 16 -D "$2" -d "$seconds"
}
field() { grep -o "$1=[^ ]*" <<<"$2" | head -n 1 | cut -d= -f2; }

for side in "${sides[@]}"; do run "$side" 1 >/dev/null; done  # fills the keys, warms the files
for depth in 1 16; do
  for round in $(seq 0 $((repeats - 1))); do
    for i in "${!sides[@]}"; do
      side=${sides[$(((i + round) % ${#sides[@]}))]}
      line=$(run "$side" "$depth")
      ops=$(field ops "$line")
      cpu=$(field server_cpu_s "$line")
      echo "$(field ops_per_s "$line") $(divide "$ops" "$cpu" %.0f) $(field op_p99_us "$line")" \
        >>"$work/$side.$depth"
    done
  done
done

col() { awk -v c="$2" '{ print $c }' "$work/$1" | median; }
echo "Load average (1 minute) at the end: $(cut -d' ' -f1 /proc/loadavg); server CPUs $server_cpus" \
  "($workers workers), generator CPUs $gen_cpus, $repeats x $seconds s per side and depth."
echo
echo "| depth | table_server | SET/s | SET per CPU-second | op p99 µs | Redis | SET/s | SET per CPU-second | op p99 µs | SET/s ratio | per CPU-second ratio |"
echo "|---:|---|---:|---:|---:|---|---:|---:|---:|---:|---:|"
for depth in 1 16; do
  for pair in always:redis_always second:redis_everysec; do
    a=${pair%:*} b=${pair#*:}
    echo "| $depth | -s $a | $(col "$a.$depth" 1) | $(col "$a.$depth" 2) | $(col "$a.$depth" 3) |" \
      "appendfsync ${b#redis_} | $(col "$b.$depth" 1) | $(col "$b.$depth" 2) | $(col "$b.$depth" 3) |" \
      "$(ratio "$(col "$a.$depth" 1)" "$(col "$b.$depth" 1)") |" \
      "$(ratio "$(col "$a.$depth" 2)" "$(col "$b.$depth" 2)") |"
  done
done

# CPU seconds per second of the run, per thread name, for one more run at depth 16.
snap() { for t in /proc/"$1"/task/*; do echo "$(cat "$t/comm") $(cut -d' ' -f14,15 "$t/stat")"; done; }
echo
echo "CPUs busy per thread name at depth 16 (one run of $seconds s):"
for side in always second; do
  snap "${pid[$side]}" >"$work/before"
  line=$(run "$side" 16)
  snap "${pid[$side]}" >"$work/after"
  echo "- -s $side, $(field ops_per_s "$line") SET/s: $(awk -v s="$(field seconds "$line")" \
    -v hz="$(getconf CLK_TCK)" 'FNR == NR { b[$1] += $2 + $3; next } { a[$1] += $2 + $3 }
    END { for (n in a) printf "%s %.2f; ", n, (s > 0 ? (a[n] - b[n]) / hz / s : 0) }' \
    "$work/before" "$work/after")"
done

# Changes per sync at depth 16, from perf's count of the server's fsync and fdatasync calls
# (group commit shares one sync among the changes that arrive together).
if command -v perf >/dev/null && [ -d /sys/kernel/tracing/events/syscalls ]; then
  echo
  echo "SETs per sync at depth 16 (perf, one run of $seconds s):"
  for side in always redis_always; do
    perf stat -x, -e syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync -p "${pid[$side]}" \
      -o "$work/perf.$side" &
    perf_pid=$!
    sleep 0.5  # perf attaches before the load starts
    line=$(run "$side" 16)
    kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
    syncs=$(awk -F, '/syscalls:/ { n += $1 } END { print n + 0 }' "$work/perf.$side")
    echo "- $side: $(field ops "$line") SETs, $syncs syncs, $(divide "$(field ops "$line")" "$syncs" %.1f) SETs per sync"
  done
fi

# Restart with RESTART_CELLS cells (a million by default; 0 skips it): ours from its SQLite file,
# Redis from its append-only file after BGREWRITEAOF (an RDB preamble as its base), both pinned
# as above, with their files read into the page cache first; launch to the ready line, median
# of 3 starts each, taking turns.
cells=${RESTART_CELLS:-1000000}
[ "$cells" -gt 0 ] || exit 0
stop_all() { for side in "${sides[@]}"; do kill "${pid[$side]}"; wait "${pid[$side]}" 2>/dev/null || true; done; }
stop_all
ours restart second
taskset -c "$gen_cpus" "$bin/table_bench" -p "${port[restart]}" -T "$gen_threads" -m fill -k "$cells" \
  -c 50 -D 16 -s 16 >/dev/null
kill "${pid[restart]}"; wait "${pid[restart]}" 2>/dev/null || true
peer redis_restart everysec
taskset -c "$gen_cpus" "$bin/table_bench" -r -p "${port[redis_restart]}" -T "$gen_threads" -m fill \
  -k "$cells" -c 50 -D 16 -s 16 >/dev/null
redis-cli -p "${port[redis_restart]}" BGREWRITEAOF >/dev/null
for _ in $(seq 600); do
  redis-cli -p "${port[redis_restart]}" INFO persistence |
    grep -Eq 'aof_rewrite_(in_progress|scheduled):1' || break
  sleep 0.1
done
kill "${pid[redis_restart]}"; wait "${pid[redis_restart]}" 2>/dev/null || true
log=$work/restart.log
for _ in 1 2 3; do
  cat "$work/restart.db"* >/dev/null
  time_to_ready "table_server: listening on" "$log" taskset -c "$server_cpus" \
    "$bin/table_server" -p 0 -m 4096 -d "$work/restart.db"
  echo "$ready_s" >>"$work/restart.ours"
  kill "$ready_pid"; wait "$ready_pid" 2>/dev/null || true
  cat "$work/redis_restart/appendonlydir/"* >/dev/null
  for _ in 1 2 3; do  # another program may hold the random port
    time_to_ready "Ready to accept connections" "$log" taskset -c "$server_cpus" redis-server \
      --bind 127.0.0.1 --port "$(random_port)" --save '' --dir "$work/redis_restart" \
      --appendonly yes --aof-use-rdb-preamble yes && break
  done
  echo "$ready_s" >>"$work/restart.peer"
  kill "$ready_pid"; wait "$ready_pid" 2>/dev/null || true
done
echo
echo "Restart with $cells cells, launch to ready, median of 3: table_server -d FILE" \
  "$(median <"$work/restart.ours") s ($(tr '\n' ' ' <"$work/restart.ours")), Redis from its" \
  "rewritten append-only file $(median <"$work/restart.peer") s ($(tr '\n' ' ' <"$work/restart.peer"))."

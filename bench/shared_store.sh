#!/usr/bin/env bash
# The shared store against PostgreSQL's own speed, in one batch on one private cluster (made with
# initdb in a temporary directory, fsync and synchronous_commit on, removed at the end):
# PostgreSQL and every table_server share SERVER_CPUS, the load (pgbench, table_bench) runs on
# LOAD_CPUS. The anchors are pgbench -S and -N with prepared statements and 10 clients; our
# figures come from table_bench with 50 connections a front end. PostgreSQL's CPU is the sum over
# the postmaster, its live children and the children it has reaped, from /proc/PID/stat.
# Prints one Markdown section, each figure beside its goal, ready to paste into RESULTS.md.
#
# Usage: bench/shared_store.sh [BIN_DIR]      (BIN_DIR defaults to build-bench/bin, built when
#                                              missing; about four minutes)
#        QUICK=1 bench/shared_store.sh ...    (one round of 2 s a figure)
# Environment: SERVER_CPUS (default: the last 6 CPUs but 2, four of them), LOAD_CPUS (the last
# 2). The hot cell's goal multiplies the figure of the code before the store's rewrite: with
# BASELINE_BIN, the bin directory of a release build of that code, measured in the same rounds on
# a database of its own; otherwise HOT_BASELINE (default: its figure on this machine, measured
# with this script before the rewrite). A build of an older commit C, for BASELINE_BIN:
#   git worktree add /tmp/before C && cmake -S /tmp/before -B /tmp/before/b \
#     -DCMAKE_BUILD_TYPE=Release -DTABLEKIT_BUILD_BENCH=ON -DTABLEKIT_BUILD_TESTS=OFF &&
#   cmake --build /tmp/before/b -j 4     # then BASELINE_BIN=/tmp/before/b/bin
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=${1:-$root/build-bench/bin}
if [ ! -x "$bin/table_bench" ]; then
  cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DTABLEKIT_BUILD_BENCH=ON \
    -DTABLEKIT_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build-bench" -j 4 >/dev/null
  bin=$root/build-bench/bin
fi
bin=$(cd "$bin" && pwd)
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

if [ "${QUICK:-0}" = 1 ]; then
  repeats=1 seconds=2 scale=1
else
  repeats=3 seconds=5 scale=10
fi
gen_threads=2  # one a load CPU
cpus=$(nproc)
[ "$cpus" -ge 6 ] || { say "shared store: needs 6 CPUs, this machine has $cpus"; exit 1; }
server_cpus=${SERVER_CPUS:-$((cpus - 6))-$((cpus - 3))}
load_cpus=${LOAD_CPUS:-$((cpus - 2))-$((cpus - 1))}
hot_baseline=${HOT_BASELINE:-586}
baseline_bin=${BASELINE_BIN:-}
[ -n "$(postgres_bin)" ] || { say "shared store: PostgreSQL is not installed"; exit 1; }
pg_tools=$(postgres_bin)

own_work
chmod 711 "$work"  # the postgres user reaches its cluster below it
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

have_pg=1
start_postgres "$work/pg"
[ "$have_pg" = 1 ] || exit 1

# pin PID: the process, all its threads and its children so far on the server CPUs; children
# forked later (PostgreSQL's backends) inherit it.
pin() {
  local pid
  for pid in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    taskset -a -pc "$server_cpus" "$pid" >/dev/null
  done
}
pin "$pg_pid"
load() { taskset -c "$load_cpus" "$@"; }

# PostgreSQL's CPU seconds so far: the postmaster's own and its reaped children's (fields 14 to
# 17 of its stat), and every live child's own.
pg_cpu_s() {
  local hz
  hz=$(getconf CLK_TCK)
  {
    sed 's/.*) //' "/proc/$pg_pid/stat" | awk '{ print $12 + $13 + $14 + $15 }'
    for child in $(cat /proc/"$pg_pid"/task/*/children); do
      sed 's/.*) //' "/proc/$child/stat" 2>/dev/null | awk '{ print $12 + $13 }'
    done
  } | awk -v hz="$hz" '{ s += $1 } END { printf "%.3f", s / hz }'
}

# Waits, at most ten seconds, until the postmaster has reaped every backend of pgbench's
# database, which it does some time after pgbench ends: only then is their CPU in its stat.
pgbench_reaped() {
  local state
  for _ in $(seq 500); do
    # A backend's title is "postgres: ROLE DATABASE HOST(PORT) STATE"; an ended one, a zombie.
    state=$(for child in $(cat /proc/"$pg_pid"/task/*/children); do
      sed 's/.*) //' "/proc/$child/stat" 2>/dev/null | cut -d' ' -f1
      tr '\0' ' ' 2>/dev/null <"/proc/$child/cmdline" | grep -o 'tablekit pgbench ' || true
    done)
    grep -qx 'Z\|tablekit pgbench ' <<<"$state" || return 0
    sleep 0.02
  done
  say "shared store: pgbench's backends did not end"
  return 1
}

# pgbench_run NAME OPTIONS...: one pgbench run of 10 clients on the load CPUs; appends
# "tps=... pg_us_per_tx=..." to $work/NAME.runs.
pgbench_run() {
  local name=$1 before after out
  shift
  pgbench_reaped
  before=$(pg_cpu_s)
  out=$(load "$pg_tools/pgbench" -h 127.0.0.1 -p "$pg_port" -U tablekit -M prepared -c 10 -j 2 \
    -T "$seconds" "$@" pgbench 2>&1)
  pgbench_reaped
  after=$(pg_cpu_s)
  local tx tps
  tx=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' <<<"$out")
  tps=$(sed -n 's/^tps = \([0-9.]*\) .*/\1/p' <<<"$out")
  [ -n "$tx" ] || { say "pgbench $*: $out"; exit 1; }
  echo "tps=$tps pg_us_per_tx=$(divide "$(awk -v a="$before" -v b="$after" 'BEGIN { print 1e6 * (b - a) }')" "$tx" %.1f)" \
    >>"$work/$name.runs"
}

# bench_run NAME PORTS PIDS TABLE_BENCH_OPTIONS...: one table_bench run on the load CPUs against
# the front ends; appends its line, with the CPU per operation of the front ends (ts_us_per_op)
# and of PostgreSQL (pg_us_per_op), to $work/NAME.runs.
bench_run() {
  local name=$1 ports=$2 pids=$3 line
  shift 3
  line=$(load timeout 120 "$bin/table_bench" -p "$ports" -P "$pids" -B "$pg_pid" -T "$gen_threads" "$@")
  echo "$line ts_us_per_op=$(divide "$(field server_cpu_s "$line")e6" "$(field ops "$line")" %.1f)" \
    "pg_us_per_op=$(divide "$(field store_cpu_s "$line")e6" "$(field ops "$line")" %.1f)" >>"$work/$name.runs"
}

# fig NAME KEY: the median of a figure over the rounds, whole unless it is under 100; with more
# than one round, and the lowest and highest beside it.
values() { while read -r line; do field "$2" "$line"; done <"$work/$1.runs"; }
shown() { awk -v v="$1" 'BEGIN { printf (v < 100 ? "%.1f" : "%.0f"), v }'; }
fig() { shown "$(values "$1" "$2" | median)"; }
range() {
  [ "$repeats" -gt 1 ] || return 0
  echo -n " ($(shown "$(values "$1" "$2" | sort -g | head -n 1)")–$(shown "$(values "$1" "$2" | sort -g | tail -n 1)"))"
}

# --- the anchors ---------------------------------------------------------------------------------
say "shared store: PostgreSQL on CPUs $server_cpus, the load on $load_cpus, $repeats x $seconds s a figure"
psql -q -h 127.0.0.1 -p "$pg_port" -U tablekit -d postgres -c 'CREATE DATABASE pgbench'
"$pg_tools/pgbench" -q -i -s "$scale" -h 127.0.0.1 -p "$pg_port" -U tablekit pgbench >/dev/null 2>&1

# --- four front ends on one database ---------------------------------------------------------------
fe_ports=() fe_pids=()
for _ in 1 2 3 4; do
  start_table_server "$bin" -d "$pg_uri" || exit 1
  pin "$server_pid"
  fe_ports+=("$server_port") fe_pids+=("$server_pid")
done
first() { echo "${fe_ports[0]}"; }
fronts() {  # N: "PORTS PIDS" of the first N front ends
  echo "$(IFS=,; echo "${fe_ports[*]:0:$1}") $(IFS=,; echo "${fe_pids[*]:0:$1}")"
}
load timeout 120 "$bin/table_bench" -p "$(first)" -m fill -k 1000 -c 50 -s 16 >/dev/null
for table in fifo_same fifo_other; do
  load timeout 120 "$bin/table_bench" -p "$(first)" -t "$table" -m fill -k 1000 -c 50 -s 16 >/dev/null
done

# The code before the rewrite, for the hot cell's anchor; never on the same database, whose
# schema it does not read.
if [ -n "$baseline_bin" ]; then
  psql -q -h 127.0.0.1 -p "$pg_port" -U tablekit -d postgres -c 'CREATE DATABASE tablekit_before'
  start_table_server "$baseline_bin" -d "${pg_uri%/*}/tablekit_before" || exit 1
  pin "$server_pid"
  before_port=$server_port before_pid=$server_pid
  load timeout 120 "$bin/table_bench" -p "$before_port" -m fill -k 1000 -c 50 -s 16 >/dev/null
fi

# fifo_round NAME GET_TABLE: a transaction client on table fifo_same beside 40 GET connections on
# GET_TABLE, started once the GETs run.
fifo_round() {
  local get_pid
  load timeout 120 "$bin/table_bench" -p "$(first)" -t "$2" -m fetch -k 1000 -c 40 -s 16 \
    -d "$((seconds + 2))" >/dev/null &
  get_pid=$!
  started+=("$get_pid")
  sleep 1  # the 40 connections log in and reach their steady rate
  bench_run "$1" "$(first)" "${fe_pids[0]}" -t fifo_same -m bump -k 1 -c 1 -s 16 -d "$seconds"
  wait "$get_pid"
}

# Every figure once a round, in the same order, so that the machine's load falls on all alike.
load_before=$(cut -d' ' -f1 /proc/loadavg)
for _ in $(seq "$repeats"); do
  pgbench_run pgbench_S -S
  pgbench_run pgbench_N -N
  bench_run get "$(first)" "${fe_pids[0]}" -m fetch -k 1000 -c 50 -s 16 -d "$seconds"
  bench_run set "$(first)" "${fe_pids[0]}" -m store -k 1000 -c 50 -s 16 -d "$seconds"
  bench_run hot "$(first)" "${fe_pids[0]}" -m bump -k 1 -c 50 -s 16 -d "$seconds"
  if [ -n "$baseline_bin" ]; then
    bench_run hot_before "$before_port" "$before_pid" -m bump -k 1 -c 50 -s 16 -d "$seconds"
  fi
  for n in 1 2 4; do
    # shellcheck disable=SC2046
    bench_run "fe$n" $(fronts "$n") -m fetch -k 1000 -c "$((50 * n))" -s 16 -d "$seconds"
  done
  fifo_round fifo_same fifo_same
  fifo_round fifo_other fifo_other
done
load_after=$(cut -d' ' -f1 /proc/loadavg)

# --- the section -----------------------------------------------------------------------------------
times() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a * b }'; }
# row FIGURE NAME KEY ANCHOR OP GOAL_FACTOR UNIT: one figure beside its anchor, with the goal
# GOAL_FACTOR × ANCHOR (or the number GOAL when ANCHOR is "-") and its verdict.
row() {
  local text=$1 value goal shown
  value=$(fig "$2" "$3")
  if [ "$4" = - ]; then
    goal=$6 shown=
  else
    goal=$(times "$4" "$6") shown="$4"
  fi
  local op=${5/<=/≤}
  echo "| $text | $value$(range "$2" "$3") | $shown | ${op/>=/≥} $goal | $(verdict "$value" "$5" "$goal" "$7") |"
}
echo "### Against PostgreSQL's own speed"
echo
echo "One private PostgreSQL $("$pg_tools/postgres" --version | awk '{ print $3 }') cluster (fsync and synchronous_commit on); PostgreSQL and the"
echo "table_server front ends (default pool, -P 10) on CPUs $server_cpus, pgbench and table_bench ($gen_threads threads)"
echo "on CPUs $load_cpus. pgbench: prepared statements (-M prepared), 10 clients, scale $scale. table_bench:"
echo "50 connections a front end, 16-byte values, 1,000 keys. Each figure is the median of $repeats round(s)"
echo "of $seconds s (lowest and highest in brackets), every figure once a round; load average $load_before"
echo "before, $load_after after. PostgreSQL's CPU is the sum over the postmaster and its children, from"
echo "/proc/PID/stat. An op is one cell operation of table_bench: GET, TOP and POP; PUSH and SET; or a"
echo "whole transaction (BEGIN GET TOP POP PUSH SET COMMIT). The hot cell's anchor is its figure on the"
if [ -n "$baseline_bin" ]; then
  echo "code before the store's rewrite, measured in the same rounds ($baseline_bin)."
else
  echo "code before the store's rewrite, measured with this script on this machine (HOT_BASELINE)."
fi
echo
[ -z "$baseline_bin" ] || hot_baseline=$(fig hot_before ops_per_s)
echo "| figure | measured | anchor | goal | verdict |"
echo "|---|---:|---:|---|---|"
echo "| pgbench -S: tps | $(fig pgbench_S tps)$(range pgbench_S tps) | | | |"
echo "| pgbench -S: PostgreSQL CPU µs per transaction | $(fig pgbench_S pg_us_per_tx)$(range pgbench_S pg_us_per_tx) | | | |"
echo "| pgbench -N: tps | $(fig pgbench_N tps)$(range pgbench_N tps) | | | |"
echo "| pgbench -N: PostgreSQL CPU µs per transaction | $(fig pgbench_N pg_us_per_tx)$(range pgbench_N pg_us_per_tx) | | | |"
row "plain GET: PostgreSQL CPU µs per op (anchor: pgbench -S)" get pg_us_per_op "$(fig pgbench_S pg_us_per_tx)" "<=" 1.5 " µs"
row "plain GET: table_server CPU µs per op" get ts_us_per_op - "<=" 40 " µs"
row "plain GET: ops/s (anchor: pgbench -S tps)" get ops_per_s "$(fig pgbench_S tps)" ">=" 0.4 "/s"
row "plain SET: PostgreSQL CPU µs per op (anchor: pgbench -N)" set pg_us_per_op "$(fig pgbench_N pg_us_per_tx)" "<=" 0.7 " µs"
echo "| plain SET: ops/s | $(fig set ops_per_s)$(range set ops_per_s) | | | |"
echo "| plain SET: table_server CPU µs per op | $(fig set ts_us_per_op)$(range set ts_us_per_op) | | | |"
row "one hot cell, 50 connections in transactions: commits/s" hot ops_per_s "$hot_baseline" ">=" 1.5 "/s"
echo "| 1 front end, 50 GET connections: total ops/s | $(fig fe1 ops_per_s)$(range fe1 ops_per_s) | | | |"
row "2 front ends, 100 GET connections: total ops/s (anchor: 1 front end)" fe2 ops_per_s "$(fig fe1 ops_per_s)" ">=" 1 "/s"
row "4 front ends, 200 GET connections: total ops/s (anchor: 2 front ends)" fe4 ops_per_s "$(fig fe2 ops_per_s)" ">=" 1 "/s"
echo "| 1 / 2 / 4 front ends, GET: PostgreSQL CPU µs per op | $(fig fe1 pg_us_per_op) / $(fig fe2 pg_us_per_op) / $(fig fe4 pg_us_per_op) | | | |"
echo "| 1 / 2 / 4 front ends, GET: front ends' CPU µs per op | $(fig fe1 ts_us_per_op) / $(fig fe2 ts_us_per_op) / $(fig fe4 ts_us_per_op) | | | |"
row "FIFO: commits/s of a transaction client beside 40 GET connections on its table (anchor: on another table)" \
  fifo_same ops_per_s "$(fig fifo_other ops_per_s)" ">=" 0.9 "/s"
echo "| FIFO: the same client beside 40 GET connections on another table: commits/s | $(fig fifo_other ops_per_s)$(range fifo_other ops_per_s) | | | |"
echo "| FIFO: the client's p99 µs per transaction, GETs on its table / on another | $(fig fifo_same op_p99_us) / $(fig fifo_other op_p99_us) | | | |"

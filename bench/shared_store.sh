#!/usr/bin/env bash
# The shared store against PostgreSQL's own speed, in one batch on one private cluster (made with
# initdb in a temporary directory, fsync and synchronous_commit on, removed at the end):
# PostgreSQL and every table_server share SERVER_CPUS, the load (pgbench, table_bench) runs on
# LOAD_CPUS. The anchors are pgbench -S and -N with prepared statements and 10 clients; our
# figures come from table_bench with 50 connections a front end. PostgreSQL's CPU is the sum over
# the postmaster, its live children and the children it has reaped, from /proc/PID/stat.
# Prints one Markdown section, each figure beside its goal, ready to paste into RESULTS.md, and
# the counts that explain them: CPU per op split user/kernel, context switches per op, the same
# GET on a front end without a store, how busy other work kept the server CPUs, and, when perf
# works, where a front end's CPU goes under GET load.
#
# Usage: bench/shared_store.sh [BIN_DIR]      (BIN_DIR defaults to build-bench/bin, built when
#                                              missing; about five minutes, eight with
#                                              BASELINE_BIN)
#        QUICK=1 bench/shared_store.sh ...    (one round of 2 s a figure)
# Environment: SERVER_CPUS (default: the last 6 CPUs but 2, four of them), LOAD_CPUS (the last
# 2). BASELINE_BIN, the bin directory of a release build of older code, measures that code too,
# in the same rounds right after each figure, on four front ends and a database of its own; its
# hot cell is then the hot cell's anchor. Without it, the anchor is HOT_BASELINE (default: the
# figure of the code before the store's rewrite on this machine, measured with this script).
# A build of an older commit C, for BASELINE_BIN:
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

# PostgreSQL's user and system clock ticks so far, "USER SYSTEM": the postmaster's own and its
# reaped children's (fields 14 to 17 of its stat), and every live child's own. A child that ends
# between the listing and its reading (an autovacuum worker) counts once it is reaped.
pg_ticks() {
  {
    sed 's/.*) //' "/proc/$pg_pid/stat" | awk '{ print $12 + $14, $13 + $15 }'
    for child in $(cat /proc/"$pg_pid"/task/*/children); do
      sed 's/.*) //' "/proc/$child/stat" 2>/dev/null | awk '{ print $12, $13 }' || true
    done
  } | awk '{ u += $1; s += $2 } END { print u, s }'
}

# ticks PIDS: the user and system clock ticks so far of the processes (comma-separated, every
# thread that ever ran), summed: "USER SYSTEM".
ticks() {
  local pid
  for pid in ${1//,/ }; do sed 's/.*) //' "/proc/$pid/stat" | cut -d' ' -f12,13; done |
    awk '{ u += $1; s += $2 } END { print u, s }'
}

# kernel_share BEFORE AFTER: the system ticks' share, in per cent, of the ticks between two
# readings of ticks or pg_ticks.
kernel_share() {
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); u = y[1] - x[1]; s = y[2] - x[2]
    printf "%.0f", (u + s > 0 ? 100 * s / (u + s) : 0) }'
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

# pgbench_run NAME CLIENTS OPTIONS...: one pgbench run on the load CPUs; appends "tps=...
# pg_us_per_tx=... pg_kernel_pct=... latency_us=..." to $work/NAME.runs.
pgbench_run() {
  local name=$1 clients=$2 before after out
  shift 2
  pgbench_reaped
  before=$(pg_ticks)
  out=$(load "$pg_tools/pgbench" -h 127.0.0.1 -p "$pg_port" -U tablekit -M prepared \
    -c "$clients" -j "$((clients < 2 ? 1 : 2))" -T "$seconds" "$@" pgbench 2>&1) ||
    { say "pgbench -c $clients $* failed: $out"; exit 1; }
  pgbench_reaped
  after=$(pg_ticks)
  local tx tps latency used
  tx=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' <<<"$out")
  tps=$(sed -n 's/^tps = \([0-9.]*\) .*/\1/p' <<<"$out")
  latency=$(sed -n 's/^latency average = \([0-9.]*\) ms.*/\1/p' <<<"$out")
  [ -n "$tx" ] || { say "pgbench $*: $out"; exit 1; }
  used=$(awk -v a="$before" -v b="$after" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { split(a, x, " "); split(b, y, " "); print 1e6 * (y[1] + y[2] - x[1] - x[2]) / hz }')
  echo "tps=$tps pg_us_per_tx=$(divide "$used" "$tx" %.1f) pg_kernel_pct=$(kernel_share "$before" "$after")" \
    "latency_us=$(awk -v l="$latency" 'BEGIN { printf "%.0f", l * 1000 }')" \
    >>"$work/$name.runs"
}

# bench_run NAME PORTS PIDS TABLE_BENCH_OPTIONS...: one table_bench run on the load CPUs against
# the front ends; appends its line, with the CPU per operation of the front ends (ts_us_per_op)
# and of PostgreSQL (pg_us_per_op), the front ends' context switches per operation
# (ts_cs_per_op), and the kernel's share of each side's CPU (ts_kernel_pct, pg_kernel_pct: read
# around the whole run, logins included), to $work/NAME.runs.
bench_run() {
  local name=$1 ports=$2 pids=$3 line ts_before pg_before ops
  shift 3
  ts_before=$(ticks "$pids") pg_before=$(pg_ticks)
  line=$(load timeout 120 "$bin/table_bench" -p "$ports" -P "$pids" -B "$pg_pid" -T "$gen_threads" "$@")
  ops=$(field ops "$line")
  echo "$line ts_us_per_op=$(divide "$(field server_cpu_s "$line")e6" "$ops" %.1f)" \
    "pg_us_per_op=$(divide "$(field store_cpu_s "$line")e6" "$ops" %.1f)" \
    "ts_cs_per_op=$(divide "$(awk -v c="$(field context_switches_per_request "$line")" \
      -v r="$(field requests "$line")" 'BEGIN { print c * r }')" "$ops" %.2f)" \
    "ts_kernel_pct=$(kernel_share "$ts_before" "$(ticks "$pids")")" \
    "pg_kernel_pct=$(kernel_share "$pg_before" "$(pg_ticks)")" >>"$work/$name.runs"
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

# --- four front ends on one database, for each build -----------------------------------------------
# start_front_ends SIDE BIN_DIR URI: four front ends of the build in BIN_DIR on the database URI,
# pinned, their ports and pids in SIDE_ports and SIDE_pids; fills the tables that the load reads.
start_front_ends() {
  # shellcheck disable=SC2178 # names of the side's arrays
  local -n ports=$1_ports pids=$1_pids
  local table
  ports=() pids=()
  for _ in 1 2 3 4; do
    start_table_server "$2" -d "$3" || exit 1
    pin "$server_pid"
    ports+=("$server_port") pids+=("$server_pid")
  done
  load timeout 120 "$bin/table_bench" -p "${ports[0]}" -m fill -k 1000 -c 50 -s 16 >/dev/null
  for table in fifo_same fifo_other; do
    load timeout 120 "$bin/table_bench" -p "${ports[0]}" -t "$table" -m fill -k 1000 -c 50 -s 16 >/dev/null
  done
}
start_front_ends now "$bin" "$pg_uri"
sides=(now)
# The code before the rewrite, measured beside it: never on the same database, whose schema it
# does not read.
if [ -n "$baseline_bin" ]; then
  psql -q -h 127.0.0.1 -p "$pg_port" -U tablekit -d postgres -c 'CREATE DATABASE tablekit_before'
  start_front_ends before "$baseline_bin" "${pg_uri%/*}/tablekit_before"
  sides+=(before)
fi
# The same build without a store, for what a GET costs table_server when it holds the cells.
start_table_server "$bin" || exit 1
pin "$server_pid"
memory_port=$server_port memory_pid=$server_pid
load timeout 120 "$bin/table_bench" -p "$memory_port" -m fill -k 1000 -c 50 -s 16 >/dev/null
# The suffix of a side's figures: "get" is the code measured, "get_before" the code before.
suffix() { [ "$1" = now ] || echo "_$1"; }
# fronts SIDE N: "PORTS PIDS" of the side's first N front ends.
fronts() {
  # shellcheck disable=SC2178 # names of the side's arrays
  local -n ports=$1_ports pids=$1_pids
  echo "$(IFS=,; echo "${ports[*]:0:$2}") $(IFS=,; echo "${pids[*]:0:$2}")"
}

# fifo_round SIDE NAME GET_TABLE: a transaction client on table fifo_same beside 40 GET
# connections on GET_TABLE, started once the GETs run, on the side's first front end.
fifo_round() {
  local get_pid
  # shellcheck disable=SC2046
  set -- "$2" "$3" $(fronts "$1" 1)
  load timeout 120 "$bin/table_bench" -p "$3" -t "$2" -m fetch -k 1000 -c 40 -s 16 \
    -d "$((seconds + 2))" >/dev/null &
  get_pid=$!
  started+=("$get_pid")
  sleep 1  # the 40 connections log in and reach their steady rate
  bench_run "$1" "$3" "$4" -t fifo_same -m bump -k 1 -c 1 -s 16 -d "$seconds"
  wait "$get_pid"
}

# profile SIDE NAME TABLE_BENCH_OPTIONS...: perf's samples of the side's first front end, with
# their call chains, for $seconds s while table_bench runs against it, outside the rounds; writes
# to $work/NAME.profile one line
# "CLASS=PER_CENT ..." of the share of its CPU samples in each class below, and the count.
# A thread that ever samples in poll or in libpq is a store thread (a pool thread of code with a
# thread per PostgreSQL connection, the store's loop of code without); the others are the
# workers (and the idle acceptor, log and watchdog threads).
profile() {
  # shellcheck disable=SC2178 # names of the side's arrays
  local -n ports=$1_ports pids=$1_pids
  local name=$2 get_pid
  shift 2
  load timeout 120 "$bin/table_bench" -p "${ports[0]}" "$@" -d "$((seconds + 2))" >/dev/null &
  get_pid=$!
  started+=("$get_pid")
  sleep 1  # the connections log in and reach their steady rate
  load perf record -q -g -F 997 -p "${pids[0]}" -o "$work/$name.perf" -- sleep "$seconds" \
    >/dev/null 2>&1 || true
  wait "$get_pid"
  perf script -i "$work/$name.perf" -F tid,ip,sym,dso 2>/dev/null | awk '
    function class(chain) {
      if (chain ~ /futex/) return "futex"
      if (chain ~ /eventfd_(write|read)/) return "eventfd"
      if (chain ~ /sys_p?poll /) return "poll"
      if (chain ~ /epoll_(p?wait)/) return "epoll_wait"
      if (chain ~ /sock_(sendmsg|recvmsg|read_iter|write_iter)|tcp_(sendmsg|recvmsg)/) return "socket"
      if (chain ~ /kernel\.kallsyms/) return "kernel_other"
      return "user"
    }
    function done() {
      if (tid != "") {
        c = class(chain); k[n] = c; t[n] = tid; n++
        if (c == "poll" || chain ~ /libpq/) pool[tid] = 1
      }
      tid = ""; chain = ""
    }
    # A sample is its thread id, padded with spaces, then a frame a line, each after a tab.
    /^\t/ { chain = chain " " $0; next }
    NF == 0 { done(); next }
    { done(); tid = $1 }
    END {
      done()
      for (i = 0; i < n; i++) {
        c = k[i]
        if (c == "socket" || c == "user" || c == "kernel_other") c = (t[i] in pool ? "pool_" : "worker_") c
        share[c]++
      }
      split("futex eventfd poll epoll_wait pool_socket worker_socket pool_kernel_other worker_kernel_other pool_user worker_user", order, " ")
      for (j = 1; j in order; j++) printf "%s=%.1f ", order[j], (n ? 100 * share[order[j]] / n : 0)
      printf "samples=%d\n", n
    }' >"$work/$name.profile" || echo "samples=0" >"$work/$name.profile"
}

# The CPUs of a list such as 9-12 or 1,3-4, one a line.
cpu_list() {
  awk -F, '{ for (i = 1; i <= NF; i++) { n = split($i, r, "-"); for (c = r[1]; c <= r[n]; c++) print c } }' <<<"$1"
}
# server_cpu_ticks: the server CPUs' busy and total clock ticks so far, "BUSY TOTAL", from
# /proc/stat (busy: user, nice, system, irq, softirq, steal).
server_cpu_ticks() {
  awk -v list="$(cpu_list "$server_cpus" | tr '\n' ' ')" '
    BEGIN { n = split(list, l, " "); for (i = 1; i <= n; i++) want["cpu" l[i]] = 1 }
    $1 in want { busy += $2 + $3 + $4 + $7 + $8 + $9; total += $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }
    END { print busy, total }' /proc/stat
}
# our_ticks: the clock ticks so far of everything this script runs on the server CPUs.
our_ticks() {
  local -a all=("${now_pids[@]}" "$memory_pid")
  [ -z "$baseline_bin" ] || all+=("${before_pids[@]}")
  { ticks "$(IFS=,; echo "${all[*]}")"; pg_ticks; } | awk '{ s += $1 + $2 } END { print s }'
}

# Every figure once a round, in the same order, each build right after the other, so that the
# machine's load falls on all alike.
load_before=$(cut -d' ' -f1 /proc/loadavg)
cpu_ticks_before=$(server_cpu_ticks) our_ticks_before=$(our_ticks)
for _ in $(seq "$repeats"); do
  pgbench_run pgbench_S 10 -S
  pgbench_run pgbench_N 10 -N
  pgbench_run pgbench_N1 1 -N
  for side in "${sides[@]}"; do
    # shellcheck disable=SC2046
    bench_run "get$(suffix "$side")" $(fronts "$side" 1) -m fetch -k 1000 -c 50 -s 16 -d "$seconds"
  done
  bench_run get_memory "$memory_port" "$memory_pid" -m fetch -k 1000 -c 50 -s 16 -d "$seconds"
  for side in "${sides[@]}"; do
    # shellcheck disable=SC2046
    bench_run "set$(suffix "$side")" $(fronts "$side" 1) -m store -k 1000 -c 50 -s 16 -d "$seconds"
  done
  for side in "${sides[@]}"; do
    # shellcheck disable=SC2046
    bench_run "hot$(suffix "$side")" $(fronts "$side" 1) -m bump -k 1 -c 50 -s 16 -d "$seconds"
  done
  for n in 1 2 4; do
    for side in "${sides[@]}"; do
      # shellcheck disable=SC2046
      bench_run "fe$n$(suffix "$side")" $(fronts "$side" "$n") -m fetch -k 1000 -c "$((50 * n))" -s 16 \
        -d "$seconds"
    done
  done
  for side in "${sides[@]}"; do
    fifo_round "$side" "fifo_same$(suffix "$side")" fifo_same
    fifo_round "$side" "fifo_other$(suffix "$side")" fifo_other
  done
done
cpu_ticks_after=$(server_cpu_ticks) our_ticks_after=$(our_ticks)
# The server CPUs' busy share over the rounds, in per cent of their time: all of it, and the part
# that was not ours (other users of the machine; the load generator runs elsewhere).
server_busy_pct=$(awk -v a="$cpu_ticks_before" -v b="$cpu_ticks_after" \
  'BEGIN { split(a, x, " "); split(b, y, " "); printf "%.0f", 100 * (y[1] - x[1]) / (y[2] - x[2]) }')
others_pct=$(awk -v a="$cpu_ticks_before" -v b="$cpu_ticks_after" -v o="$our_ticks_before" \
  -v p="$our_ticks_after" 'BEGIN { split(a, x, " "); split(b, y, " ")
    v = 100 * (y[1] - x[1] - (p - o)) / (y[2] - x[2]); printf "%.0f", (v > 0 ? v : 0) }')
have_perf=0
if command -v perf >/dev/null; then
  for side in "${sides[@]}"; do
    profile "$side" "get_profile$(suffix "$side")" -m fetch -k 1000 -c 50 -s 16
  done
  [ "$(field samples "$(cat "$work/get_profile.profile")")" -gt 0 ] && have_perf=1
fi
load_after=$(cut -d' ' -f1 /proc/loadavg)

# --- the section -----------------------------------------------------------------------------------
times() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a * b }'; }
# before NAME KEY: the cell of the code before the rewrite, when it was measured.
before() { [ -z "$baseline_bin" ] || echo " $(fig "${1}_before" "$2")$(range "${1}_before" "$2") |"; }
# row FIGURE NAME KEY ANCHOR OP GOAL_FACTOR UNIT: one figure beside its anchor (and the code
# before the rewrite), with the goal GOAL_FACTOR × ANCHOR (or the number GOAL when ANCHOR is "-")
# and its verdict.
row() {
  local text=$1 value goal shown
  value=$(fig "$2" "$3")
  if [ "$4" = - ]; then
    goal=$6 shown=
  else
    goal=$(times "$4" "$6") shown="$4"
  fi
  local op=${5/<=/≤}
  echo "| $text | $value$(range "$2" "$3") |$(before "$2" "$3") $shown | ${op/>=/≥} $goal | $(verdict "$value" "$5" "$goal" "$7") |"
}
# plain FIGURE NAME KEY: a figure without a goal.
plain() { echo "| $1 | $(fig "$2" "$3")$(range "$2" "$3") |$(before "$2" "$3") | | |"; }
server_cpu_count=$(awk -F, '{ for (i = 1; i <= NF; i++) { n = split($i, r, "-"); c += (n == 2 ? r[2] - r[1] + 1 : 1) } print c }' \
  <<<"$server_cpus")
# allowed NAME: the ops/s that the server CPUs allow at the figure's CPU per op, both sides'.
allowed() {
  awk -v c="$server_cpu_count" -v t="$(fig "$1" ts_us_per_op)" -v p="$(fig "$1" pg_us_per_op)" \
    'BEGIN { printf "%.0f", (t + p > 0 ? c * 1e6 / (t + p) : 0) }'
}
echo "### Against PostgreSQL's own speed"
echo
echo "One private PostgreSQL $("$pg_tools/postgres" --version | awk '{ print $3 }') cluster (fsync and synchronous_commit on); PostgreSQL and the"
echo "table_server front ends (default pool, -P 10) on CPUs $server_cpus, pgbench and table_bench ($gen_threads threads)"
echo "on CPUs $load_cpus. pgbench: prepared statements (-M prepared), 10 clients, scale $scale. table_bench:"
echo "50 connections a front end, 16-byte values, 1,000 keys. Each figure is the median of $repeats round(s)"
echo "of $seconds s (lowest and highest in brackets), every figure once a round; load average $load_before"
echo "before, $load_after after, on $cpus CPUs; over the rounds the server CPUs were $server_busy_pct% busy, $others_pct%"
echo "with other work than ours (from /proc/stat). PostgreSQL's CPU is the sum over the postmaster and its"
echo "children, from /proc/PID/stat. An op is one cell operation of table_bench: GET, TOP and POP; PUSH"
echo "and SET; or a whole transaction (BEGIN GET TOP POP PUSH SET COMMIT)."
if [ -n "$baseline_bin" ]; then
  echo "The code before the store's rewrite ($baseline_bin) ran in the same rounds, right after"
  echo "the code measured, on four front ends of its own and a database of its own; it is the hot"
  echo "cell's anchor."
  hot_baseline=$(fig hot_before ops_per_s)
  head_before=" before the rewrite |" rule_before="---:|"
else
  echo "The hot cell's anchor is its figure on the code before the store's rewrite, measured with"
  echo "this script on this machine (HOT_BASELINE)."
  head_before='' rule_before=''
fi
echo
echo "| figure | measured |$head_before anchor | goal | verdict |"
echo "|---|---:|$rule_before---:|---|---|"
echo "| pgbench -S: tps | $(fig pgbench_S tps)$(range pgbench_S tps) |${head_before:+ |} | | |"
echo "| pgbench -S: PostgreSQL CPU µs per transaction | $(fig pgbench_S pg_us_per_tx)$(range pgbench_S pg_us_per_tx) |${head_before:+ |} | | |"
echo "| pgbench -N: tps | $(fig pgbench_N tps)$(range pgbench_N tps) |${head_before:+ |} | | |"
echo "| pgbench -N: PostgreSQL CPU µs per transaction | $(fig pgbench_N pg_us_per_tx)$(range pgbench_N pg_us_per_tx) |${head_before:+ |} | | |"
row "plain GET: PostgreSQL CPU µs per op (anchor: pgbench -S)" get pg_us_per_op "$(fig pgbench_S pg_us_per_tx)" "<=" 1.5 " µs"
row "plain GET: table_server CPU µs per op" get ts_us_per_op - "<=" 40 " µs"
row "plain GET: ops/s (anchor: pgbench -S tps)" get ops_per_s "$(fig pgbench_S tps)" ">=" 0.4 "/s"
row "plain SET: PostgreSQL CPU µs per op (anchor: pgbench -N)" set pg_us_per_op "$(fig pgbench_N pg_us_per_tx)" "<=" 0.7 " µs"
plain "plain SET: ops/s" set ops_per_s
plain "plain SET: table_server CPU µs per op" set ts_us_per_op
row "one hot cell, 50 connections in transactions: commits/s" hot ops_per_s "$hot_baseline" ">=" 1.5 "/s"
plain "1 front end, 50 GET connections: total ops/s" fe1 ops_per_s
row "2 front ends, 100 GET connections: total ops/s (anchor: 1 front end)" fe2 ops_per_s "$(fig fe1 ops_per_s)" ">=" 1 "/s"
row "4 front ends, 200 GET connections: total ops/s (anchor: 2 front ends)" fe4 ops_per_s "$(fig fe2 ops_per_s)" ">=" 1 "/s"
row "FIFO: commits/s of a transaction client beside 40 GET connections on its table (anchor: on another table)" \
  fifo_same ops_per_s "$(fig fifo_other ops_per_s)" ">=" 0.9 "/s"
plain "FIFO: the same client beside 40 GET connections on another table: commits/s" fifo_other ops_per_s
plain "FIFO: the client's p99 µs per transaction, GETs on its table" fifo_same op_p99_us
plain "FIFO: the client's p99 µs per transaction, GETs on another table" fifo_other op_p99_us

echo
echo "The counts behind the figures, per op (medians of the rounds; the kernel's shares are read"
echo "around each whole run). The last column is the ops/s that the $server_cpu_count server CPUs would allow"
echo "if table_server's and PostgreSQL's CPU per op were all that bound the rate."
echo
echo "| load | code | ops/s | table_server CPU µs | in the kernel | table_server context switches | PostgreSQL CPU µs | in the kernel | ops/s the CPUs allow |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
echo "| pgbench -S | | $(fig pgbench_S tps) | | | | $(fig pgbench_S pg_us_per_tx) | $(fig pgbench_S pg_kernel_pct)% | |"
echo "| pgbench -N | | $(fig pgbench_N tps) | | | | $(fig pgbench_N pg_us_per_tx) | $(fig pgbench_N pg_kernel_pct)% | |"
echo "| pgbench -N, 1 client | | $(fig pgbench_N1 tps) | | | | $(fig pgbench_N1 pg_us_per_tx) | $(fig pgbench_N1 pg_kernel_pct)% | |"
for load_name in "get:plain GET" "set:plain SET" "hot:one hot cell" "fe1:1 front end, GET" \
  "fe2:2 front ends, GET" "fe4:4 front ends, GET"; do
  for side in "${sides[@]}"; do
    name=${load_name%%:*}$(suffix "$side")
    echo "| ${load_name#*:} | $side | $(fig "$name" ops_per_s) | $(fig "$name" ts_us_per_op) |" \
      "$(fig "$name" ts_kernel_pct)% | $(fig "$name" ts_cs_per_op) | $(fig "$name" pg_us_per_op) |" \
      "$(fig "$name" pg_kernel_pct)% | $(allowed "$name") |"
  done
done
echo "| plain GET, no store (memory) | now | $(fig get_memory ops_per_s) | $(fig get_memory ts_us_per_op) |" \
  "$(fig get_memory ts_kernel_pct)% | $(fig get_memory ts_cs_per_op) | | | |"
if [ "$have_perf" = 1 ]; then
  echo
  echo "Where the first front end's CPU goes under 50 GET connections: perf's samples at 997 Hz with"
  echo "their call chains, over $seconds s after the rounds, by the first of these that the chain holds:"
  echo "futex (a worker hands a call to a store thread that waits on a condition variable: a pool"
  echo "thread of a thread per PostgreSQL connection), eventfd (a worker and a store thread wake each"
  echo "other), poll (a pool thread waits on PostgreSQL's socket), epoll_wait (the workers' loops, and"
  echo "the store's loop where one drives the pool), a socket's send or receive (the store threads'"
  echo "are PostgreSQL's, the workers' are the clients'), the rest of the kernel, user space. \"pool\""
  echo "below is the store's threads."
  echo "Shares of the samples, in per cent:"
  echo
  echo "| code | samples | futex | eventfd | hand-off in all | poll | epoll_wait | sockets: pool / workers | other kernel: pool / workers | user: pool / workers |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for side in "${sides[@]}"; do
    p=$(cat "$work/get_profile$(suffix "$side").profile")
    echo "| $side | $(field samples "$p") | $(field futex "$p") | $(field eventfd "$p") |" \
      "$(awk -v a="$(field futex "$p")" -v b="$(field eventfd "$p")" 'BEGIN { printf "%.1f", a + b }') |" \
      "$(field poll "$p") | $(field epoll_wait "$p") | $(field pool_socket "$p") / $(field worker_socket "$p") |" \
      "$(field pool_kernel_other "$p") / $(field worker_kernel_other "$p") | $(field pool_user "$p") / $(field worker_user "$p") |"
  done
fi

# calc EXPRESSION [VARIABLE=VALUE...]: awk's arithmetic, printed whole unless under 100.
calc() {
  local expression=$1 assignment options=()
  shift
  for assignment; do options+=(-v "$assignment"); done
  awk "${options[@]}" "BEGIN { v = $expression; printf (v < 100 && v > -100 ? \"%.1f\" : \"%.0f\"), v }"
}
echo
echo "Computed from the counts above:"
echo
ts=$(fig get ts_us_per_op) mem=$(fig get_memory ts_us_per_op) pg=$(fig get pg_us_per_op)
echo "- Plain GET, table_server: the same op (GET, TOP, POP) on a front end without a store costs"
echo "  $mem µs of CPU and $(fig get_memory ts_cs_per_op) context switches; with the shared store $ts µs and"
echo -n "  $(fig get ts_cs_per_op). The store's part is $(calc "t - m" t="$ts" m="$mem") µs per GET; "
if awk -v m="$mem" 'BEGIN { exit !(m >= 40) }'; then
  echo "without a store the op is already over the 40 µs goal."
else
  echo "the 40 µs goal leaves it $(calc "40 - m" m="$mem") µs."
fi
goal_ops=$(calc "0.4 * s" s="$(fig pgbench_S tps)")
echo "- Plain GET, ops/s: $(fig get ops_per_s), $(calc "100 * o / a" o="$(fig get ops_per_s)" a="$(allowed get)")% of the"
echo "  $(allowed get)/s that $server_cpu_count CPUs allow at $ts + $pg µs of CPU per op. The goal, $goal_ops/s, needs"
echo "  at most $(calc "c * 1e6 / g" c="$server_cpu_count" g="$goal_ops") µs of CPU per op on both sides together."
echo "- Plain GET, PostgreSQL: $pg µs per op, $(calc "p / s" p="$pg" s="$(fig pgbench_S pg_us_per_tx)")× \`pgbench -S\`'s"
echo "  $(fig pgbench_S pg_us_per_tx) µs; $(calc "p * (100 - k) / 100" p="$pg" k="$(fig get pg_kernel_pct)") µs of it in user space"
echo "  against $(calc "p * (100 - k) / 100" p="$(fig pgbench_S pg_us_per_tx)" k="$(fig pgbench_S pg_kernel_pct)") µs."
hot=$(fig hot ops_per_s)
echo "- One hot cell: $hot commits/s, so the cell is held $(calc "1e6 / h" h="$hot") µs per commit, while $server_cpu_count CPUs"
echo "  would allow $(allowed hot)/s at its CPU per commit. \`pgbench -N\` with one client takes"
echo "  $(fig pgbench_N1 latency_us) µs per write transaction, a WAL flush included."
echo "- Front ends: CPU per GET (table_server + PostgreSQL) $(for n in 1 2 4; do
  echo -n "$(fig "fe$n" ts_us_per_op) + $(fig "fe$n" pg_us_per_op) µs with $n, "; done)so the CPUs"
echo "  allow $(allowed fe1), $(allowed fe2) and $(allowed fe4) ops/s; measured $(fig fe1 ops_per_s), $(fig fe2 ops_per_s) and $(fig fe4 ops_per_s)."

# The cells of bench/run, sourced by it: the memory a key costs with 1,000,000 keys of 16-byte
# values, ours beside Redis's, and SET requests on one table from 1 and from 4 server cores,
# with Redis on one core beside them. Expects what bench/run and bench/lib.sh set; leaves its
# figures in $work/cells.* for bench/report_cells.sh.
#
# Run alone (bench/cells.sh, with bin= a tree's bin/ directory, build/bin by default), it
# prints the rows of its report instead.
# shellcheck shell=bash disable=SC2154,SC2034

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  cd "$(dirname "$0")/.."
  root=$(pwd)
  bin=${bin:-$root/build/bin}
  # shellcheck source=bench/lib.sh
  . "$root/bench/lib.sh"
  own_work
  repeats=${repeats:-5} seconds=${seconds:-2} gen_threads=8 max_keys=${max_keys:-1000000}
  have_peer=1
  command -v redis-server >/dev/null || have_peer=0
  detect_server_options
  detect_syscall_events
  declare -A calls
  cells_alone=1
fi

cell_keys=$max_keys
say "cells: memory per key with $cell_keys keys, $repeats rounds"
# A fresh server for each round, filled once; the figure is what its resident memory grew by
# from the moment every connection was logged in to the end of the fill, per key.
per_key() {  # TABLE_BENCH_RESULT_LINE
  divide "$(( ($(field rss_kib "$1") - $(field base_rss_kib "$1")) * 1024 ))" "$cell_keys" '%.1f\n'
}
: >"$work/cells.memory.ours"
: >"$work/cells.memory.peer"
for _ in $(seq "$repeats"); do
  start_table_server
  per_key "$(side_ours -m fill -k "$cell_keys" -c 50 -s 16)" >>"$work/cells.memory.ours"
  stop_table_server
  if [ "$have_peer" = 1 ]; then
    start_redis
    per_key "$(side_peer -m fill -k "$cell_keys" -c 50 -s 16)" >>"$work/cells.memory.peer"
    stop_redis
  fi
done

# Writes to one table from 1 and 4 cores: each server pinned to its CPUs (ours with as many
# workers), the load generator pinned to the others, so that the servers never share a CPU
# with it. A store is a PUSH and a SET, two requests; Redis's SET is one.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done)
cells_pinned=0
if [ "${#cpus[@]}" -ge 8 ] && command -v taskset >/dev/null; then
  cells_pinned=1
  one=${cpus[0]} four=$(IFS=,; echo "${cpus[*]:0:4}") rest=$(IFS=,; echo "${cpus[*]:4}")
  # One generator thread for each of its CPUs, for these runs alone.
  all_gen_threads=$gen_threads gen_threads=$((${#cpus[@]} - 4))
  cells_load_before=$(cut -d' ' -f1 /proc/loadavg)
  say "cells: writes to one table from 1 and 4 cores, $repeats x $seconds s per figure and side"
  pinned() {  # CPUS NAME: table_server on those CPUs, with one worker each, as side NAME
    local count
    count=$(tr ',' '\n' <<<"$1" | wc -l)
    start_table_server "$bin" -w "$count"
    taskset -apc "$1" "$server_pid" >/dev/null
    name_side "$2"
  }
  for depth in 16 64; do
    pinned "$one" ours1
    pinned "$four" ours4
    if [ "$have_peer" = 1 ]; then
      start_redis
      taskset -apc "$one" "$redis_pid" >/dev/null
      name_side peer1
    fi
    for side in ours1 ours4; do
      taskset -c "$rest" "$bin/table_bench" -p "${side_ports[$side]}" -P "${side_pids[$side]}" \
        -T "$gen_threads" -m fill -k 1000 -c 50 -s 16 >/dev/null
    done
    # compare runs table_bench through run_side; the generator's CPUs come from taskset here.
    taskset -pc "$rest" $$ >/dev/null
    compare "cells$depth" ours1 ours4 peer1 -- -m store -k 1000 -c 50 -D "$depth" -s 16 -d "$seconds"
    if [ ${#syscall_events[@]} -gt 0 ]; then
      calls[cells$depth.ours4]=$(syscalls_per_request "${side_pids[ours4]}" run_side ours4 -m store -k 1000 -c 50 -D "$depth" -s 16 -d 1)
    fi
    taskset -pc "$(IFS=,; echo "${cpus[*]}")" $$ >/dev/null
    for side in ours1 ours4; do
      kill "${side_pids[$side]}" 2>/dev/null || true
      wait "${side_pids[$side]}" 2>/dev/null || true
    done
    [ "$have_peer" = 1 ] && stop_redis
  done
  cells_load_after=$(cut -d' ' -f1 /proc/loadavg)
  gen_threads=$all_gen_threads
else
  say "cells: fewer than 8 CPUs to pin on: no figures for writes from 4 cores"
fi

if [ "${cells_alone:-0}" = 1 ]; then
  # shellcheck source=bench/report_cells.sh
  . "$root/bench/report_cells.sh"
  cell_goal_rows
  echo
  cell_section
fi

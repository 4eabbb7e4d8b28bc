# The stores of bench/run, sourced by it: store cell operations at 50 connections on every kind
# of table_server store beside Redis with and without its append-only file, 1, 2 and 4 front
# ends on one PostgreSQL, and the restart of a server that holds restart_cells cells beside
# Redis loading the same cells from its append-only file. Expects what bench/run and bench/lib.sh
# set; leaves its figures in $work/stores.* and the variables that bench/report_stores.sh reads.
# shellcheck shell=bash disable=SC2154,SC2034

# Every file of every store, SQLite's and Redis's append-only files and PostgreSQL's cluster, in
# the run's temporary directory: one file system for all, removed with it.
data=$work/data
mkdir -p "$data"
# The postgres user must reach its cluster below the temporary directory.
chmod 711 "$work"

have_pg=$([ -n "$(postgres_bin)" ] && echo 1 || echo 0)

# Why a store has no figures in this run, by side; empty for the measured ones.
declare -A not_measured

# start_side NAME STORE_PID OPTIONS...: a table_server with these options becomes the side NAME,
# when it starts. A server that refuses a store at start (one not wired into this build) leaves
# the side unmeasured, and the result is false.
store_sides=()
start_side() {
  local name=$1 store_pid=$2
  shift 2
  if start_table_server "$bin" "$@"; then
    name_side "$name" "$store_pid"
  else
    not_measured[$name]="not wired in this run"
    return 1
  fi
}

peer_side() {  # NAME REDIS_OPTIONS...
  local name=$1
  shift
  [ "$have_peer" = 1 ] || return 0
  mkdir -p "$data/$name"
  start_redis --dir "$data/$name" "$@"
  [ "$have_peer" = 1 ] && name_side "$name" && store_sides+=("$name")
}

stop_sides() {  # SIDE...: stops every server behind the sides
  local pids
  for side in "$@"; do
    IFS=, read -ra pids <<<"${side_pids[$side]:-}"
    for pid in "${pids[@]}"; do
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
  done
}

# --- servers for the store comparison and the front ends ---------------------------------------
say "stores: every kind beside Redis with and without its append-only file, $repeats x $seconds s each"
stores_load_before=$(cut -d' ' -f1 /proc/loadavg)
for side in "mem:" "file_always:-d $data/always.db -s always" "file_second:-d $data/second.db -s second"; do
  read -ra options <<<"${side#*:}"
  start_side "${side%%:*}" "" "${options[@]}" && store_sides+=("${side%%:*}")
done
front_ends=()
[ "$have_pg" = 1 ] && start_postgres "$work/pg"
if [ "$have_pg" = 1 ]; then
  # Four front ends on one database, each with its default pool; the PostgreSQL side of the
  # store comparison is the first of them.
  for n in 1 2 3 4; do
    start_side "pg_fe$n" "$pg_pid" -d "$pg_uri" || break
    front_ends+=("pg_fe$n")
  done
  if [ ${#front_ends[@]} = 4 ]; then
    side_ports[pg]=${side_ports[pg_fe1]} side_pids[pg]=${side_pids[pg_fe1]} side_store[pg]=$pg_pid
    store_sides+=(pg)
    for n in 1 2 4; do
      ports=() pids=()
      for fe in "${front_ends[@]:0:n}"; do
        ports+=("${side_ports[$fe]}") pids+=("${side_pids[$fe]}")
      done
      side_ports[fe$n]=$(IFS=,; echo "${ports[*]}") side_pids[fe$n]=$(IFS=,; echo "${pids[*]}")
      side_store[fe$n]=$pg_pid
    done
  else
    not_measured[pg]="not wired in this run"
  fi
else
  not_measured[pg]="PostgreSQL is not installed"
fi
peer_side peer_always --appendonly yes --appendfsync always
peer_side peer_everysec --appendonly yes --appendfsync everysec
peer_side peer_noaof
for side in "${store_sides[@]}"; do
  run_side "$side" -m fill -k 1000 -c 50 -s "$value_size" >/dev/null
done

# --- store cell operations, 50 connections ----------------------------------------------------
compare stores "${store_sides[@]}" -- -m store -k 1000 -c 50 -s "$value_size" -d "$seconds"

# calls_per_op PID EVENTS OUT COMMAND...: runs a table_bench command while perf counts the given
# system-call events of the server PID; prints the command's line, and writes into OUT one line
# with each event's count per cell operation, in the order given.
calls_per_op() {
  local pid=$1 events=$2 out=$3 line perf_pid
  shift 3
  perf stat -x, -e "$events" -p "$pid" -o "$out.perf" &
  perf_pid=$!
  started+=("$perf_pid")
  sleep 0.5  # perf attaches before the load starts
  line=$("$@")
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  awk -F, -v n="$(field ops "$line")" '/syscalls:/ { c[++k] = $1 }
    END { for (i = 1; i <= k; i++) printf "%s%.3f", (i > 1 ? " " : ""), (n > 0 ? c[i] / n : 0); print "" }' \
    "$out.perf" >"$out"
  echo "$line"
}

# How many syncs a store makes per operation: group commit shares one among the connections.
sync_events=syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync
declare -A syncs
if [ ${#syscall_events[@]} -gt 0 ]; then
  for side in file_always peer_always; do
    [ -n "${side_pids[$side]:-}" ] || continue
    calls_per_op "${side_pids[$side]}" "$sync_events" "$work/syncs.$side" \
      run_side "$side" -m store -k 1000 -c 50 -s "$value_size" -d 1 >/dev/null
    read -r fsyncs fdatasyncs <"$work/syncs.$side"
    syncs[$side]=$(awk -v a="$fsyncs" -v b="$fdatasyncs" 'BEGIN { printf "%.3f", a + b }')
  done
  if [ -n "${side_pids[file_always]:-}" ]; then
    profile "${side_pids[file_always]}" run_side file_always -m store -k 1000 -c 50 -s "$value_size" -d 1 \
      >"$work/profile.file_always.md"
  fi
fi

# thread_cpu PID OUT COMMAND...: runs a table_bench command and writes into OUT, per thread name
# of the server PID, the CPUs it kept busy meanwhile (CPU seconds per second of the run): the
# store's threads have names of their own, the workers share the server's; prints the line.
thread_cpu() {
  local pid=$1 out=$2 line
  shift 2
  snap() { for t in /proc/"$pid"/task/*; do echo "$(cat "$t/comm") $(cut -d' ' -f14,15 "$t/stat")"; done; }
  snap >"$out.before"
  line=$("$@")
  snap >"$out.after"
  awk -v s="$(field seconds "$line")" -v hz="$(getconf CLK_TCK)" '
    FNR == NR { b[$1] += $2 + $3; next } { a[$1] += $2 + $3 }
    END { for (n in a) printf "%s %.2f\n", n, (s > 0 ? (a[n] - b[n]) / hz / s : 0) }' \
    "$out.before" "$out.after" | sort >"$out"
  echo "$line"
}
declare -A second_threads
if [ -n "${side_pids[file_second]:-}" ]; then
  second_line=$(thread_cpu "${side_pids[file_second]}" "$work/threads.file_second" \
    run_side file_second -m store -k 1000 -c 50 -s "$value_size" -d "$seconds")
  while read -r name cpus; do second_threads[$name]=$cpus; done <"$work/threads.file_second"
  if [ ${#syscall_events[@]} -gt 0 ]; then
    profile "${side_pids[file_second]}" run_side file_second -m store -k 1000 -c 50 -s "$value_size" -d 1 \
      >"$work/profile.file_second.md"
  fi
fi

# --- 1, 2 and 4 front ends on one PostgreSQL --------------------------------------------------
if [ ${#front_ends[@]} = 4 ]; then
  say "front ends on one PostgreSQL: 1, 2 and 4"
  for conns in 50 200; do
    compare "fe.$conns" fe1 fe2 fe4 -- -m store -k 1000 -c "$conns" -s "$value_size" -d "$seconds"
  done
fi
stores_load_after=$(cut -d' ' -f1 /proc/loadavg)
stop_sides "${store_sides[@]}" "${front_ends[@]}"
[ "$have_pg" = 1 ] && stop_postgres

# --- restart with restart_cells cells ---------------------------------------------------------
# Both data sets are written the same way, through the servers with the same load generator: 50
# connections storing keys k0..k(N-1) of one table, 16 requests in flight each, into a fresh
# file (-s second) and a fresh Redis (appendfsync everysec, the same promise). Each server is then
# stopped (ours syncs its file, Redis its append-only file) and started on its files again,
# rounds times alternately, the files read into the page cache before each start. Redis loads
# plain append-only commands (no rewrite, no RDB preamble) and then, as a second figure, the file
# its own rewrite makes: an RDB snapshot and nothing after it.
restart_cells=$max_keys
restart_rounds=$([ "${QUICK:-0}" = 1 ] && echo 1 || echo 3)
restart_last=k$((restart_cells - 1))
say "restart with $restart_cells cells, $restart_rounds rounds"
for figure in ours peer peer_rdb; do
  : >"$work/restart.$figure"
done
restart_log=$work/restart.log
redis_restart=(--appendonly yes --appendfsync everysec --auto-aof-rewrite-percentage 0
  --dir "$data/redis-restart")
redis_preamble=(--aof-use-rdb-preamble no)

# restart_round SIDE FIGURE: one timed start of the side (ours or peer) on its files, checked for
# its last cell; the time goes into $work/restart.FIGURE.
restart_round() {
  if [ "$1" = ours ]; then
    cat "$data/restart.db"* >/dev/null
    time_to_ready "table_server: listening on" "$restart_log" \
      "$bin/table_server" -p 0 "${server_options[@]}" -d "$data/restart.db"
    server_port=$(grep -o 'listening on .*' "$restart_log" | tail -n 1 | grep -o '[0-9]*$')
    [ "$("$bin/fetch_datum" 127.0.0.1 "$server_port" bench bench "$restart_last")" = "$restart_value_ours" ]
  else
    cat "$data/redis-restart/appendonlydir/"* >/dev/null
    time_to_ready "Ready to accept connections" "$restart_log" \
      redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --daemonize no \
      "${redis_restart[@]}" "${redis_preamble[@]}"
    [ "$(redis-cli -h 127.0.0.1 -p "$redis_port" DBSIZE)" = "$restart_cells" ]
    [ "$(redis-cli -h 127.0.0.1 -p "$redis_port" GET "$restart_last")" = "$restart_value_peer" ]
    redis_loaded=$(grep -o 'DB loaded from append only file: [0-9.]* seconds' "$restart_log" |
                   tail -n 1 | grep -o '[0-9.]* seconds')
  fi
  echo "$ready_s" >>"$work/restart.$2"
  kill "$ready_pid"
  wait "$ready_pid" 2>/dev/null || true
}

if start_side restart "" -d "$data/restart.db" -s second; then
  restart_fill=$(side_ours -m fill -k "$restart_cells" -c 50 -D 16 -s "$value_size")
  restart_value_ours=$("$bin/fetch_datum" 127.0.0.1 "$server_port" bench bench "$restart_last")
  stop_table_server
  restart_file_mib=$(du -cm "$data/restart.db"* | tail -n 1 | cut -f1)
fi
if [ "$have_peer" = 1 ]; then
  mkdir -p "$data/redis-restart"
  start_redis "${redis_restart[@]}" "${redis_preamble[@]}"
fi
if [ "$have_peer" = 1 ]; then
  restart_peer_fill=$(side_peer -m fill -k "$restart_cells" -c 50 -D 16 -s "$value_size")
  restart_value_peer=$(redis-cli -h 127.0.0.1 -p "$redis_port" GET "$restart_last")
  stop_redis
  restart_aof_mib=$(du -cm "$data/redis-restart/appendonlydir" | tail -n 1 | cut -f1)
fi
for _ in $(seq "$restart_rounds"); do
  [ -n "${not_measured[restart]:-}" ] || restart_round ours ours
  [ "$have_peer" = 0 ] || restart_round peer peer
done
if [ "$have_peer" = 1 ]; then
  redis_aof_loaded=$redis_loaded
  # Redis's own rewrite of the file, as its automatic rewrite would make it.
  redis_preamble=(--aof-use-rdb-preamble yes)
  start_redis "${redis_restart[@]}" "${redis_preamble[@]}"
  redis-cli -h 127.0.0.1 -p "$redis_port" BGREWRITEAOF >/dev/null
  for _ in $(seq 600); do
    redis-cli -h 127.0.0.1 -p "$redis_port" INFO persistence |
      grep -Eq 'aof_rewrite_(in_progress|scheduled):1' || break
    sleep 0.1
  done
  stop_redis
  restart_rdb_mib=$(du -cm "$data/redis-restart/appendonlydir" | tail -n 1 | cut -f1)
  for _ in $(seq "$restart_rounds"); do
    restart_round peer peer_rdb
  done
  redis_rdb_loaded=$redis_loaded
fi

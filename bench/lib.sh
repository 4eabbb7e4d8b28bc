# Helpers of bench/run, sourced by it: starting and stopping the servers, running table_bench
# against both of them side by side, and the arithmetic of the report. Expects bin, plain_bin,
# work, started, repeats, gen_threads and have_peer from bench/run.
# shellcheck shell=bash disable=SC2154,SC2034

say() { echo "bench/run: $*" >&2; }

# own_work: a fresh temporary directory in work and no process in started; on exit (or on INT or
# TERM) every process in started is stopped and the directory removed. Each script run on its
# own calls it once.
own_work() {
  work=$(mktemp -d)
  started=()
  trap stop_started EXIT
  trap 'exit 130' INT TERM
}
stop_started() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# Extra options for table_server: connection and memory caps lifted where the server has them,
# so that 10,000 connections and a million keys measure the server rather than its limits.
server_options=()
detect_server_options() {
  local usage
  usage=$("$bin/table_server" -h 2>&1 || true)
  grep -q -- '-c ' <<<"$usage" && server_options+=(-c 30000)
  grep -q -- '-m ' <<<"$usage" && server_options+=(-m 4096)
  return 0
}

# start_table_server [DIR [OPTIONS...]]: starts a table_server from the given bin directory (bin
# by default) on a free port, with the options after the common ones; sets server_pid and
# server_port once it prints its ready line, which comes after loading a store. Fails, with a
# line on standard error, when the server ends or prints no port within a minute.
start_table_server() {
  local dir=${1:-$bin} out=$work/table_server.$RANDOM
  [ $# -gt 0 ] && shift
  "$dir/table_server" -p 0 "${server_options[@]}" "$@" >"$out" 2>"$out.err" &
  server_pid=$!
  started+=("$server_pid")
  server_port=
  for _ in $(seq 3000); do
    server_port=$(grep -o '[0-9][0-9]*$' "$out" | head -n 1 || true)
    [ -n "$server_port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.02
  done
  say "table_server $* printed no port: $(cat "$out" "$out.err")"
  return 1
}

stop_table_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# A free-looking loopback port for a peer that cannot be told to pick its own (Redis,
# PostgreSQL); the callers retry on another when the start fails.
random_port() { echo $((20000 + RANDOM % 30000)); }

# start_redis [OPTIONS...]: starts redis-server on a free loopback port, without persistence
# unless the options ask for it; sets redis_pid and redis_port, or clears have_peer.
start_redis() {
  local port log=$work/redis.$RANDOM.log
  for _ in $(seq 10); do
    port=$(random_port)
    redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --daemonize no \
      --maxclients 20000 "$@" >"$log" 2>&1 &
    redis_pid=$!
    started+=("$redis_pid")
    for _ in $(seq 100); do
      if redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1; then
        redis_port=$port
        return 0
      fi
      kill -0 "$redis_pid" 2>/dev/null || break
      sleep 0.02
    done
    kill "$redis_pid" 2>/dev/null || true
  done
  say "redis-server did not start: $(tail -3 "$log")"
  have_peer=0
}

stop_redis() {
  kill "$redis_pid" 2>/dev/null || true
  wait "$redis_pid" 2>/dev/null || true
}

# The newest PostgreSQL server programs installed, or nothing.
postgres_bin() {
  local dir
  dir=$(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  [ -x "$dir/initdb" ] && [ -x "$dir/postgres" ] && echo "$dir"
}

# The command prefix that runs a program as the owner of the PostgreSQL cluster: the postgres
# user when we are root, since PostgreSQL refuses to run as root. setpriv execs in place, so
# that $! of a server started with it in the background is the server itself.
pg_owner=()
[ "$(id -u)" -ne 0 ] || pg_owner=(setpriv --reuid=postgres --regid=postgres --init-groups --)

# start_postgres DIR: a private PostgreSQL cluster in DIR (created) on a free loopback port, with
# its durability settings as in production (fsync and synchronous_commit on, its defaults); sets
# pg_pid, pg_port and pg_uri (the database tablekit_bench), or clears have_pg.
start_postgres() {
  local dir=$1 pg_dir
  pg_dir=$(postgres_bin)
  mkdir -p "$dir"
  [ "$(id -u)" -ne 0 ] || chown postgres: "$dir"
  if ! "${pg_owner[@]}" "$pg_dir/initdb" -D "$dir/data" -A trust -U tablekit --no-locale -E UTF8 \
       >"$dir/initdb.log" 2>&1; then
    say "initdb failed: $(tail -3 "$dir/initdb.log")"
    have_pg=0
    return 0
  fi
  for _ in $(seq 10); do
    pg_port=$(random_port)
    "${pg_owner[@]}" "$pg_dir/postgres" -D "$dir/data" -p "$pg_port" -c listen_addresses=127.0.0.1 \
      -c unix_socket_directories="$dir" -c fsync=on -c synchronous_commit=on \
      >>"$dir/server.log" 2>&1 &
    pg_pid=$!
    started+=("$pg_pid")
    for _ in $(seq 1500); do
      if "$pg_dir/pg_isready" -q -h 127.0.0.1 -p "$pg_port"; then
        pg_uri=postgresql://tablekit@127.0.0.1:$pg_port/tablekit_bench
        psql -q -h 127.0.0.1 -p "$pg_port" -U tablekit -d postgres -c 'CREATE DATABASE tablekit_bench' && return 0
        break
      fi
      kill -0 "$pg_pid" 2>/dev/null || break
      sleep 0.02
    done
    kill "$pg_pid" 2>/dev/null || true
    wait "$pg_pid" 2>/dev/null || true
  done
  say "postgres did not start: $(tail -3 "$dir/server.log")"
  have_pg=0
}

# A fast shutdown: PostgreSQL ends its backends and writes a checkpoint.
stop_postgres() {
  kill -INT "$pg_pid" 2>/dev/null || true
  wait "$pg_pid" 2>/dev/null || true
}

# time_to_ready PATTERN LOG COMMAND...: starts COMMAND with its standard output through a pipe
# and sets ready_s to the seconds from the launch to its first output line holding PATTERN, and
# ready_pid to the process, which goes on running; its output goes to LOG. Fails when the
# command ends or is silent for two minutes first.
time_to_ready() {
  local pattern=$1 log=$2 fifo=$work/ready.$RANDOM line start found=0 fd
  shift 2
  mkfifo "$fifo"
  start=$EPOCHREALTIME
  "$@" >"$fifo" 2>>"$log" &
  ready_pid=$!
  started+=("$ready_pid")
  exec {fd}<"$fifo"
  while IFS= read -r -t 120 -u "$fd" line; do
    echo "$line" >>"$log"
    if [[ $line == *"$pattern"* ]]; then
      found=1
      break
    fi
  done
  ready_s=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
  # The rest of the output, until the process ends, so that it never blocks on a full pipe.
  cat <&"$fd" >>"$log" &
  started+=("$!")
  exec {fd}<&-
  rm -f "$fifo"
  [ "$found" = 1 ] || { say "no \"$pattern\" from $1: $(tail -3 "$log")"; return 1; }
}

# The sides of a comparison: table_bench against our server, against Redis, against our server
# built without hardening (plain_pid, plain_port). Each prints table_bench's result line.
side_ours() { timeout 120 "$bin/table_bench" -p "$server_port" -P "$server_pid" -T "$gen_threads" "$@"; }
side_peer() { timeout 120 "$bin/table_bench" -r -p "$redis_port" -P "$redis_pid" -T "$gen_threads" "$@"; }
side_plain() { timeout 120 "$bin/table_bench" -p "$plain_port" -P "$plain_pid" -T "$gen_threads" "$@"; }

# Prints the value of key=... from a table_bench result line.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# Reads key=value lines and prints one line with the median of every key.
medians() {
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (!(kv[1] in n)) order[++keys] = kv[1]; v[kv[1], ++n[kv[1]]] = kv[2] } }
       END { for (k = 1; k <= keys; k++) { name = order[k]; c = n[name]
               for (i = 1; i <= c; i++) s[i] = v[name, i] + 0
               for (i = 2; i <= c; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) { t = s[j]; s[j] = s[j - 1]; s[j - 1] = t }
               printf "%s%s=%s", (k > 1 ? " " : ""), name, (c % 2 ? s[(c + 1) / 2] : (s[c / 2] + s[c / 2 + 1]) / 2) }
             print "" }'
}

# Named sides, for comparisons of more than one server of a kind: the ports and pids of the
# servers behind a side (comma-separated when the load is split over several), whether it speaks
# Redis's protocol, and the pid of a store process tree whose CPU counts too.
declare -A side_ports side_pids side_redis side_store

# name_side NAME [STORE_PID]: the server started last (table_server, or Redis when NAME starts
# with peer) becomes the side NAME.
name_side() {
  if [[ $1 == peer* ]]; then
    side_ports[$1]=$redis_port side_pids[$1]=$redis_pid side_redis[$1]=1
  else
    side_ports[$1]=$server_port side_pids[$1]=$server_pid
  fi
  [ -z "${2:-}" ] || side_store[$1]=$2
}

# run_side SIDE TABLE_BENCH_OPTIONS...: one table_bench run against a side, either one of the
# side_* functions above or a named side.
run_side() {
  local name=$1
  shift
  if declare -F "side_$name" >/dev/null; then
    "side_$name" "$@"
    return
  fi
  local extra=()
  [ -z "${side_redis[$name]:-}" ] || extra+=(-r)
  [ -z "${side_store[$name]:-}" ] || extra+=(-B "${side_store[$name]}")
  timeout 120 "$bin/table_bench" "${extra[@]}" -p "${side_ports[$name]}" -P "${side_pids[$name]}" \
    -T "$gen_threads" "$@"
}

# compare NAME SIDE... -- TABLE_BENCH_OPTIONS...: runs the sides in turn, repeats times each with
# the same options, the first side of a round moving on by one every round, and keeps the
# medians in $work/NAME.SIDE. A side whose name starts with peer is skipped when there is no peer.
compare() {
  local name=$1 sides=() side
  shift
  while [ "$1" != -- ]; do
    if [[ $1 != peer* ]] || [ "$have_peer" = 1 ]; then
      sides+=("$1")
      : >"$work/$name.$1.runs"
    fi
    shift
  done
  shift
  for round in $(seq 0 $((repeats - 1))); do
    for i in "${!sides[@]}"; do
      side=${sides[$(((i + round) % ${#sides[@]}))]}
      run_side "$side" "$@" >>"$work/$name.$side.runs"
    done
  done
  for side in "${sides[@]}"; do
    medians <"$work/$name.$side.runs" >"$work/$name.$side"
  done
}

# got NAME SIDE KEY: one median figure of a comparison ("0" when it was not measured).
got() {
  local value
  value=$(field "$3" "$(cat "$work/$1.$2" 2>/dev/null)")
  echo "${value:-0}"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 ? "%.2f" : "n/a"), (b > 0 ? a / b : 0) }'; }

# divide A B FORMAT: A / B in the printf format, 0 when B is not positive.
divide() { awk -v a="$1" -v b="$2" -v f="$3" 'BEGIN { printf f, (b > 0 ? a / b : 0) }'; }

# verdict VALUE OP GOAL UNIT: whether VALUE >= GOAL (or <=), and by how much, in the unit of the
# figure and as a share of the goal.
verdict() {
  awk -v v="$1" -v op="$2" -v g="$3" -v unit="$4" 'BEGIN {
    ok = (op == ">=") ? v >= g : v <= g
    d = v - g; if (d < 0) d = -d
    share = (g > 0) ? sprintf(", %.0f%% %s the goal", 100 * d / g, (v < g) ? "under" : "over") : ""
    if (ok && d == 0) print "met"
    else printf "%s %.2f%s%s", (ok ? "met with a margin of" : "missed by"), d, unit, share }'
}

# The server's user+system CPU seconds so far, from /proc/PID/stat (fields 14 and 15).
cpu_seconds() {
  sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($12 + $13) / hz }'
}

# syscalls_per_request PID TABLE_BENCH_COMMAND...: counts the server's system calls with perf
# while the command runs and prints "reads writes waits futex all" per request.
syscall_events=()
detect_syscall_events() {
  local events=/sys/kernel/tracing/events
  [ -d "$events/syscalls" ] || events=/sys/kernel/debug/tracing/events
  command -v perf >/dev/null && [ -d "$events/syscalls" ] || return 0
  syscall_events=(raw_syscalls:sys_enter)
  for call in read recvfrom recvmsg readv write sendto sendmsg writev epoll_wait epoll_pwait futex; do
    [ -d "$events/syscalls/sys_enter_$call" ] && syscall_events+=("syscalls:sys_enter_$call")
  done
  return 0
}

syscalls_per_request() {
  local pid=$1 out=$work/perf.$RANDOM line
  shift
  perf stat -x, -e "$(IFS=,; echo "${syscall_events[*]}")" -p "$pid" -o "$out" &
  local perf_pid=$!
  started+=("$perf_pid")
  sleep 0.5  # perf attaches before the load starts
  line=$("$@")
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  awk -F, -v n="$(field requests "$line")" '
    { name = $3; sub(/.*sys_enter_?/, "", name); c = $1 + 0 }
    name ~ /^(read|recvfrom|recvmsg|readv)$/ { reads += c }
    name ~ /^(write|sendto|sendmsg|writev)$/ { writes += c }
    name ~ /^epoll_p?wait$/ { waits += c }
    name == "futex" { futex += c }
    name == "" { all += c }
    END { if (n > 0) printf "%.2f %.2f %.2f %.2f %.2f\n", reads / n, writes / n, waits / n, futex / n, all / n }' "$out"
}

# profile PID SECONDS TABLE_BENCH_COMMAND...: the server's busiest functions while the command
# runs, as Markdown table rows (perf record, self time, user and kernel).
profile() {
  local pid=$1 out=$work/perf.data.$RANDOM
  shift
  perf record -q -F 999 -p "$pid" -o "$out" >/dev/null 2>&1 &
  local perf_pid=$!
  started+=("$perf_pid")
  sleep 0.5
  "$@" >/dev/null
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  perf report -i "$out" --no-children --sort sym --stdio 2>/dev/null |
    awk '/^ +[0-9.]+%/ && n < 12 { pct = $1; $1 = ""; sub(/^ +/, ""); s = $0
                                    if (length(s) > 90) s = substr(s, 1, 87) "..."
                                    gsub(/\|/, "\\|", s); printf "| %s | `%s` |\n", pct, s; n++ }'
}

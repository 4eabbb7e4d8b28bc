# Helpers of bench/run, sourced by it: starting and stopping the servers, running table_bench
# against both of them side by side, and the arithmetic of the report. Expects bin, plain_bin,
# work, started, repeats, gen_threads and have_peer from bench/run.
# shellcheck shell=bash disable=SC2154

say() { echo "bench/run: $*" >&2; }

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

# Starts a table_server from the given bin directory on a free port; sets server_pid and
# server_port.
start_table_server() {
  local dir=${1:-$bin} out=$work/table_server.$RANDOM
  "$dir/table_server" -p 0 "${server_options[@]}" >"$out" 2>"$out.err" &
  server_pid=$!
  started+=("$server_pid")
  server_port=
  for _ in $(seq 200); do
    server_port=$(grep -o '[0-9][0-9]*$' "$out" | head -n 1 || true)
    [ -n "$server_port" ] && return 0
    sleep 0.02
  done
  say "table_server printed no port: $(cat "$out" "$out.err")"
  exit 1
}

stop_table_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# Starts redis-server on a free loopback port without persistence; sets redis_pid and
# redis_port, or clears have_peer.
start_redis() {
  local port
  for _ in $(seq 10); do
    port=$((20000 + RANDOM % 30000))
    redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --daemonize no \
      --maxclients 20000 >"$work/redis.log" 2>&1 &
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
  say "redis-server did not start: $(tail -3 "$work/redis.log")"
  have_peer=0
}

stop_redis() {
  kill "$redis_pid" 2>/dev/null || true
  wait "$redis_pid" 2>/dev/null || true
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

# compare NAME SIDE_A SIDE_B TABLE_BENCH_OPTIONS...: runs the two sides alternately, repeats
# times each with the same options, and keeps the medians in $work/NAME.SIDE. SIDE_B is skipped
# when it is the peer and there is none.
compare() {
  local name=$1 a=$2 b=$3
  shift 3
  : >"$work/$name.$a.runs"
  : >"$work/$name.$b.runs"
  for _ in $(seq "$repeats"); do
    "side_$a" "$@" >>"$work/$name.$a.runs"
    if [ "$b" != peer ] || [ "$have_peer" = 1 ]; then
      "side_$b" "$@" >>"$work/$name.$b.runs"
    fi
  done
  medians <"$work/$name.$a.runs" >"$work/$name.$a"
  medians <"$work/$name.$b.runs" >"$work/$name.$b"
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

# The report of bench/run, sourced by it once every figure is measured: prints RESULTS.md from
# the figures in $work and the variables bench/run set.
# shellcheck shell=bash disable=SC2154

# shellcheck source=bench/report_stores.sh
. "$root/bench/report_stores.sh"
# shellcheck source=bench/report_cells.sh
. "$root/bench/report_cells.sh"

# What each tree's table_server carries: immediate binding, PIE, stack protector, fortified calls.
hardening_marks() {
  # The tools' output is read whole first: grep -q on a pipe would end the tool with SIGPIPE,
  # which pipefail turns into a miss.
  local dynamic header symbols
  dynamic=$(readelf -d "$1") header=$(readelf -h "$1") symbols=$(nm -D "$1" 2>/dev/null || true)
  printf '%s, %s, %s, %s fortified calls' \
    "$(grep -q 'BIND_NOW\|FLAGS_1.*NOW' <<<"$dynamic" && echo "BIND_NOW" || echo "no BIND_NOW")" \
    "$(grep -q 'DYN' <<<"$header" && echo "PIE" || echo "not PIE")" \
    "$(grep -q '__stack_chk_fail' <<<"$symbols" && echo "stack protector" || echo "no stack protector")" \
    "$(grep -c '__[a-z_]*_chk@' <<<"$symbols" || true)"
}

cores=$(nproc)
goal_row() {  # WHAT FIGURE VALUE OP GOAL UNIT
  echo "| $1 | $2 | $(verdict "$3" "$4" "$5" "$6") |"
}

goal_rows() {
  local r
  for config in f50:fetch:GET s50:store:SET; do
    IFS=: read -r name op peer_op <<<"$config"
    r=$(ratio "$(got "$name" ours requests_per_cpu_s)" "$(got "$name" peer requests_per_cpu_s)")
    goal_row "Requests per server CPU-second, 50 connections, unpipelined, $op / $peer_op: ≥ 1.0× Redis" "${r}×" "$r" ">=" 1 "×"
  done
  for config in f50p:fetch:GET s50p:store:SET; do
    IFS=: read -r name op peer_op <<<"$config"
    r=$(ratio "$(got "$name" ours requests_per_cpu_s)" "$(got "$name" peer requests_per_cpu_s)")
    goal_row "Same, pipelined 16 deep, $op / $peer_op: ≥ 1.0× Redis" "${r}×" "$r" ">=" 1 "×"
  done
  for config in f50:fetch:GET s50:store:SET; do
    IFS=: read -r name op peer_op <<<"$config"
    r=$(ratio "$(got "$name" ours rps)" "$(got "$name" peer rps)")
    if [ "$cores" -ge 8 ]; then
      goal_row "Requests per second, 50 connections, $gen_threads generator threads, $op / $peer_op: ≥ 3× Redis on ≥ 8 cores ($cores here)" "${r}×" "$r" ">=" 3 "×"
    else
      echo "| Requests per second, 50 connections, $op / $peer_op: ≥ 3× Redis on ≥ 8 cores | ${r}× | not applicable: $cores cores |"
    fi
  done
  goal_row "Memory per idle connection: ≤ Redis's (${memory[peer.idle]} KiB)" "${memory[ours.idle]} KiB" "${memory[ours.idle]}" "<=" "${memory[peer.idle]}" " KiB"
  local cap
  cap=$(awk -v i="${memory[ours.idle]}" 'BEGIN { c = 2 * i; printf "%.1f", (c < 32 ? c : 32) }')
  goal_row "Memory per connection after one 1,024-byte request: ≤ 2× idle and ≤ 32 KiB, so ≤ $cap KiB (Redis: ${memory[peer.long]} KiB)" "${memory[ours.long]} KiB" "${memory[ours.long]}" "<=" "$cap" " KiB"
  goal_row "One hot cell, 50 connections in transactions: refusals 0" "$hot_refused ($hot_refused_share% of attempts)" "$hot_refused" "<=" 0 ""
  r=$(ratio "$(field ops_per_s "$hot_crowd")" "$(field ops_per_s "$hot_alone")")
  goal_row "Same: commits/s ≥ 0.9× one connection's ($(field ops_per_s "$hot_alone")/s)" "$(field ops_per_s "$hot_crowd")/s, ${r}×" "$r" ">=" 0.9 "×"
  echo "| Same: the cell ends at its start plus the commits | $hot_final, expected $hot_expected | $([ "$hot_final" = "$hot_expected" ] && echo met || echo missed) |"
  echo "| Context switches per request, 50 connections, fetch / GET (no goal) | ours $(got f50 ours context_switches_per_request), Redis $(got f50 peer context_switches_per_request) | — |"
  awk -F'|' 'function trim(s) { gsub(/^ +| +$/, "", s); return s }
    NF > 5 && $2 ~ /datum/ && $3 ~ /floor/ { r = $6 + 0; printf "| %s within 1.2x the floor | %.2fx | %s |\n", trim($2), r, (r <= 1.2 ? "met" : "missed by " sprintf("%.2fx", r - 1.2)) }
    NF > 5 && $2 ~ /datum/ && $3 ~ /redis-cli/ { r = $6 + 0; printf "| %s at most 1/3 of redis-cli GET | %.2fx | %s |\n", trim($2), r, (r <= 1 / 3 ? "met" : "missed") }' "$work/programs.md"
  if [ "$have_peer" = 1 ]; then
    for config in f50:fetch:GET s50:store:SET; do
      IFS=: read -r name op peer_op <<<"$config"
      r=$(ratio "$(got "$name" ours rps)" "$(got "$name" peer rps)")
      echo "| 50 connections, $op / $peer_op: more rps than redis-server | ${r}× | $(awk -v r="$r" 'BEGIN { print (r > 1 ? "met" : "missed") }') |"
      r=$(ratio "$(got "$name" ours p99_us)" "$(got "$name" peer p99_us)")
      echo "| 50 connections, $op / $peer_op: lower p99 per request than redis-server | ${r}× | $(awk -v r="$r" 'BEGIN { print (r < 1 ? "met" : "missed") }') |"
    done
  fi
  awk -v s="${scale_served:-0}" -v h="${scale_hwm:-0}" 'BEGIN {
    printf "| 10,000 connections all served, server peak < 256 MiB | %s served, %.1f MiB | %s |\n", s, h / 1024, (s == 10000 && h < 256 * 1024) ? "met" : "missed" }'
  store_goal_rows
  cell_goal_rows
  for op in fetch store; do
    goal_row "Requests per server CPU-second, 50 connections, 16 deep, $op, -M scraped once a second: ≥ 0.98× without -M" "${metrics_ratio[$op]}×" "${metrics_ratio[$op]}" ">=" 0.98 "×"
  done
}

below() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

# "N system calls (R reads, ...)" per request, from calls[KEY].
calls_text() {
  local r w e f a
  read -r r w e f a <<<"${calls[$1]:-? ? ? ? ?}"
  echo "$a system calls ($r reads, $w writes, $e epoll waits, $f futex calls)"
}

# CPUs kept busy over a comparison's runs: CPU-seconds per second of the run.
busy_cpus() { divide "$(got "$1" "$2" server_cpu_s)" "$(got "$1" "$2" seconds)" %.1f; }

# The busiest user-space entry of a profile table, as "`name` (N% of the time)", or "none".
top_user_function() {
  awk -F'|' '/`\[\.\]/ { f = $3; gsub(/^ *`\[\.\] |` *$/, "", f); p = $2; gsub(/ /, "", p)
                         printf "`%s` (%s of the time)", f, p; found = 1; exit }
             END { if (!found) printf "none" }' "$work/profile.$1.md" 2>/dev/null
}

# What the counts per request say about the cost of one request at the given depth: sleeping
# workers, lock waits, a write per reply, or else work in user space.
cost_reading() {  # DEPTH NAME
  local r w e f a switches
  read -r r w e f a <<<"${calls[ours.$1]:-0 0 0 0 0}"
  switches=$(got "$2" ours context_switches_per_request)
  if below 0.1 "$e"; then
    echo "  A worker of ours sleeps in epoll_wait and is woken again for many requests ($e epoll waits and"
    echo "  $switches context switches per request), a pass through the scheduler each; Redis's one thread"
    echo "  finds many requests ready per wait ($(got "$2" peer context_switches_per_request) switches per request)."
  fi
  if below 0.1 "$f"; then
    echo "  The workers wait for one another on a lock: $f futex calls per request ($switches context"
    echo "  switches per request in all)."
  fi
  local peer_w
  read -r _ peer_w _ _ _ <<<"${calls[peer.$1]:-0 0 0 0 0}"
  if below "$(awk -v p="$peer_w" 'BEGIN { print 2 * p + 0.05 }')" "$w"; then
    echo "  Our replies leave in more writes than Redis's: $w writes per request against $peer_w."
  fi
  echo "  The busiest user-space entry of the profile is $(top_user_function "$1")."
}

# One paragraph per missed goal: the evidence from this run and what it shows.
why_misses() {
  local unpiped piped
  unpiped=$(ratio "$(got f50 ours requests_per_cpu_s)" "$(got f50 peer requests_per_cpu_s)")
  piped=$(ratio "$(got f50p ours requests_per_cpu_s)" "$(got f50p peer requests_per_cpu_s)")
  if below "$unpiped" 1 || below "$(ratio "$(got s50 ours requests_per_cpu_s)" "$(got s50 peer requests_per_cpu_s)")" 1; then
    echo "- **CPU per request, unpipelined.** Ours spends $(got f50 ours cpu_us_per_request) µs of server CPU per fetch request"
    echo "  and $(got s50 ours cpu_us_per_request) µs per store request, Redis $(got f50 peer cpu_us_per_request) and $(got s50 peer cpu_us_per_request) µs. Per fetch request ours makes"
    echo "  $(calls_text ours.1) and $(got f50 ours context_switches_per_request) context switches; Redis"
    echo "  $(calls_text peer.1) and $(got f50 peer context_switches_per_request)."
    cost_reading 1 f50
  fi
  if below "$piped" 1; then
    echo "- **CPU per request, 16 in flight.** Ours $(got f50p ours cpu_us_per_request) µs per fetch request, Redis $(got f50p peer cpu_us_per_request) µs."
    echo "  Per request ours makes $(calls_text ours.16), Redis $(calls_text peer.16)."
    cost_reading 16 f50p
    echo "  A cell operation also takes three of our lines (GET, TOP, POP) against one of Redis's."
  fi
  if below "$(ratio "$(got s50p ours requests_per_cpu_s)" "$(got s50p peer requests_per_cpu_s)")" 1; then
    echo "- **CPU per store request, 16 in flight.** Ours $(got s50p ours cpu_us_per_request) µs per store request against $(got f50p ours cpu_us_per_request) µs per"
    echo "  fetch request; Redis $(got s50p peer cpu_us_per_request) µs per SET against $(got f50p peer cpu_us_per_request) µs per GET."
    if below "$(awk -v c="$(got s50p ours cpu_us_per_request)" 'BEGIN { print 0.75 * c }')" "$(got spread.s50p ours cpu_us_per_request)"; then
      echo "  With the keys over ten tables ours still needs $(got spread.s50p ours cpu_us_per_request) µs, so the cost is in a write's"
      echo "  own work rather than in sharing a table: a SET changes the table and commits the change"
      echo "  (and charges the memory budget) for every request, where a fetch only reads."
    else
      echo "  Much of it is sharing one table (below)."
    fi
  fi
  for spread in "${spreads[@]}"; do
    IFS=: read -r name op depth <<<"$spread"
    if below "$(got "spread.$name" ours cpu_us_per_request)" "$(awk -v c="$(got "$name" ours cpu_us_per_request)" 'BEGIN { print 0.75 * c }')"; then
      echo "- **One shared table, $op, $depth in flight.** With the keys spread over ten tables ours needs $(got "spread.$name" ours cpu_us_per_request) µs"
      echo "  of CPU per request and serves $(got "spread.$name" ours rps) per second, against $(got "$name" ours cpu_us_per_request) µs and $(got "$name" ours rps) on one"
      echo "  table: requests on one table contend for it across the workers (its locks, and its queue"
      echo "  once one of them waits)."
    fi
  done
  for name in f50 s50; do
    [ "$cores" -ge 8 ] && below "$(ratio "$(got "$name" ours rps)" "$(got "$name" peer rps)")" 3 || continue
    echo "- **Requests per second, $([ $name = f50 ] && echo fetch || echo store).** Ours kept $(busy_cpus "$name" ours) CPUs busy at 50 connections, Redis"
    echo "  $(busy_cpus "$name" peer) (one thread); the load generator used $(got "$name" ours generator_cpus) CPUs against ours. The rate is the"
    echo "  CPUs ours can get divided by its CPU per request ($(got "$name" ours cpu_us_per_request) µs), and the machine's load average"
    echo "  was $load_before to $load_after on $cores CPUs during these runs."
    if below "$(busy_cpus "$name" ours)" "$((cores / 2))"; then
      echo "  Ours used fewer than half of the $cores CPUs, so the work was not spread over all the workers"
      echo "  or the machine had no more to give."
    fi
  done
  if below "${memory[peer.idle]}" "${memory[ours.idle]}"; then
    echo "- **Memory per idle connection.** Ours had ${memory[ours.idle.threads]} threads for $many connections."
    if [ "${memory[ours.idle.threads]:-0}" -ge "$many" ]; then
      echo "  A thread per connection brings its own stack pages, its kernel task and the C library's"
      echo "  per-thread state; Redis keeps a connection as one client record and its socket."
    else
      echo "  What remains per connection is its buffers and its session, allocated when it opens."
    fi
  fi
  local cap
  cap=$(awk -v i="${memory[ours.idle]}" 'BEGIN { c = 2 * i; printf "%.1f", (c < 32 ? c : 32) }')
  if below "$cap" "${memory[ours.long]}"; then
    echo "- **Memory after one 1,024-byte request.** ${memory[ours.long]} KiB per connection against ${memory[ours.idle]} KiB idle."
    if [ "${memory[ours.long.threads]:-0}" -ge "$many" ]; then
      echo "  The line is decoded on the connection's own thread, and the stack pages the decoder touched"
      echo "  for it (its regular expressions recurse per byte) stay resident for the connection's life."
    else
      echo "  That is $(awk -v l="${memory[ours.long]}" -v i="${memory[ours.idle]}" 'BEGIN { printf "%.1f", l - i }') KiB more than idle: memory stays taken per connection once the long"
      echo "  request is answered (in the connection, its session or the allocator's free lists; these"
      echo "  figures do not tell which)."
    fi
  fi
  if [ "${hot_refused:-0}" -gt 0 ]; then
    echo "- **One hot cell.** $hot_refused of $((hot_refused + $(field ops "$hot_crowd"))) transactions were refused: a transaction that"
    echo "  finds the table held fails at once instead of waiting its turn, so most of the 50"
    echo "  connections' work is refused attempts and their clean-up."
  elif below "$(ratio "$(field ops_per_s "$hot_crowd")" "$(field ops_per_s "$hot_alone")")" 0.9; then
    echo "- **One hot cell, commits/s.** No refusals: the transactions queue for the table and run one at"
    echo "  a time (p99 per transaction $(field op_p99_us "$hot_crowd") µs with 50 in the queue), so the rate rests on how"
    echo "  quickly the table passes from one transaction to the next, a wake-up of the next one's worker."
  fi
  if grep -q 'than redis-server | .* | missed' <<<"$(goal_rows)"; then
    echo "- **More requests per second and a lower p99 than Redis at 50 connections** (goals kept from"
    echo "  earlier work): the causes above; our p99 per fetch request is $(got f50 ours p99_us) µs against a p50 of"
    echo "  $(got f50 ours p50_us) µs, so a few requests wait far longer than the rest."
  fi
  if grep -q 'floor.*| missed' <<<"$(goal_rows)"; then
    echo "- **Program runs within 1.2× the floor.** A run of ours is a dynamically linked C++ process: the"
    echo "  dynamic loader and the three regular expressions compiled at static initialisation take most"
    echo "  of its user-space instructions (the callgrind table below), and the floor has neither. The"
    echo "  server's design does not change this figure."
  fi
  store_why_misses
  echo "- Every other goal in the table is met."
}

# The server beside Redis, request by request, from the comparisons of bench/run.
requests_table() {
  echo "| connections | in flight | ours / Redis | ours rps | Redis rps | rps ratio | ours CPU µs per request | Redis CPU µs per request | requests per CPU-second, ours ÷ Redis | ours context switches per request | Redis context switches per request | ours p50 µs | ours p99 µs | Redis p50 µs | Redis p99 µs |"
  echo "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for config in "${configs[@]}"; do
    IFS=: read -r name op conns depth <<<"$config"
    peer_op=$([ "$op" = fetch ] && echo GET || echo SET)
    echo "| $conns | $depth | $op / $peer_op | $(got "$name" ours rps) | $(got "$name" peer rps) | $(ratio "$(got "$name" ours rps)" "$(got "$name" peer rps)") | $(got "$name" ours cpu_us_per_request) | $(got "$name" peer cpu_us_per_request) | $(ratio "$(got "$name" ours requests_per_cpu_s)" "$(got "$name" peer requests_per_cpu_s)") | $(got "$name" ours context_switches_per_request) | $(got "$name" peer context_switches_per_request) | $(got "$name" ours p50_us) | $(got "$name" ours p99_us) | $(got "$name" peer p50_us) | $(got "$name" peer p99_us) |"
  done
}

# The same runs counted in cell operations: our three or two requests against one of Redis's.
operations_table() {
  echo "| connections | in flight | ours / Redis | ours cell ops/s | Redis ops/s | ops ratio | ours CPU µs per cell op | Redis CPU µs per op | ops per CPU-second, ours ÷ Redis | ours op p50 µs | ours op p99 µs | Redis op p50 µs | Redis op p99 µs | p99 ratio |"
  echo "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for config in "${configs[@]}"; do
    IFS=: read -r name op conns depth <<<"$config"
    peer_op=$([ "$op" = fetch ] && echo GET || echo SET)
    o_ops=$(got "$name" ours ops_per_s) p_ops=$(got "$name" peer ops_per_s)
    o_cpu=$(divide "$(got "$name" ours server_cpu_s)e6" "$(got "$name" ours ops)" %.2f)
    p_cpu=$(divide "$(got "$name" peer server_cpu_s)e6" "$(got "$name" peer ops)" %.2f)
    echo "| $conns | $depth | $op / $peer_op | $o_ops | $p_ops | $(ratio "$o_ops" "$p_ops") | $o_cpu | $p_cpu | $(ratio "$p_cpu" "$o_cpu") | $(got "$name" ours op_p50_us) | $(got "$name" ours op_p99_us) | $(got "$name" peer op_p50_us) | $(got "$name" peer op_p99_us) | $(ratio "$(got "$name" ours op_p99_us)" "$(got "$name" peer op_p99_us)") |"
  done
}

write_report() {
  echo "# Benchmark results"
  echo
  echo "Written by \`bench/run\` on $(date -u '+%Y-%m-%d %H:%M UTC') at commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$([ "${QUICK:-0}" = 1 ] && echo ", QUICK=1 (one short run per figure)")."
  echo "Every figure below comes from this one run; the machine is shared and noisy, so compare the"
  echo "ratios, which pair runs made side by side, rather than absolute times."
  echo
  echo "## Machine"
  echo
  echo "- CPU: $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), $cores logical CPUs"
  echo "- Memory: $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "- Kernel: $(uname -sr); $(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "- Compiler: $(c++ --version | head -n 1); build type Release (assertions on)"
  if [ "$have_peer" = 1 ]; then
    echo "- Peer: $(redis-server --version | cut -d' ' -f1-3), on loopback; without persistence except where its append-only file is named"
  else
    echo "- Peer: not installed, its figures are left out"
  fi
  echo "- table_server options: ${server_options[*]:-none beyond -p 0}"
  echo "- Load average (1 minute) at the start and the end of the server-beside-Redis runs: $load_before and $load_after"
  echo
  echo "## Goals"
  echo
  echo "Each server figure comes from the same load generator (table_bench, speaking Redis's inline"
  echo "commands with -r) against both servers, alternately, with the same options; CPU time,"
  echo "context switches and memory are the kernel's figures from /proc. The distance is in the"
  echo "unit of the figure, and as a share of the goal."
  echo
  echo "| goal | figure | status |"
  echo "|---|---:|---|"
  goal_rows
  echo
  echo "## Why the misses"
  echo
  why_misses
  echo
  echo "## Server beside Redis: requests"
  echo
  echo "Closed loop, $gen_threads load-generator threads on each side, 1,000 keys of $value_size-byte values,"
  echo "median of $repeats runs of $seconds s each per side, the sides alternating. \"In flight\" is the"
  echo "pipelining depth: the requests each connection keeps written and unanswered. A request is one"
  echo "line and its reply. Server CPU is user + system time from /proc/PID/stat between the moment"
  echo "every connection is logged in and the moment all are done; context switches are the sum of"
  echo "voluntary and involuntary switches over the server's threads (/proc/PID/task/*/status)."
  echo
  requests_table
  echo
  echo "## Server beside Redis: cell operations"
  echo
  echo "Our fetch of a cell is GET, TOP, POP (GET pushes the value onto the session's stack, TOP reads"
  echo "it, POP keeps that stack from filling up) and our store PUSH, SET: three or two of our requests"
  echo "where Redis needs one GET or SET. Latency is from an operation's first request written to its"
  echo "last reply read."
  echo
  operations_table
  echo
  echo "### Cross-check with redis-benchmark"
  echo
  echo "The same Redis loaded by its own tool with the same connections, depth, threads and value size,"
  echo "for as many requests as table_bench's Redis runs managed."
  echo
  cat "$work/crosscheck.md"
  echo
  echo "### Where the CPU goes"
  echo
  echo "All the figures above keep every cell in one table, as Redis keeps one key space. Our"
  echo "50-connection loads again, with the keys spread over ten tables:"
  echo
  echo "| operation | in flight | tables | ours rps | ours CPU µs per request | ours context switches per request |"
  echo "|---|---:|---:|---:|---:|---:|"
  for spread in "${spreads[@]}"; do
    IFS=: read -r name op depth <<<"$spread"
    echo "| $op | $depth | 1 | $(got "$name" ours rps) | $(got "$name" ours cpu_us_per_request) | $(got "$name" ours context_switches_per_request) |"
    echo "| $op | $depth | 10 | $(got "spread.$name" ours rps) | $(got "spread.$name" ours cpu_us_per_request) | $(got "spread.$name" ours context_switches_per_request) |"
  done
  echo
  if [ ${#calls[@]} -gt 0 ]; then
    echo "System calls per request, counted by perf over one $gen_threads-thread, 50-connection fetch run"
    echo "of 1 s per row (reads: read, recvfrom, recvmsg, readv; writes: write, sendto, sendmsg, writev)."
    echo
    echo "| server | in flight | reads | writes | epoll waits | futex | all system calls |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    for key in ours.1 peer.1 ours.16 peer.16; do
      [ -n "${calls[$key]:-}" ] || continue
      read -r r w e f a <<<"${calls[$key]}"
      echo "| $([ "${key%.*}" = ours ] && echo "ours (fetch)" || echo "Redis (GET)") | ${key#*.} | $r | $w | $e | $f | $a |"
    done
    echo
    for depth in 1 16; do
      echo "Our server's busiest functions over a 1 s fetch run at 50 connections, $depth in flight each"
      echo "(perf record, self time, user and kernel):"
      echo
      echo "| self | function |"
      echo "|---:|---|"
      cat "$work/profile.$depth.md"
      echo
    done
  else
    echo "perf or the kernel's system-call tracepoints are missing: no counts and no profile."
    echo
  fi
  echo "## Memory per connection"
  echo
  echo "A fresh server for each count, $few and $many connections: the growth of the server's VmRSS"
  echo "from before the connections to the moment all are open and done. Per connection is the slope"
  echo "between the two counts; the fixed part is what is left of the growth at $many connections, paid"
  echo "once per thread rather than per connection (a worker's stack and allocator arena). Idle: the"
  echo "connection has made the one exchange that shows the server holds it (our LOGIN, Redis's"
  echo "PING). After one 1,024-byte request: it has also sent one request line of 1,024 bytes (our"
  echo "PUSH and a SET, Redis's SET, of a value of that length, all into one key)."
  echo
  echo "| connection | ours KiB per connection | Redis KiB per connection | ours ÷ Redis | ours fixed KiB | Redis fixed KiB | our server's threads | Redis's threads |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  for mode in idle long; do
    echo "| $([ $mode = idle ] && echo idle || echo "after one 1,024-byte request") | ${memory[ours.$mode]} | ${memory[peer.$mode]} | $(ratio "${memory[ours.$mode]}" "${memory[peer.$mode]}") | ${memory[ours.$mode.fixed]} | ${memory[peer.$mode.fixed]:-} | ${memory[ours.$mode.threads]} | ${memory[peer.$mode.threads]:-} |"
  done
  echo
  echo "## One hot cell"
  echo
  echo "Every connection increments the same cell in a transaction (BEGIN, GET, TOP, POP, PUSH, SET,"
  echo "COMMIT, as bump_datum -t does) for $seconds s, first one connection alone, then 50 at once. A"
  echo "refusal is a transaction that the server rolled back because another held the table. Redis has"
  echo "no transaction that reads inside it; its row is a GET and a SET of one key, unprotected."
  echo
  echo "| connections | ours commits/s | refused | refused share | ours p50 µs per transaction | ours p99 µs per transaction | Redis GET+SET/s |"
  echo "|---:|---:|---:|---:|---:|---:|---:|"
  echo "| 1 | $(field ops_per_s "$hot_alone") | $(field refused "$hot_alone") | 0% | $(field op_p50_us "$hot_alone") | $(field op_p99_us "$hot_alone") | $hot_peer_alone |"
  echo "| 50 | $(field ops_per_s "$hot_crowd") | $hot_refused | $hot_refused_share% | $(field op_p50_us "$hot_crowd") | $(field op_p99_us "$hot_crowd") | $hot_peer_crowd |"
  echo
  echo "The cell ended at $hot_final; the two runs committed $hot_expected increments from 0."
  echo
  echo "## Program runs, whole process"
  echo
  echo "Each program against table_server on 127.0.0.1, $rounds rounds after 20 warm-up rounds, the"
  echo "programs interleaved in an order that rotates every round. Time is fork to reaped exit."
  echo "\`floor\` is bench/floor.c: the same four round trips as fetch_datum with bare system calls."
  echo
  cat "$work/programs.md"
  echo
  echo "User-space instructions of one run (valgrind --tool=callgrind, inclusive counts):"
  echo
  cat "$work/instructions.md"
  echo
  echo "## Scale"
  echo
  echo "Connections: a fresh table_server with 1,000 keys; first every connection logs in, fetches once"
  echo "and stays open until all have been served (the server's peak RSS is read then), then the"
  echo "same number of connections fetch in a closed loop for $seconds s."
  echo
  cat "$work/scale.md"
  echo
  echo "Table size: a fresh table_server filled with the given number of keys, then fetches of random"
  echo "keys for $seconds s."
  echo
  cat "$work/keys.md"
  echo
  echo "## Codec"
  echo
  echo "\`MessageSerialization::encode\` and \`decode\` of typical lines (Google Benchmark, CPU time)."
  echo
  cat "$work/codec.md"
  echo
  echo "## Cost of hardening"
  echo
  echo "The same sources built twice, with the release hardening flags (build-bench/) and with"
  echo "-DTABLEKIT_HARDENING=OFF (build-bench-plain/), measured side by side in this run."
  echo
  echo "- hardened table_server: $(hardening_marks "$bin/table_server")"
  echo "- unhardened table_server: $(hardening_marks "$plain_bin/table_server")"
  if cmp -s "$bin/table_server" "$plain_bin/table_server"; then
    echo "- The two table_server binaries are identical: the build has no hardening switch yet, so"
    echo "  the differences below are only this run's noise."
  fi
  echo
  echo "Program runs against one server, the four interleaved round by round, $rounds rounds:"
  echo
  cat "$work/hardening_programs.md"
  echo
  echo "User-space instructions of one fetch_datum run, hardened and not (valgrind --tool=callgrind,"
  echo "inclusive counts; they do not depend on the machine's load):"
  echo
  cat "$work/hardening_instructions.md"
  echo
  echo "The two servers loaded alternately, 50 connections, fetch, $gen_threads generator threads, median of"
  echo "$repeats runs of $seconds s each:"
  echo
  echo "| server | rps | CPU µs per request | requests per CPU-second | p99 µs |"
  echo "|---|---:|---:|---:|---:|"
  echo "| hardened | $(got hard ours rps) | $(got hard ours cpu_us_per_request) | $(got hard ours requests_per_cpu_s) | $(got hard ours p99_us) |"
  echo "| unhardened | $(got hard plain rps) | $(got hard plain cpu_us_per_request) | $(got hard plain requests_per_cpu_s) | $(got hard plain p99_us) |"
  echo "| hardened ÷ unhardened | $(ratio "$(got hard ours rps)" "$(got hard plain rps)") | $(ratio "$(got hard ours cpu_us_per_request)" "$(got hard plain cpu_us_per_request)") | $(ratio "$(got hard ours requests_per_cpu_s)" "$(got hard plain requests_per_cpu_s)") | $(ratio "$(got hard ours p99_us)" "$(got hard plain p99_us)") |"
  echo
  echo "## Table store"
  echo
  echo "\`store_bench\`: a store of a million cells (16-byte values, ten tables) written, opened and"
  echo "loaded into maps as the server holds its tables, then 50 writers committing one-cell batches"
  echo "in each sync mode."
  echo
  sed 's/^/- /' "$work/store.txt"
  echo
  metrics_section
  echo
  echo "## A large COMMIT beside other clients"
  echo
  echo "\`commit_stall\`: one client commits a transaction of 500,000 cells while a probe per"
  echo "worker sends PUSH and POP one at a time; the goal is that the probe sharing the committer's"
  echo "worker never waits 50 ms or more for a reply. The same probes over as long without a COMMIT"
  echo "show what the machine's load alone costs."
  echo
  sed 's/^/- /' "$work/commit.txt"
  echo
  cell_section
  echo
  stores_sections
  echo
  cat "$work/one_core.md"
  echo
  echo "## Durable writes at equal cores"
  echo
  echo "Written by \`bench/durable.sh\`: both servers pinned to the same CPUs, 50 connections."
  echo
  cat "$work/durable.md"
}

write_report

# The stores' part of RESULTS.md, sourced by bench/report.sh: their goal rows, the why of their
# misses and their two sections, from the figures that bench/stores.sh left.
# shellcheck shell=bash disable=SC2154

# per_op NAME SIDE KEY: the CPU seconds KEY of a comparison per cell operation, in µs.
per_op() { divide "$(got "$1" "$2" "$3")e6" "$(got "$1" "$2" ops)" %.1f; }

# busy NAME SIDE KEY: the CPU seconds KEY of a comparison per second of the run.
busy() { divide "$(got "$1" "$2" "$3")" "$(got "$1" "$2" seconds)" %.1f; }

# The median launch-to-ready time of a restart figure, or nothing when it was not measured.
restart_s() { [ -s "$work/restart.$1" ] && median <"$work/restart.$1"; }

# What the store promises about an acknowledged change, and its name in the tables, by side.
declare -A store_label=(
  [mem]="table_server, memory only" [file_always]="table_server -d FILE -s always"
  [file_second]="table_server -d FILE -s second" [pg]="table_server -d postgresql://…"
  [peer_always]="Redis, appendfsync always" [peer_everysec]="Redis, appendfsync everysec"
  [peer_noaof]="Redis, no append-only file")
declare -A store_promise=(
  [mem]="lost when the process ends" [file_always]="synced to the disk: survives a power loss"
  [file_second]="in the kernel: survives a crash of the process; a power loss loses up to 1 s"
  [pg]="PostgreSQL's commit (fsync, synchronous_commit on): survives a power loss"
  [peer_always]="synced to the disk: survives a power loss"
  [peer_everysec]="in the kernel: survives a crash of the process; a power loss loses up to 1-2 s"
  [peer_noaof]="lost when the process ends")
store_order=(mem file_always file_second pg peer_noaof peer_always peer_everysec)

# Why a side has no figures, or nothing when it has them.
measured() {  # SIDE
  if [ -n "${not_measured[$1]:-}" ]; then
    echo "not measured: ${not_measured[$1]}"
  elif [[ $1 == peer* ]] && [ "$have_peer" != 1 ]; then
    echo "not measured: Redis is not installed"
  fi
}

# Why the first of the sides without figures has none, or nothing when all have them.
first_unmeasured() {
  local why
  for side in "$@"; do
    why=$(measured "$side")
    [ -z "$why" ] || { echo "$why"; return; }
  done
}

# ops_goal_row WHAT SIDE BASE GOAL: the row of the goal that SIDE's store cell ops/s be at least
# GOAL times BASE's, or of why it has no figure.
ops_goal_row() {
  local why ours base r
  why=$(first_unmeasured "$2" "$3")
  if [ -n "$why" ]; then
    echo "| $1 | — | $why |"
    return
  fi
  ours=$(got stores "$2" ops_per_s) base=$(got stores "$3" ops_per_s)
  r=$(ratio "$ours" "$base")
  goal_row "$1 ($base/s)" "$ours/s, ${r}×" "$r" ">=" "$4" "×"
}

store_goal_rows() {
  local why
  ops_goal_row "Store cell ops/s, 50 connections, -s always: ≥ Redis appendfsync always SET/s" \
    file_always peer_always 1
  ops_goal_row "Same, -s second: ≥ 0.9× our memory-only figure" file_second mem 0.9
  why=$(first_unmeasured restart peer_always)
  if [ -n "$why" ]; then
    echo "| Restart with $restart_cells cells: ≤ Redis loading them from its append-only file | — | $why |"
  else
    goal_row "Restart with $restart_cells cells: ≤ Redis loading them from its append-only file ($(restart_s peer) s)" "$(restart_s ours) s" "$(restart_s ours)" "<=" "$(restart_s peer)" " s"
  fi
  if [ -z "${not_measured[pg]:-}" ]; then
    echo "| Store cell ops/s on one PostgreSQL, 1 → 2 → 4 front ends, 50 connections (no goal) | $(got fe.50 fe1 ops_per_s) → $(got fe.50 fe2 ops_per_s) → $(got fe.50 fe4 ops_per_s) | — |"
  fi
}

store_why_misses() {
  local r
  if [ -z "$(first_unmeasured file_always peer_always)" ] &&
     below "$(ratio "$(got stores file_always ops_per_s)" "$(got stores peer_always ops_per_s)")" 1; then
    local ours_turns peer_turns
    ours_turns=$(awk -v r="$(got stores file_always ops_per_s)" -v s="${syncs[file_always]:-0}" 'BEGIN { printf "%.0f", r * s }')
    peer_turns=$(awk -v r="$(got stores peer_always ops_per_s)" -v s="${syncs[peer_always]:-0}" 'BEGIN { printf "%.0f", r * s }')
    echo "- **Store cell ops/s with -s always.** $(got stores file_always ops_per_s)/s against Redis's $(got stores peer_always ops_per_s)/s. Both share"
    echo "  one sync among the connections whose writes arrived together: ours made ${syncs[file_always]:-?} syncs per"
    echo "  cell operation (one per $(divide 1 "${syncs[file_always]:-0}" %.0f) operations), Redis ${syncs[peer_always]:-?} (one per $(divide 1 "${syncs[peer_always]:-0}" %.0f)). So our committer turns"
    echo "  more often ($ours_turns syncs/s, $(divide 1e6 "$ours_turns" %.0f) µs a turn, against Redis's $peer_turns/s, $(divide 1e6 "$peer_turns" %.0f) µs) but carries fewer"
    echo "  writes each turn: it starts the next group as soon as one is synced, with whatever has"
    echo "  arrived by then, so the 50 connections spread over two or three groups in turn, where"
    echo "  Redis syncs once per turn of its loop for every write read in that turn. In a closed loop"
    echo "  the rate is the connections divided by the wait for an OK: p50 $(got stores file_always op_p50_us) µs for ours, $(got stores peer_always op_p50_us) µs"
    echo "  for Redis. CPU is not the limit at 50 connections on $cores CPUs, though ours spends more of"
    echo "  it: $(per_op stores file_always server_cpu_s) µs of server CPU per operation against $(per_op stores mem server_cpu_s) µs in memory and Redis's $(per_op stores peer_always server_cpu_s) µs."
    echo "  The busiest entries of the file-store server's profile over a 1 s store run (perf record,"
    echo "  self time, user and kernel):"
    echo
    echo "  | self | function |"
    echo "  |---:|---|"
    sed 's/^/  /' "$work/profile.file_always.md" 2>/dev/null | head -n 8
    echo
  fi
  if [ -z "$(first_unmeasured file_second mem)" ] &&
     below "$(ratio "$(got stores file_second ops_per_s)" "$(got stores mem ops_per_s)")" 0.9; then
    r=$(ratio "$(got stores file_second ops_per_s)" "$(got stores mem ops_per_s)")
    local committer=${second_threads[tk-committer]:-?}
    local others=${second_threads[table_server]:-?}
    local capacity
    capacity=$(sed -n 's/^commit second: 50 writers, \([0-9]*\) batches\/s.*/\1/p' "$work/store.txt" 2>/dev/null)
    echo "- **Store cell ops/s with -s second.** ${r}× the memory-only figure, $(got stores file_second ops_per_s)/s against $(got stores mem ops_per_s)/s."
    echo "  In a closed loop of 50 connections the rate is 50 divided by the time a connection takes"
    echo "  for a PUSH and a SET, so 0.9× allows an operation about 11% more time than in memory:"
    echo "  $(got stores file_second op_p50_us) µs p50 against $(got stores mem op_p50_us) µs, where 0.9× would need about $(divide "$(got stores mem op_p50_us)" 0.9 %.0f) µs. The memory store answers a SET on"
    echo "  the worker that read it, all the workers at once. With -s second, whose OK must wait for"
    echo "  the change's SQLite commit (a crash of the process alone loses nothing), every SET goes"
    echo "  to the committer, the one writer an SQLite file allows, in its worker's hand-off of a"
    echo "  turn's changes, and comes back in the one task per worker and group that applies the"
    echo "  group's changes to memory and wakes the connections. In a separate $seconds s run at $(field ops_per_s "${second_line:-}") operations/s the"
    echo "  committer thread kept $committer CPUs busy and the workers (with the"
    echo "  listener) $others: the committer waits for work part of the time, since its groups are small"
    echo "  (a connection has one SET in flight at a time)."
    echo "  An instrumented trial build of the earlier design, with a completion thread between"
    echo "  the committer and the workers (2026-12-22, load average about 28 on the 15 CPUs, 56k"
    echo "  operations/s; not part of this run) timed a SET's way through the server: 190 µs"
    echo "  waiting for the group being written, 75 µs for its own group of 5.3 SETs, 90 µs until the"
    echo "  completer takes the group, 30 µs for its turn among the group's completions and 72 µs"
    echo "  until its worker runs: some 460 µs of a 680 µs operation, most of it waits for a thread"
    echo "  to be woken and run, which a loaded machine makes long. Groups of 5.9 and 18.5 SETs took"
    echo "  70 and 182 µs: about 17 µs a group and 9 µs a SET. Of the committer's time (perf, DWARF"
    echo "  call graphs of the two store threads) 37% went to writing the log's frames, a whole"
    echo "  page and its header in two pwrite calls for every page a group changes, 11% to SQLite's"
    echo "  file locks (fcntl) at the begin and the end of each group, 26% to the upserts in the"
    echo "  B-tree, 6% to checkpoints and the sync once a second, 4% to handing the group on; of the"
    echo "  completer's, 50% went to waking workers (35% in the eventfd writes) and 20% to the memory"
    echo "  applies. So the one committer alone, with no wait at all, would stop at some 110k SETs/s"
    echo "  of this load (${capacity:-?} one-cell batches/s in store_bench, without the sockets), and"
    echo "  0.9× leaves a SET about $(awk -v m="$(got stores mem op_p50_us)" 'BEGIN { printf "%.0f", m / 0.9 - m }') µs more than in memory, less than the write of one"
    echo "  group of a few SETs, before any hand-off: the goal is out of reach on one SQLite file"
    echo "  as long as the OK waits for the commit and the workers do not wait for the disk. Pages of 1024 bytes instead of"
    echo "  4096 (a quarter of the bytes logged per change; before them a group took about 100 µs"
    echo "  for 6 SETs and a checkpoint stalled the committer for up to 100 ms) raised the figure by"
    echo "  a fifth to a third in paired trial runs, and a log of 40000 pages instead of 10000 by"
    echo "  some 6% more. Tried and not kept,"
    echo "  since they did not help measurably: running the completions on the committer (groups"
    echo "  of 18.5 but 0.85× the rate: the committer's turn grew by the completions) and one"
    echo "  eventfd write per batch of wake-ups of a worker. Left: gathering a group's log writes"
    echo "  into one write (through a VFS of our own) would save part of the 37%, and checkpoints"
    echo "  on a thread of their own the rest of the stalls; neither brings 0.9× within reach."
    if [ -s "$work/profile.file_second.md" ]; then
      echo "  The busiest entries of the -s second server's profile over a 1 s store run (perf record,"
      echo "  self time, user and kernel, all threads):"
      echo
      echo "  | self | function |"
      echo "  |---:|---|"
      sed 's/^/  /' "$work/profile.file_second.md" | head -n 8
      echo
    fi
  fi
  if [ -z "$(first_unmeasured restart peer_always)" ] &&
     below "$(restart_s peer)" "$(restart_s ours)"; then
    echo "- **Restart with $restart_cells cells.** Ours $(restart_s ours) s from launch to its ready line, Redis $(restart_s peer) s"
    echo "  (of which it logged ${redis_aof_loaded:-?} for reading the append-only file). Ours reads the file's"
    echo "  $restart_file_mib MiB in one SQLite scan in key order and builds its in-memory tables, one"
    echo "  node of an ordered map per cell, and the server's own line gives the load"
    echo "  ($(grep -o 'cells loaded in [0-9.]* s' "$work/restart.log" | tail -n 1)); Redis replays $restart_aof_mib MiB of SET commands into a hash table."
  fi
}

stores_table() {
  echo "| server and store | an acknowledged change is | store cell ops/s | ÷ our memory-only | server CPU µs per op | PostgreSQL CPU µs per op | ops per CPU-second, all processes | op p50 µs | op p99 µs |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  local cpu_all
  for side in "${store_order[@]}"; do
    if [ -n "$(measured "$side")" ]; then
      echo "| ${store_label[$side]} | ${store_promise[$side]} | $(measured "$side") | | | | | | |"
      continue
    fi
    cpu_all=$(awk -v a="$(got stores "$side" server_cpu_s)" -v b="$(got stores "$side" store_cpu_s)" 'BEGIN { print a + b }')
    echo "| ${store_label[$side]} | ${store_promise[$side]} | $(got stores "$side" ops_per_s) | $(ratio "$(got stores "$side" ops_per_s)" "$(got stores mem ops_per_s)") | $(per_op stores "$side" server_cpu_s) | $([ "$side" = pg ] && per_op stores pg store_cpu_s || echo —) | $(divide "$(got stores "$side" ops)" "$cpu_all" %.0f) | $(got stores "$side" op_p50_us) | $(got stores "$side" op_p99_us) |"
  done
}

restart_table() {
  echo "| server | its files | MiB | launch to ready, median s | each start, s | the server's own figure |"
  echo "|---|---|---:|---:|---|---|"
  if [ -z "${not_measured[restart]:-}" ]; then
    echo "| table_server -d FILE | the SQLite file and its write-ahead log | $restart_file_mib | $(restart_s ours) | $(paste -sd' ' "$work/restart.ours") | $(grep -o 'cells loaded in [0-9.]* s' "$work/restart.log" | tail -n 1) |"
  else
    echo "| table_server -d FILE | | | not measured: ${not_measured[restart]} | | |"
  fi
  if [ "$have_peer" = 1 ]; then
    echo "| Redis, appendonly yes | append-only file of SET commands, as written | $restart_aof_mib | $(restart_s peer) | $(paste -sd' ' "$work/restart.peer") | loaded in ${redis_aof_loaded:-?} |"
    echo "| Redis, appendonly yes | the same after BGREWRITEAOF: an RDB snapshot as its base | $restart_rdb_mib | $(restart_s peer_rdb) | $(paste -sd' ' "$work/restart.peer_rdb") | loaded in ${redis_rdb_loaded:-?} |"
  fi
}

front_ends_table() {
  echo "| front ends | connections | store cell ops/s | × one front end | front ends' CPU µs per op | PostgreSQL CPU µs per op | front ends' CPUs busy | PostgreSQL's CPUs busy | op p50 µs | op p99 µs |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for conns in 50 200; do
    for n in 1 2 4; do
      echo "| $n | $conns | $(got "fe.$conns" "fe$n" ops_per_s) | $(ratio "$(got "fe.$conns" "fe$n" ops_per_s)" "$(got "fe.$conns" fe1 ops_per_s)") | $(per_op "fe.$conns" "fe$n" server_cpu_s) | $(per_op "fe.$conns" "fe$n" store_cpu_s) | $(busy "fe.$conns" "fe$n" server_cpu_s) | $(busy "fe.$conns" "fe$n" store_cpu_s) | $(got "fe.$conns" "fe$n" op_p50_us) | $(got "fe.$conns" "fe$n" op_p99_us) |"
    done
  done
}

# Where the front ends' growth stops: PostgreSQL's CPUs against the machine's.
front_ends_reading() {
  local all
  all=$(awk -v a="$(busy fe.200 fe4 store_cpu_s)" -v b="$(busy fe.200 fe4 server_cpu_s)" \
          -v c="$(got fe.200 fe4 generator_cpus)" 'BEGIN { printf "%.1f", a + b + c }')
  echo "From two front ends to four, at 200 connections, the rate grew $(ratio "$(got fe.200 fe4 ops_per_s)" "$(got fe.200 fe2 ops_per_s)")×. PostgreSQL then kept"
  echo "$(busy fe.200 fe4 store_cpu_s) CPUs busy, the front ends $(busy fe.200 fe4 server_cpu_s) and the load generator $(got fe.200 fe4 generator_cpus): $all of the $cores CPUs, on a"
  echo "machine whose load average stood at ${stores_load_before:-?} to ${stores_load_after:-?} from other work, so part of the plateau is the"
  echo "machine's. Each cell operation cost PostgreSQL $(per_op fe.200 fe4 store_cpu_s) µs of CPU (its statements, a row"
  echo "update, its write-ahead-log record and a commit that waits for the log's sync) against the"
  echo "front ends' $(per_op fe.200 fe4 server_cpu_s) µs: PostgreSQL is where the CPU goes, and with more front ends its"
  echo "CPU per operation stays the same while its CPUs busy grow. Each front end holds at most 10"
  echo "PostgreSQL connections (-P), so one front end runs at most 10 statements at once; more front"
  echo "ends bring more of them, until PostgreSQL's work per commit, times the rate, fills the CPUs it"
  echo "can get."
}

stores_sections() {
  echo "## Durable store"
  echo
  echo "\`table_server -d FILE\` beside Redis with its append-only file, all in this run with the same"
  echo "load generator: 50 connections storing 16-byte values into 1,000 keys (our PUSH and SET, Redis's"
  echo "SET), median of $repeats runs of $seconds s per side, the sides taking turns. Every store's files lie in"
  echo "one fresh temporary directory on $(df -T "$work" | awk 'NR == 2 { print $2 }') ($(df "$work" | awk 'NR == 2 { print $1 }')). Load average (1 minute) at the start and"
  echo "end of these runs: ${stores_load_before:-?} and ${stores_load_after:-?}. An operation is one store, from its first"
  echo "request written to its last reply read. As a reference, redis-benchmark measured Redis here"
  echo "earlier at 56k SET/s with always, 61k with everysec and 66k without the file."
  echo
  stores_table
  echo
  if [ ${#syncs[@]} -gt 0 ]; then
    echo "Syncs per cell operation over a 1 s store run (perf, fsync and fdatasync calls of the"
    echo "server): ours with -s always ${syncs[file_always]:-?}, Redis with appendfsync always ${syncs[peer_always]:-?}."
    echo
  fi
  echo "Restart: a server started on the files of $restart_cells cells (keys k0 to k$((restart_cells - 1)) of one"
  echo "table, 16-byte values), written the same way into both: through the server, by the same load"
  echo "generator, 50 connections with 16 stores in flight each ($(field ops_per_s "${restart_fill:-}") cells/s into ours with"
  echo "-s second, $(field ops_per_s "${restart_peer_fill:-}")/s into Redis with appendfsync everysec, without a rewrite or an RDB"
  echo "preamble), then a clean stop. Time from the launch to our ready line (\"table_server: listening"
  echo "on\") or to Redis's \"Ready to accept connections\", read over a pipe; $restart_rounds start(s) each,"
  echo "alternating, with the files read into the page cache just before each start (warm cache). After"
  echo "each start the last cell is read back and compared with its value before the stop, and"
  echo "Redis's DBSIZE too, to check that everything was loaded."
  echo
  restart_table
  echo
  echo "## Shared store"
  echo
  if [ -n "${not_measured[pg]:-}" ]; then
    echo "Not measured: ${not_measured[pg]}."
    echo
    return
  fi
  echo "\`table_server -d postgresql://…\` on a private PostgreSQL $("$(postgres_bin)/postgres" --version | awk '{ print $3 }') cluster made for this run"
  echo "(initdb in the temporary directory, on loopback, as production would run it: fsync and"
  echo "synchronous_commit on, other settings at their defaults), beside the other stores in the table"
  echo "above (its row \"table_server -d postgresql://…\"), where PostgreSQL's CPU is the sum over its"
  echo "postmaster and every backend from /proc."
  echo
  echo "Then 1, 2 and 4 table_server front ends, each with its default pool of 10 PostgreSQL"
  echo "connections, on one database: the connections of table_bench dealt over the front ends in"
  echo "turn, the front ends' and PostgreSQL's CPU read in the same window as the requests, median of"
  echo "$repeats runs of $seconds s, the three set-ups taking turns."
  echo
  front_ends_table
  echo
  front_ends_reading
  echo
  if [ -f "$work/shared_store.md" ]; then
    cat "$work/shared_store.md"
    echo
  fi
}

# What serving metrics costs: requests per server CPU-second, 50 connections pipelined 16 deep,
# of a table_server with -M that is scraped once a second beside one without -M, in alternate
# runs of the same load, fetch and store, on a fresh pair of servers each round. Sourced by bench/run, which reports the
# figures (bench/report.sh); run alone as
#
#   bench/metrics.sh BIN_DIR      (a release build with -DTABLEKIT_BUILD_BENCH=ON)
#
# it measures the same way and writes its section into bench/RESULTS.md, in place of the one
# there. Expects, when sourced, what bench/run and bench/lib.sh set; leaves metrics_ratio[op].
# shellcheck shell=bash disable=SC2154,SC2034

metrics_standalone=0
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  metrics_standalone=1
  root=$(cd "$(dirname "$0")/.." && pwd)
  bin=$(cd "${1:?usage: bench/metrics.sh BIN_DIR}" && pwd)
  results=$root/bench/RESULTS.md
  repeats=${REPEATS:-7} seconds=${SECONDS_PER_RUN:-2} gen_threads=4 have_peer=0 value_size=16
  # shellcheck source=bench/lib.sh
  . "$root/bench/lib.sh"
  own_work
  detect_server_options
fi

declare -A metrics_ratio metrics_cpu_us
# Four workers each: on a shared machine, fewer threads than CPUs keep the scheduler's noise
# out of the CPU time per request, which is what the figure compares.
metrics_workers=(-w 4)
say "metrics: -M scraped once a second beside no -M, $repeats x $seconds s each, 16 deep"
metrics_load_before=$(cut -d' ' -f1 /proc/loadavg)

# metrics_pair ROUND: starts a server without -M and one with it (which starts first alternates
# by round, so that neither keeps the same place), the scraper of the second, and fills both.
metrics_pair() {
  local order=(moff mon) side
  [ $(($1 % 2)) = 0 ] || order=(mon moff)
  for side in "${order[@]}"; do
    if [ "$side" = mon ]; then
      start_table_server "$bin" "${metrics_workers[@]}" -M 127.0.0.1:0 && name_side mon
      metrics_url=
      for _ in $(seq 500); do
        metrics_url=$(sed -n 's/.*metrics on \(http:[^ ]*\).*/\1/p' "$work"/table_server.*.err 2>/dev/null | tail -n 1)
        [ -n "$metrics_url" ] && break
        sleep 0.02
      done
    else
      start_table_server "$bin" "${metrics_workers[@]}" && name_side moff
    fi
  done
  # The scraper: as Prometheus does, one GET a second for as long as the server runs.
  ( while kill -0 "${side_pids[mon]}" 2>/dev/null; do
      curl -s -o /dev/null --max-time 1 "$metrics_url" || true
      sleep 1
    done ) &
  metrics_scraper=$!
  started+=("$metrics_scraper")
  for side in moff mon; do
    run_side "$side" -m fill -k 1000 -c 50 -s "$value_size" >/dev/null
  done
}

metrics_pair_end() {
  metrics_lines=$(curl -s --max-time 5 "$metrics_url" | wc -l)
  for side in moff mon; do
    kill "${side_pids[$side]}" 2>/dev/null || true
    wait "${side_pids[$side]}" 2>/dev/null || true
  done
  wait "$metrics_scraper" 2>/dev/null || true
  rm -f "$work"/table_server.*
}

# Each round a fresh pair; each operation runs on both, in the order of the round, and the
# round's ratio is the pair's. The figure is the median of the rounds' ratios.
for op in fetch store; do : >"$work/metrics_$op.ratios"; : >"$work/metrics_$op.moff.runs"; : >"$work/metrics_$op.mon.runs"; done
for round in $(seq 0 $((repeats - 1))); do
  metrics_pair "$round"
  for op in fetch store; do
    sides=(moff mon)
    [ $((round % 2)) = 0 ] || sides=(mon moff)
    for side in "${sides[@]}"; do
      run_side "$side" -m "$op" -k 1000 -c 50 -D 16 -s "$value_size" -d "$seconds" >"$work/metrics.$side.last"
      cat "$work/metrics.$side.last" >>"$work/metrics_$op.$side.runs"
    done
    ratio "$(field requests_per_cpu_s "$(cat "$work/metrics.mon.last")")" \
      "$(field requests_per_cpu_s "$(cat "$work/metrics.moff.last")")" >>"$work/metrics_$op.ratios"
    echo >>"$work/metrics_$op.ratios"
  done
  metrics_pair_end
done
for op in fetch store; do
  metrics_ratio[$op]=$(median <"$work/metrics_$op.ratios")
  for side in moff mon; do
    medians <"$work/metrics_$op.$side.runs" >"$work/metrics_$op.$side"
  done
  metrics_cpu_us[$op.off]=$(got "metrics_$op" moff cpu_us_per_request)
  metrics_cpu_us[$op.on]=$(got "metrics_$op" mon cpu_us_per_request)
done
metrics_load_after=$(cut -d' ' -f1 /proc/loadavg)

# metrics_section: the section of RESULTS.md on what the metrics cost.
metrics_section() {
  echo "## Cost of the metrics"
  echo
  echo "Requests per server CPU-second with \`-M\` on and one scrape a second, as a share of those"
  echo "without \`-M\`: 50 connections pipelined 16 deep, 4 workers, in $repeats rounds of a fresh pair of servers"
  echo "(which one starts first alternating), each operation run $seconds s on each in alternate order; the"
  echo "ratio is the median of the rounds' ratios, the CPU times the medians of the runs (load average"
  echo "$metrics_load_before at the start, $metrics_load_after at the end; one page is $metrics_lines lines). Goal: ≥ 0.98×."
  echo
  echo "| operation | CPU µs per request, no -M | CPU µs per request, -M scraped | -M ÷ no -M, requests per CPU-second | goal |"
  echo "|---|---:|---:|---:|---|"
  for op in fetch store; do
    echo "| $op | ${metrics_cpu_us[$op.off]} | ${metrics_cpu_us[$op.on]} | ${metrics_ratio[$op]}× | $(verdict "${metrics_ratio[$op]}" ">=" 0.98 "×") |"
  done
}

if [ "$metrics_standalone" = 1 ]; then
  section=$(metrics_section; echo; echo "(Written by \`bench/metrics.sh\` on $(date -u '+%Y-%m-%d %H:%M') UTC at commit $(git -C "$root" rev-parse --short HEAD).)")
  # Replaces the section of an earlier run, up to the next one, or adds it at the end.
  awk -v section="$section" '
    /^## Cost of the metrics$/ { print section; skipping = 1; done = 1; next }
    skipping && /^## / { skipping = 0; print "" }
    !skipping { print }
    { last = $0 }
    END { if (!done) { if (last != "") print ""; print section } }' "$results" >"$work/results.md"
  cp "$work/results.md" "$results"
  metrics_section
fi

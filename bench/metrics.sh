# What serving metrics costs: requests per server CPU-second, 50 connections pipelined 16 deep,
# of a table_server with -M that is scraped once a second beside one without -M, in alternate
# runs of the same load (compare), fetch and store. Sourced by bench/run, which reports the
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
  work=$(mktemp -d)
  started=()
  metrics_cleanup() {
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
  }
  trap metrics_cleanup EXIT
  trap 'exit 130' INT TERM
  detect_server_options
fi

declare -A metrics_ratio metrics_cpu_us
say "metrics: -M scraped once a second beside no -M, $repeats x $seconds s each, 16 deep"
metrics_load_before=$(cut -d' ' -f1 /proc/loadavg)
start_table_server "$bin" && name_side moff
start_table_server "$bin" -M 127.0.0.1:0 && name_side mon
metrics_url=
for _ in $(seq 500); do
  metrics_url=$(grep -ho 'metrics on http://[^ ]*' "$work"/table_server.*.err 2>/dev/null | sed 's/metrics on //' | head -n 1 || true)
  [ -n "$metrics_url" ] && break
  sleep 0.02
done
# The scraper: as Prometheus does, one GET a second for as long as the runs last.
( while kill -0 "${side_pids[mon]}" 2>/dev/null; do
    curl -s -o /dev/null --max-time 1 "$metrics_url" || true
    sleep 1
  done ) &
metrics_scraper=$!
started+=("$metrics_scraper")
for side in moff mon; do
  run_side "$side" -m fill -k 1000 -c 50 -s "$value_size" >/dev/null
done
for op in fetch store; do
  compare "metrics_$op" moff mon -- -m "$op" -k 1000 -c 50 -D 16 -s "$value_size" -d "$seconds"
  metrics_ratio[$op]=$(ratio "$(got "metrics_$op" mon requests_per_cpu_s)" "$(got "metrics_$op" moff requests_per_cpu_s)")
  metrics_cpu_us[$op.on]=$(got "metrics_$op" mon cpu_us_per_request)
  metrics_cpu_us[$op.off]=$(got "metrics_$op" moff cpu_us_per_request)
done
metrics_scrapes=$(curl -s --max-time 5 "$metrics_url" | wc -l)
kill "$metrics_scraper" 2>/dev/null || true
wait "$metrics_scraper" 2>/dev/null || true
for side in moff mon; do
  kill "${side_pids[$side]}" 2>/dev/null || true
  wait "${side_pids[$side]}" 2>/dev/null || true
done
metrics_load_after=$(cut -d' ' -f1 /proc/loadavg)

# metrics_section: the section of RESULTS.md on what the metrics cost.
metrics_section() {
  echo "## Cost of the metrics"
  echo
  echo "Requests per server CPU-second with \`-M\` on and one scrape a second, as a share of those"
  echo "without \`-M\`: 50 connections pipelined 16 deep, the median of $repeats alternate runs of $seconds s"
  echo "each (load average $metrics_load_before at the start, $metrics_load_after at the end; one page is"
  echo "$metrics_scrapes lines). Goal: ≥ 0.98×."
  echo
  echo "| operation | CPU µs per request, no -M | CPU µs per request, -M scraped | -M ÷ no -M, requests per CPU-second | goal |"
  echo "|---|---:|---:|---:|---|"
  for op in fetch store; do
    echo "| $op | ${metrics_cpu_us[$op.off]} | ${metrics_cpu_us[$op.on]} | ${metrics_ratio[$op]}× | $(verdict "${metrics_ratio[$op]}" ">=" 0.98 "×") |"
  done
}

if [ "$metrics_standalone" = 1 ]; then
  section=$(metrics_section; echo "(Written by \`bench/metrics.sh\` on $(date -u '+%Y-%m-%d %H:%M') UTC at commit $(git -C "$root" rev-parse --short HEAD).)")
  # Replaces the section of an earlier run, up to the next one, or adds it at the end.
  awk -v section="$section" '
    /^## Cost of the metrics$/ { print section; skipping = 1; done = 1; next }
    skipping && /^## / { skipping = 0; print "" }
    !skipping { print }
    END { if (!done) { print ""; print section } }' "$results" >"$work/results.md"
  cp "$work/results.md" "$results"
  metrics_section
fi

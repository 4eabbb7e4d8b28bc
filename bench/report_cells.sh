# The cells' part of RESULTS.md, sourced by bench/report.sh (or by bench/cells.sh run alone):
# their goal rows and their section, from the figures that bench/cells.sh left.
# shellcheck shell=bash disable=SC2154

cell_memory() { [ -s "$work/cells.memory.$1" ] && median <"$work/cells.memory.$1" || echo 0; }

# busy_cpus NAME SIDE: the CPUs a side kept busy, from its requests per second and its CPU
# time per request.
busy_cpus() {
  awk -v r="$(got "$1" "$2" rps)" -v c="$(got "$1" "$2" cpu_us_per_request)" 'BEGIN { printf "%.2f", r * c / 1e6 }'
}

cell_goal_rows() {
  local ours peer r
  ours=$(cell_memory ours) peer=$(cell_memory peer)
  r=$(ratio "$ours" "$peer")
  echo "| Memory per key, $cell_keys keys of 16-byte values: ≤ 1.0× Redis ($peer B) | $ours B, ${r}× | $(verdict "$r" "<=" 1 "×") |"
  if [ "$cells_pinned" = 1 ]; then
    for depth in 16 64; do
      r=$(ratio "$(got "cells$depth" ours4 rps)" "$(got "cells$depth" ours1 rps)")
      echo "| SET to one table from 4 cores, 50 connections, $depth in flight: ≥ 3× the one-core figure ($(got "cells$depth" ours1 rps) requests/s) | $(got "cells$depth" ours4 rps)/s, ${r}× | $(verdict "$r" ">=" 3 "×") |"
    done
  else
    echo "| SET to one table from 4 cores: ≥ 3× the one-core figure | — | not measured: fewer than 8 CPUs |"
  fi
}

cell_section() {
  echo "## Cells"
  echo
  echo "Memory: a fresh server for each of $repeats rounds, filled with keys k0 to k$((cell_keys - 1)) of"
  echo "16-byte values by 50 connections; the growth of its resident memory (VmRSS) from the moment"
  echo "every connection is logged in to the end of the fill, per key, median of the rounds: ours"
  echo "$(cell_memory ours) B, Redis $(cell_memory peer) B."
  echo
  [ "$cells_pinned" = 1 ] || { echo "Writes from 4 cores: not measured, fewer than 8 CPUs."; return; }
  echo "Writes to one table: 50 connections storing 16-byte values into 1,000 keys of one table,"
  echo "median of $repeats runs of $seconds s per side, the sides alternating. Ours on CPU $one with one"
  echo "worker (-w 1), and on CPUs $four with four (-w 4); Redis on CPU $one; the load generator on"
  echo "CPUs $rest, with a thread for each. Our store is a PUSH and a SET, two requests; Redis's is"
  echo "one SET. CPUs busy is the server's CPU time per second of the run. Load average (1 minute)"
  echo "at the start and the end of these runs: $cells_load_before and $cells_load_after, on $(nproc) CPUs."
  echo
  echo "| in flight | server | requests/s | CPU µs per request | CPUs busy | context switches per request | p99 µs |"
  echo "|---:|---|---:|---:|---:|---:|---:|"
  local depth side label
  for depth in 16 64; do
    for side in ours1 ours4 peer1; do
      [ -s "$work/cells$depth.$side" ] || continue
      case $side in
        ours1) label="ours, 1 core" ;; ours4) label="ours, 4 cores" ;; peer1) label="Redis, 1 core" ;;
      esac
      echo "| $depth | $label | $(got "cells$depth" "$side" rps) | $(got "cells$depth" "$side" cpu_us_per_request) | $(busy_cpus "cells$depth" "$side") | $(got "cells$depth" "$side" context_switches_per_request) | $(got "cells$depth" "$side" p99_us) |"
    done
  done
  echo
  local futex all
  for depth in 16 64; do
    [ -n "${calls[cells$depth.ours4]:-}" ] || continue
    read -r _ _ _ futex all <<<"${calls[cells$depth.ours4]}"
    echo "- $depth in flight, ours on 4 cores: $futex futex calls and $all system calls per request."
  done
  for depth in 16 64; do
    if awk -v b="$(busy_cpus "cells$depth" ours4)" 'BEGIN { exit !(b < 3.6) }'; then
      echo "- $depth in flight: ours on 4 cores kept $(busy_cpus "cells$depth" ours4) of its 4 CPUs busy, so what fed"
      echo "  it (the load generator, and the machine's other processes, which share its CPUs), not its"
      echo "  own CPUs, set that rate; at the CPU time per request it measured, 4 busy CPUs would serve $(awk -v c="$(got "cells$depth" ours4 cpu_us_per_request)" 'BEGIN { printf "%.0f", 4e6 / c }') requests/s, $(awk -v c="$(got "cells$depth" ours4 cpu_us_per_request)" -v o="$(got "cells$depth" ours1 rps)" 'BEGIN { printf "%.2f", 4e6 / c / o }')× the one-core figure."
    fi
  done
}

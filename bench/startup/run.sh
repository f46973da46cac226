#!/usr/bin/env bash
# Start-up to first paint of the host beside a bare web view window, plus the asset unpacking
# benchmark and the binary size. "First paint" is the same on both sides: the page's root holds
# content and two animation frames have passed (an async script the window awaits). The host is
# measured as shipped: its asset table packed at Brotli quality 11, a profile that persists across
# rounds. Rounds alternate which side starts first. Goal: host / bare <= 1.5 (median).
# Run after `make host`: bench/startup/run.sh [BUILD] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
ROUNDS=${2:-20}

measure() { # prints milliseconds from launch to the "first-paint" line
  local start end
  start=$(date +%s%N)
  "$@" | grep -q first-paint
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# min / median / max of the numbers on standard input
spread() { sort -n | awk '{a[NR]=$1} END {printf "%d / %d / %d", a[1], (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2, a[NR]}'; }

inner() {
  local data host=() floor=() loads=()
  data=$(mktemp -d)
  for ((i = 0; i < ROUNDS; i++)); do
    if ((i % 2 == 0)); then
      floor+=("$(measure "$BUILD/bench/orvanta_bench_blank_window")")
      host+=("$(ORVANTA_BENCH_FIRST_PAINT=1 measure "$BUILD/orvanta" --data-dir "$data")")
    else
      host+=("$(ORVANTA_BENCH_FIRST_PAINT=1 measure "$BUILD/orvanta" --data-dir "$data")")
      floor+=("$(measure "$BUILD/bench/orvanta_bench_blank_window")")
    fi
    loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  done
  rm -rf "$data"
  local ratios=()
  for ((i = 0; i < ROUNDS; i++)); do
    ratios+=("$(awk -v h="${host[i]}" -v f="${floor[i]}" 'BEGIN { printf "%d", 1000 * h / f }')")
  done
  echo "start-up to first paint, $ROUNDS rounds alternated (min / median / max ms):"
  echo "  host            $(printf '%s\n' "${host[@]}" | spread)"
  echo "  bare web view   $(printf '%s\n' "${floor[@]}" | spread)"
  echo "  ratio host/bare per round (x1000) $(printf '%s\n' "${ratios[@]}" | spread) (goal <= 1500)"
  echo "  load average (1 min) per round: ${loads[*]}"
  echo "raw host: ${host[*]}"
  echo "raw floor: ${floor[*]}"
}

if [[ ${1:-} == --inner ]]; then shift; BUILD=$1 ROUNDS=$2 inner; exit; fi
quality=$(sed -n 's/^ORVANTA_ASSET_QUALITY:STRING=//p' "$BUILD/CMakeCache.txt")
if [[ $quality != 11 ]]; then
  echo "the host in $BUILD packs its table at quality ${quality:-?}; the shipped table is 11" >&2
  exit 1
fi

if [[ -z ${DISPLAY:-} ]]; then
  xvfb-run -a -s "-screen 0 1600x1000x24" "$0" --inner "$BUILD" "$ROUNDS"
else
  inner
fi
echo "host binary: $(stat -c %s "$BUILD/orvanta") bytes"
"$BUILD/bench/orvanta_bench_startup"

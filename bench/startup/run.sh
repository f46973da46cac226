#!/usr/bin/env bash
# Start-up to first paint of the host beside a bare web view window, plus the asset unpacking
# benchmark and the binary size. Run after `make host`: bench/startup/run.sh [BUILD] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
ROUNDS=${2:-10}

measure() { # prints milliseconds from launch to the "first-paint" line
  local start end
  start=$(date +%s%N)
  "$@" | grep -q first-paint
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

inner() {
  local data host=() floor=()
  data=$(mktemp -d)
  for ((i = 0; i < ROUNDS; i++)); do
    # Alternate so that warm caches favour neither side.
    floor+=("$(measure "$BUILD/bench/orvanta_bench_blank_window")")
    host+=("$(ORVANTA_BENCH_FIRST_PAINT=1 measure "$BUILD/orvanta" --data-dir "$data")")
  done
  rm -rf "$data"
  local h f
  h=$(printf '%s\n' "${host[@]}" | median)
  f=$(printf '%s\n' "${floor[@]}" | median)
  echo "start-up to first paint over $ROUNDS rounds (median ms): host $h, bare web view $f"
  awk -v h="$h" -v f="$f" 'BEGIN { printf "ratio host/floor: %.2f (goal <= 1.5)\n", h / f }'
  echo "raw host: ${host[*]}"
  echo "raw floor: ${floor[*]}"
}

if [[ ${1:-} == --inner ]]; then shift; BUILD=$1 ROUNDS=$2 inner; exit; fi
if [[ -z ${DISPLAY:-} ]]; then
  xvfb-run -a -s "-screen 0 1600x1000x24" "$0" --inner "$BUILD" "$ROUNDS"
else
  inner
fi
echo "host binary: $(stat -c %s "$BUILD/orvanta") bytes"
"$BUILD/bench/orvanta_bench_startup"

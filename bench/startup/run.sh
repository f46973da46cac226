#!/usr/bin/env bash
# Start-up to first paint of the host beside a bare web view window, plus the asset unpacking
# benchmark and the binary size. "First paint" is the same on both sides: the page's root holds
# content and two animation frames have passed (an async script the window awaits). The host is
# measured as shipped: its asset table packed at Brotli quality 11, a profile that persists across
# rounds. Rounds alternate which side starts first. Goal: host / bare <= 1.5 (median).
# Each side also says where its time went: launch to the page's navigation start (process,
# toolkit, web process) and navigation to first paint (the page's own work), and for the host the
# page's DOMContentLoaded and first contentful paint.
# Run after `make host`: bench/startup/run.sh [BUILD] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
ROUNDS=${2:-20}

measure() { # prints "total navigation painted dcl fcp frame" in ms: launch to the "first-paint" line,
  # launch to the page's navigation start, and the page's own times since then (-1: none)
  local start end line
  start=$(date +%s%3N)
  line=$("$@" 2>/dev/null | grep -m1 first-paint)
  end=$(date +%s%3N)
  field() { sed -n "s/.*\"$1\":\(-\?[0-9]*\).*/\1/p" <<<"$line"; }
  echo "$((end - start)) $(($(field origin) - start)) $(field painted) $(field dcl) $(field fcp) $(field frame)"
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
  column() { printf '%s\n' "${@:2}" | cut -d' ' -f"$1"; }
  local ratios=()
  for ((i = 0; i < ROUNDS; i++)); do
    ratios+=("$(awk -v h="${host[i]%% *}" -v f="${floor[i]%% *}" 'BEGIN { printf "%d", 1000 * h / f }')")
  done
  echo "start-up to first paint, $ROUNDS rounds alternated (min / median / max ms):"
  echo "  host            $(column 1 "${host[@]}" | spread)"
  echo "  bare web view   $(column 1 "${floor[@]}" | spread)"
  echo "  ratio host/bare per round (x1000) $(printf '%s\n' "${ratios[@]}" | spread) (goal <= 1500)"
  echo "where it goes (min / median / max ms):"
  echo "  launch to navigation start  host $(column 2 "${host[@]}" | spread), bare $(column 2 "${floor[@]}" | spread)"
  echo "  navigation to first paint   host $(column 3 "${host[@]}" | spread), bare $(column 3 "${floor[@]}" | spread)"
  echo "  host page: DOMContentLoaded $(column 4 "${host[@]}" | spread), first contentful paint $(column 5 "${host[@]}" | spread)"
  # The first frame's animation callbacks run before it is painted: what lies between them and
  # the settling is drawing that frame (rasterizing and compositing it).
  echo "  host page: first frame begun $(column 6 "${host[@]}" | spread)"
  echo "  load average (1 min) per round: ${loads[*]}"
  echo "raw host (total navigation painted dcl fcp frame): $(printf '%s, ' "${host[@]}")"
  echo "raw floor: $(printf '%s, ' "${floor[@]}")"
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

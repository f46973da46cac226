#!/usr/bin/env bash
# Builds the relay fuzz target with clang's libFuzzer and runs it for a while (30 s unless told):
# it passes when nothing crashes and no sanitizer reports.
set -euo pipefail
build=${1:?build directory}
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
clangxx=$(command -v clang++ || command -v clang++-14 || true)
if [[ -z $clangxx ]]; then
  echo "clang++ is missing: scripts/install-deps.sh installs it" >&2
  exit 1
fi
cmake -S "$here/target" -B "$build" -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
mkdir -p "$build/corpus"
# New inputs go to the first folder; the seeds in the tree stay as they are.
exec "$build/relay_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$build/corpus" "$here/corpus"

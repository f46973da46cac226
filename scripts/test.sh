#!/usr/bin/env bash
# Every test: host units (ctest) and style checks, page types, lint, format and units (vitest),
# and the end-to-end scenarios in the real host and in Chromium. The scenarios run several files
# at once (vitest.e2e.config.ts), each file on a display of its own; with four cores or more the
# other steps run one after another beside them. Each step's time is printed, then the total.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
# The test build: the same host with the test hooks, driven with --automation.
export ORVANTA_BINARY="$PWD/$BUILD/orvanta-automation"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
started=$EPOCHREALTIME

seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

# Runs one step; its line (name, outcome, time) goes to the results, a failure to the failed list.
step() {
  local name=$1
  shift
  local begun=$EPOCHREALTIME outcome=passed
  echo "== $name"
  "$@" || outcome=FAILED
  local line
  line="== $name: $outcome in $(seconds_since "$begun") s"
  echo "$line"
  echo "$line" >>"$logs/results"
  [[ $outcome == passed ]] || echo "$name" >>"$logs/failed"
}

checks() {
  step "host units" ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
  step "host format" scripts/check-host-style.sh format
  step "host lint" scripts/check-host-style.sh tidy
  step "page types" npx tsc --noEmit -p .
  step "page lint" npx eslint --max-warnings=0 .
  step "page format" npx prettier --check .
  step "page units" npx vitest run
}

end_to_end() {
  step "end to end" npx vitest run -c vitest.e2e.config.ts
}

if (($(nproc) >= 4)); then
  # Their output is shown whole once they are done, not mixed into the scenarios'.
  checks >"$logs/checks.log" 2>&1 &
  checking=$!
  end_to_end
  wait "$checking" || true
  cat "$logs/checks.log"
else
  checks
  end_to_end
fi

echo "== times"
cat "$logs/results"
echo "== total: $(seconds_since "$started") s"
if [[ -s $logs/failed ]]; then
  sed 's/^/== failed: /' "$logs/failed"
  exit 1
fi
echo "== all steps passed"

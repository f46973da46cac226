#!/usr/bin/env bash
# Every test: host units (ctest) and style checks, page types, lint, format and units (vitest),
# then the end-to-end scenarios in the real host and in Chromium, all under one virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
export ORVANTA_BINARY="$PWD/$BUILD/orvanta-automation"

failed=()
step() {
  local name=$1
  shift
  echo "== $name"
  "$@" || failed+=("$name")
}

step "host units" ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
step "host format" scripts/check-host-style.sh format
step "host lint" scripts/check-host-style.sh tidy
step "page types" npx tsc --noEmit -p .
step "page lint" npx eslint --max-warnings=0 .
step "page format" npx prettier --check .
step "page units" npx vitest run
step "end to end" xvfb-run -a -s "-screen 0 1600x1000x24" npx vitest run -c vitest.e2e.config.ts

if ((${#failed[@]})); then
  printf '== failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "== all steps passed"

#!/usr/bin/env bash
# Drop beside pick of real-size lectures, and large libraries in the sidebar (see run.ts).
# Run after `make host`: bench/import/run.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/../.."
export ORVANTA_BINARY=${1:-build}/orvanta
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" npx jiti bench/import/run.ts
fi
exec npx jiti bench/import/run.ts

#!/usr/bin/env bash
# Audio extraction in the real host's web view beside native ffmpeg (see run.ts).
# Run after `make host`: bench/extract/run.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/../.."
export ORVANTA_BINARY=${1:-build}/orvanta-automation
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" npx jiti bench/extract/run.ts
fi
exec npx jiti bench/extract/run.ts

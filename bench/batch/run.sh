#!/usr/bin/env bash
# Batch rendering throughput and memory: web-render -j N against chromium --headless --dump-dom
# under xargs -P N, on 100 local pages, in one run. See batch.py and README.md beside this script.
#
#   bench/batch/run.sh [BUILD_DIR] [JOBS...]      e.g. bench/batch/run.sh build 1 4 8
#
# Needs `scripts/install-deps --bench` (chromium). Traffic stays on 127.0.0.1. REPEATS (default 3)
# sets the runs per tool and parallelism; the figures are their medians.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
shift || true
jobs=("$@")
[ ${#jobs[@]} -eq 0 ] && jobs=(1 4 8)
exec python3 bench/batch/batch.py --build "$build" --jobs "${jobs[@]}" --repeats "${REPEATS:-3}"

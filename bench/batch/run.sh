#!/usr/bin/env bash
# Batch rendering throughput, CPU and memory: web-render -j N against its peers (one persistent
# headless browser with a fresh context per page; chromium --headless --dump-dom per page under
# xargs -P N), on 100 local pages, in one run. See batch.py and README.md beside this script.
#
#   bench/batch/run.sh [BUILD_DIR] [JOBS...]      e.g. bench/batch/run.sh build 1 4 8
#
# Needs `scripts/install-deps --bench` (chromium, chromium-headless-shell, playwright-core in
# node/). Traffic stays on 127.0.0.1. REPEATS (default 3) sets the runs per tool and case, the
# figures are their medians; IMAGE_JOBS (default "8") the parallelisms also run with a 3-screen
# PNG; PEERS (default "persistent chromium") the peers; BASE_BUILD another build whose web-render
# runs beside this one's (before and after a change); PRESTART="K..." adds web-render --prestart K
# for each K ("N": one helper ahead per job).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
shift || true
jobs=("$@")
[ ${#jobs[@]} -eq 0 ] && jobs=(1 4 8)
# shellcheck disable=SC2086 # the lists are words on purpose
exec python3 bench/batch/batch.py --build "$build" --jobs "${jobs[@]}" \
  --image-jobs ${IMAGE_JOBS-8} --peers ${PEERS-persistent chromium} --repeats "${REPEATS:-3}" \
  ${BASE_BUILD:+--base-build "$BASE_BUILD"} ${PRESTART:+--prestart $PRESTART}

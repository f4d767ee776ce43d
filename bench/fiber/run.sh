#!/usr/bin/env bash
# Runs every figure of fiber_bench for the fiber runtime and for Boost.Fiber's work_stealing in
# both its modes, interleaved (one process per runtime, figure and worker count, in turn), repeated,
# and prints the medians. Where Go is installed, bench/fiber/go's skynet and ping-pong run in the
# same rounds. With a second build folder (an earlier tree of the runtime, built the same way), its
# fiber_bench runs in the same rounds as `k27-before`.
# Usage: bench/fiber/run.sh [build-dir] [repeats] [earlier-build-dir] > results.txt
set -euo pipefail
build=${1:-build}
reps=${2:-3}
before=${3:-}
bench=$build/bin/fiber_bench
raw=$(mktemp)
runtimes=(k27 boost-spin boost-suspend)
ours=(k27)
if [ -n "$before" ]; then
  runtimes=(k27 k27-before boost-spin boost-suspend)
  ours=(k27 k27-before)
fi

# run --runtime=RT ARGS...: one process of fiber_bench; k27-before is the earlier build's k27.
run() {
  if [ "$1" = --runtime=k27-before ]; then
    shift
    timeout 120 "$before/bin/fiber_bench" --runtime=k27 "$@" | sed 's/runtime=k27 /runtime=k27-before /' |
      tee -a "$raw" >&2 || echo "# failed: before $*" >&2
    return
  fi
  timeout 120 "$bench" "$@" | tee -a "$raw" >&2 || echo "# failed: $*" >&2
}

# Go's peer: standard library only, so nothing is fetched (no module proxy, no toolchain download).
go_bench=""
if command -v go >/dev/null; then
  go_bench=$build/bin/go_bench
  GOPROXY=off GOTOOLCHAIN=local GO111MODULE=off GOCACHE=$PWD/$build/go-cache \
    go build -o "$go_bench" "$(dirname "$0")/go/main.go"
fi
run_go() {
  [ -n "$go_bench" ] || return 0
  timeout 120 "$go_bench" "$@" | tee -a "$raw" >&2 || echo "# failed: go $*" >&2
}

echo "# $(date -u +%FT%TZ) $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for rep in $(seq "$reps"); do
  for workers in 1 2 4 14; do
    for rt in "${runtimes[@]}"; do
      run --runtime=$rt --figure=spawn --workers=$workers
      run --runtime=$rt --figure=pingpong-cv --workers=$workers
    done
    run_go --figure=pingpong-cv --workers=$workers
    for rt in "${ours[@]}"; do run --runtime=$rt --figure=pingpong-select --workers=$workers; done
  done
  for workers in 1 4 14; do
    for rt in "${runtimes[@]}"; do run --runtime=$rt --figure=post --workers=$workers; done
  done
  for workers in 4 14; do
    for rt in "${runtimes[@]}"; do run --runtime=$rt --figure=post-latency --workers=$workers; done
    for rt in "${ours[@]}" boost-suspend; do run --runtime=$rt --figure=idle --workers=$workers; done
  done
  for workers in 1 4 14; do
    for rt in "${runtimes[@]}"; do run --runtime=$rt --figure=skynet --workers=$workers; done
    run_go --figure=skynet --workers=$workers
  done
done
# Spinning Boost burns a core per worker when idle: measured once, not repeated.
run --runtime=boost-spin --figure=idle --workers=14
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

python3 - "$raw" <<'PY'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    fields = dict(f.split("=", 1) for f in line.split())
    key = (fields.pop("figure"), int(fields.pop("workers")), fields.pop("runtime"))
    rows[key].append(fields)
print("| figure | workers | runtime | runs | medians |")
print("|---|---|---|---|---|")
for (figure, workers, runtime), runs in sorted(rows.items()):
    names = [k for k in runs[0] if k not in ("unsupported",)]
    medians = ", ".join(
        f"{k}={statistics.median(float(r[k]) for r in runs):g}" for k in names)
    print(f"| {figure} | {workers} | {runtime} | {len(runs)} | {medians} |")
PY
rm -f "$raw"

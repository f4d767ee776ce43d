#!/usr/bin/env bash
# The local file server's peak memory (VmHWM) while it serves one sparse file of each size
# through curl, against Python's http.server serving the same file, interleaved and repeated;
# prints the medians. With a second build folder (an earlier tree, its file_server_bench built
# the same way), that one is measured too, up to the size given as the fourth argument (the
# earlier server read a whole file into memory three times over).
# Usage: bench/file_server/run.sh [build-dir] [repeats] [earlier-build-dir] [earlier-max-mib]
set -euo pipefail
build=${1:-build}
reps=${2:-3}
before=${3:-}
before_max=${4:-300}
sizes_mib=(1 300 3072)
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
for mib in "${sizes_mib[@]}"; do truncate -s "${mib}M" "$folder/$mib.bin"; done

# serve NAME SIZE_MIB: starts server NAME on the folder, fetches SIZE_MIB.bin whole, prints
# "NAME SIZE_MIB PEAK_KIB SECONDS".
serve() {
  local name=$1 mib=$2 port pid
  case $name in
    k27|k27-before)
      local bench=$build/bin/file_server_bench
      [ "$name" = k27-before ] && bench=$before/bin/file_server_bench
      coproc SERVER { exec "$bench" "$folder"; }
      read -r port <&"${SERVER[0]}"
      pid=$SERVER_PID
      ;;
    python)
      port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
      coproc SERVER { exec python3 -m http.server --bind 127.0.0.1 --directory "$folder" "$port" 2>/dev/null; }
      pid=$SERVER_PID
      until curl -s -o /dev/null "http://127.0.0.1:$port/"; do sleep 0.1; done
      ;;
  esac
  local start end
  start=$(date +%s.%N)
  curl -s -f -o /dev/null "http://127.0.0.1:$port/$mib.bin"
  end=$(date +%s.%N)
  local peak
  peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$name $mib $peak $(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')"
}

raw=$(mktemp)
for ((r = 0; r < reps; r++)); do
  for mib in "${sizes_mib[@]}"; do
    serve k27 "$mib" | tee -a "$raw" >&2
    serve python "$mib" | tee -a "$raw" >&2
    if [ -n "$before" ] && [ "$mib" -le "$before_max" ]; then
      serve k27-before "$mib" | tee -a "$raw" >&2
    fi
  done
done

python3 - "$raw" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, mib, peak, seconds = line.split()
    rows.setdefault((name, int(mib)), []).append((int(peak), float(seconds)))
print("| file | server | peak RSS, MiB | time, s | peak / python's |")
print("|---|---|---|---|---|")
for mib in sorted({m for _, m in rows}):
    py = statistics.median(p for p, _ in rows.get(("python", mib), [(0, 0)]))
    for name in ("k27", "k27-before", "python"):
        if (name, mib) not in rows:
            continue
        peak = statistics.median(p for p, _ in rows[(name, mib)])
        took = statistics.median(s for _, s in rows[(name, mib)])
        ratio = f"{peak / py:.2f}" if py else "-"
        print(f"| {mib} MiB | {name} | {peak / 1024:.1f} | {took:.2f} | {ratio} |")
PY
rm -f "$raw"

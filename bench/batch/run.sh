#!/usr/bin/env bash
# Batch rendering throughput: 100 local pages (mixed small and long) rendered by web-render at
# -j 1, 4 and 8 against the same pages through Debian's chromium --headless --dump-dom, one
# process per page with the same parallelism (xargs -P), in one run. Prints pages per second and
# the peak resident memory of the largest single process of each run (GNU time's maximum RSS).
#
#   bench/batch/run.sh [BUILD_DIR] [JOBS...]      e.g. bench/batch/run.sh build 1 4 8
#
# Needs `scripts/install-deps --bench` (chromium). Traffic stays on 127.0.0.1. K27_HELPER names
# another helper program.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
shift || true
jobs=("$@")
[ ${#jobs[@]} -eq 0 ] && jobs=(1 4 8)
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/pages" <<'PY'
import os, sys
root = sys.argv[1]
os.makedirs(root)
for i in range(100):
    long = i % 4 == 0  # one page in four is long: 400 paragraphs and a table
    body = []
    for p in range(400 if long else 8):
        body.append(f"<p>Page {i}, paragraph {p}: " + "lorem ipsum dolor sit amet " * 6 + "</p>")
    if long:
        body.append("<table>" + "".join(f"<tr><td>{r}</td><td>{r*r}</td></tr>" for r in range(300)) + "</table>")
    with open(os.path.join(root, f"p{i:03}.html"), "w") as f:
        f.write(f"<!doctype html><html><head><meta charset=utf-8><title>p{i}</title>"
                f"<style>body{{font-family:sans-serif}}</style></head><body>{''.join(body)}</body></html>")
PY
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$work/pages" "$port" >/dev/null 2>&1 &
server_pid=$!
python3 - "$port" <<'PY'
import socket, sys, time
end = time.time() + 30
while time.time() < end:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()
        break
    except OSError:
        time.sleep(0.05)
PY
for i in $(seq 0 99); do printf 'http://127.0.0.1:%s/p%03d.html\n' "$port" "$i"; done > "$work/urls"

# One headless display for both tools, started once.
Xvfb :97 -nolisten tcp -screen 0 1280x1024x24 >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=:97
trap 'kill $xvfb 2>/dev/null || true; cleanup' EXIT

measure() {  # name, command...; prints "name seconds pages/s maxrss_mib"
  local name=$1; shift
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>"$work/err" || true
  end=$(date +%s.%N)
  python3 - "$name" "$start" "$end" "$(tail -1 "$work/rss")" <<'PY'
import sys
name, start, end, rss = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
t = end - start
print(f"{name:24} {t:7.1f} s {100 / t:7.2f} pages/s  peak RSS {rss / 1024:7.1f} MiB")
PY
}

echo "100 pages; $(nproc) cores; $(chromium --version 2>/dev/null)"
for j in "${jobs[@]}"; do
  measure "web-render -j $j" "$build/bin/web-render" ${K27_HELPER:+--helper "$K27_HELPER"} -q -j "$j" -o "$work/out-$j" --urls-from "$work/urls"
  echo "  web-render pages rendered: $(grep -l '"ok":true' "$work/out-$j"/*.json | wc -l) of 100"
  measure "chromium -P $j" xargs -P "$j" -I{} sh -c \
    'chromium --headless --no-sandbox --disable-gpu --dump-dom "$1" > /dev/null 2>&1' _ {} < "$work/urls"
done

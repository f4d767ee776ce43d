#!/usr/bin/env bash
# Runs the fiber_deadlock example the two ways its README shows, and checks what a user sees.
# Usage: check_example.sh path/to/fiber_deadlock
set -euo pipefail
program=$1
work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -c 0

fail() {
  echo "FAIL: $1" >&2
  for f in "$work"/*; do echo "--- $f" >&2; cat "$f" >&2; done
  exit 1
}
expect() {  # expect FILE TEXT: TEXT appears in FILE
  grep -qF -- "$2" "$1" || fail "$(basename "$1") lacks: $2"
}
# await SECONDS COMMAND...: polls COMMAND until it succeeds.
await() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# 1. The watchdog reports the deadlock; with the abort option the program then ends.
set +e
K27_FIBER_WATCHDOG=0.5 K27_FIBER_WATCHDOG_ABORT=1 timeout 60 "$program" >"$work/watchdog.out" \
  2>"$work/watchdog.err"
status=$?
set -e
((status == 134)) || fail "watchdog run ended with status $status, not by abort (134)"
expect "$work/watchdog.out" "the two transfers are deadlocked"
expect "$work/watchdog.err" "=== K27 fiber dump: 3 live fibers at "
expect "$work/watchdog.err" "census: mutex=2 join=1"
expect "$work/watchdog.err" "--- deadlock: wait cycle of 2 fibers ---"
expect "$work/watchdog.err" "--- 3 fibers waiting at least 500ms ---"
grep -qE '^  F#[0-9]+ "to-savings" waits mutex\(0x[0-9a-f]+\) held-by=F#[0-9]+ waited=' \
  "$work/watchdog.err" || fail "no deadlock line for to-savings"
grep -qE '^  F#[0-9]+ "to-checking" waits mutex\(0x[0-9a-f]+\) held-by=F#[0-9]+ waited=' \
  "$work/watchdog.err" || fail "no deadlock line for to-checking"
grep -qE '^     #0  \(anonymous namespace\)::Transfer\(\) \(0x[0-9a-f]+\)$' "$work/watchdog.err" ||
  fail "no frame in Transfer()"
expect "$work/watchdog.err" "K27_FIBER_WATCHDOG_ABORT: fibers stalled for 500ms"

# 2. Without the watchdog, kill -USR2 asks for a report of every fiber.
"$program" >"$work/dump.out" 2>"$work/dump.err" &
pid=$!
await 60 grep -qF "the two transfers are deadlocked" "$work/dump.out" || fail "no deadlock"
frames_listed() { (($(grep -cE '     #0  ' "$work/dump.err") >= 3)); }
# ThreadSanitizer holds a signal back until the fiber it landed on runs again, which a deadlocked
# fiber never does; asking again reaches a thread that takes it. A plain build answers the first.
asked=0
until kill -USR2 "$pid" && await 2 frames_listed; do
  ((++asked < 30)) || fail "no complete dump after kill -USR2"
done
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
pid=
expect "$work/dump.err" "--- deadlock: wait cycle of 2 fibers ---"
expect "$work/dump.err" "--- 3 fibers waiting at least 0 ---"
grep -qE '^F#[0-9]+ "transfers"  created-at .*$' "$work/dump.err" || fail "no parent listed"
grep -qE '^     join\(0x[0-9a-f]+\) held-by=F#[0-9]+ waited=' "$work/dump.err" ||
  fail "no join line"
if grep -qF "waiting at least 500ms" "$work/dump.err"; then fail "a watchdog report"; fi
echo "fiber_deadlock example: both runs as documented"

#!/usr/bin/env python3
"""The queue's cost per page: 1, 2 and 3 `web-render worker -j 4` on one Redis against the plain
batch command with as many renders at once, on the same local pages, in one run.

  bench/queue/queue.py --build build --workers 1 2 3 --repeats 3 --pages 200

Serves the batch benchmark's pages (bench/batch/batch.py, here --pages of them) from 127.0.0.1,
starts one headless display and one redis-server (Debian's, on a free loopback port, no
persistence) for the whole run, and, repeat by repeat, for each worker count W:
  - batch: `web-render -q -j 4W -o DIR --urls-from URLS`, timed from its start to its exit;
  - queue: the pages enqueued to a fresh stream (not timed), then W workers started at once
    (`web-render worker -q -j 4 -o DIR`, each its own helpers), timed from their start until the
    results stream holds every page (XLEN, looked at every 50 ms from this script's own
    connection), when they are sent SIGTERM, to the end of the last of them.
Both run under the batch benchmark's `measure`: the wall time, the CPU time of every process of
the run (workers, helpers, engines) and of the display (not Redis'), and the peak PSS and
RSS of the run's process tree. The ratio is the queue's over the batch's for the same number of
renders at once; the figures are medians of the repeats. Every page must have rendered.
"""
import argparse
import ctypes
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "batch"))
import batch  # noqa: E402  (the pages, the display and the measuring are the batch bench's)

JOBS_PER_WORKER = 4

# The queue run: W workers, started at once, the shell's children so that `measure` counts them
# and all below them; their pids go to OUT.pids for the watcher, which ends them.
QUEUE_RUN = r"""
set -u
pids=()
for w in $(seq 1 "$WORKERS"); do
  "$WEB_RENDER" worker --redis "redis://127.0.0.1:$PORT/0" --stream "$STREAM" --name "w$w" \
    -q -j "$JOBS" -o "$OUT" 2>>"$OUT.log" &
  pids+=($!)
done
echo "${pids[@]}" > "$OUT.pids"
wait
"""


class Watcher(threading.Thread):
    """Looks at the results stream's length every 50 ms over one connection of this script (no
    process of its own, so that nothing it does counts in the run's CPU time) and sends the
    workers SIGTERM once it holds every page."""

    def __init__(self, port, stream, pages, pids_file):
        super().__init__(daemon=True)
        self.port, self.stream, self.pages, self.pids_file = port, stream, pages, pids_file

    def run(self):
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            reader = s.makefile("rb")
            while True:
                s.sendall(f"XLEN {self.stream}:results\r\n".encode())
                if int(reader.readline()[1:]) >= self.pages:
                    break
                time.sleep(0.05)
        while not os.path.exists(self.pids_file):
            time.sleep(0.01)
        with open(self.pids_file) as f:
            for pid in f.read().split():
                os.kill(int(pid), signal.SIGTERM)


def redis(port, *args):
    return subprocess.run(["redis-cli", "-p", str(port), *args], check=True,
                          capture_output=True, text=True).stdout.strip()


def start_redis(work):
    for _ in range(5):
        port = batch.free_port()
        server = subprocess.Popen(
            ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", work, "--daemonize", "no"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.time() + 10
        while time.time() < end and server.poll() is None:
            try:
                if redis(port, "PING") == "PONG":
                    return server, port
            except subprocess.CalledProcessError:
                pass
            time.sleep(0.05)
        server.kill()
        server.wait()
    sys.exit("redis-server did not come up")


def records_of(out):
    records = []
    for name in sorted(os.listdir(out)):
        if name.endswith(".json"):
            with open(os.path.join(out, name)) as f:
                records.append(json.load(f))
    return records


def run_batch(web_render, workers, urls, out, display_owner):
    run = batch.measure([web_render, "-q", "-j", str(JOBS_PER_WORKER * workers), "-o", out,
                         "--urls-from", urls], display_owner)
    batch.count_rendered(run, records_of(out))
    return run


def run_queue(web_render, workers, urls, out, display_owner, port, stream, pages):
    subprocess.run([web_render, "enqueue", "--redis", f"redis://127.0.0.1:{port}/0", "--stream",
                    stream, "--urls-from", urls], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(out)
    env = dict(os.environ, WEB_RENDER=web_render, WORKERS=str(workers), PORT=str(port),
               STREAM=stream, JOBS=str(JOBS_PER_WORKER), OUT=out, PAGES=str(pages))
    saved = os.environ.copy()
    os.environ.update(env)
    watcher = Watcher(port, stream, pages, out + ".pids")
    watcher.start()
    try:
        run = batch.measure(["bash", "-c", QUEUE_RUN], display_owner)
        watcher.join()
    finally:
        os.environ.clear()
        os.environ.update(saved)
    results = subprocess.run([web_render, "results", "--redis", f"redis://127.0.0.1:{port}/0",
                              "--stream", stream], check=True, capture_output=True, text=True)
    records = [json.loads(line) for line in results.stdout.splitlines() if line]
    if len(records) != pages:
        print(f"  warning: {len(records)} records for {pages} pages", file=sys.stderr)
    batch.count_rendered(run, records)
    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 3])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--pages", type=int, default=200)
    args = parser.parse_args()
    web_render = os.path.abspath(os.path.join(args.build, "bin", "web-render"))
    batch.PAGES = args.pages

    work = tempfile.mkdtemp(prefix="queue-bench-")
    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    # Processes that outlive their parents come to this script, so that their CPU time counts.
    ctypes.CDLL(None, use_errno=True).prctl(batch.PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    server, urls = batch.start_page_server(work)
    display_folder = os.path.join(work, "display")
    display_program, display = batch.start_display(args.build, display_folder)
    with open(os.path.join(display_folder, "pid")) as f:
        display_owner = int(f.read())
    os.environ["DISPLAY"] = display
    redis_server, port = start_redis(work)
    print(f"{args.pages} pages; {os.cpu_count()} cores; load {os.getloadavg()[0]:.1f}; "
          f"{redis(port, 'INFO', 'server').splitlines()[1]}", flush=True)
    runs = {}
    try:
        for repeat in range(args.repeats):
            for workers in args.workers:
                for kind in ("batch", "queue"):
                    out = os.path.join(work, f"out-{kind}-{workers}-{repeat}")
                    if kind == "batch":
                        run = run_batch(web_render, workers, urls, out, display_owner)
                    else:
                        run = run_queue(web_render, workers, urls, out, display_owner, port,
                                        f"bench-{workers}-{repeat}", args.pages)
                    subprocess.run(["rm", "-rf", out])
                    runs.setdefault((kind, workers), []).append(run)
                    print(f"repeat {repeat + 1}: {kind} {workers}x{JOBS_PER_WORKER}: "
                          f"{args.pages / run.seconds:.2f} pages/s, {run.ok} rendered",
                          flush=True)
    finally:
        redis_server.terminate()
        redis_server.wait()
        batch.end_run(server, display_program, display_folder, work)

    def median(kind, workers, field):
        return statistics.median(getattr(r, field) for r in runs[(kind, workers)])

    print()
    print("| renders at once | batch pages/s | queue pages/s | queue / batch | batch CPU/page | "
          "queue CPU/page | batch PSS | queue PSS | pages done (batch, queue) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for workers in args.workers:
        b_rate = args.pages / median("batch", workers, "seconds")
        q_rate = args.pages / median("queue", workers, "seconds")
        print(f"| {workers} x {JOBS_PER_WORKER} | {b_rate:.2f} | {q_rate:.2f} | "
              f"{q_rate / b_rate:.3f}x | "
              f"{median('batch', workers, 'cpu') * 1000 / args.pages:.0f} ms | "
              f"{median('queue', workers, 'cpu') * 1000 / args.pages:.0f} ms | "
              f"{median('batch', workers, 'pss') / 1024:.0f} MiB | "
              f"{median('queue', workers, 'pss') / 1024:.0f} MiB | "
              f"{min(r.ok for r in runs[('batch', workers)])}, "
              f"{min(r.ok for r in runs[('queue', workers)])} |")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Batch rendering: web-render against chromium --headless --dump-dom, side by side in one run.

  bench/batch/batch.py --build build --jobs 1 4 8 --repeats 3

Makes 100 local pages (three in four small, one in four long: 400 paragraphs and a 300-row
table), serves them from 127.0.0.1, starts one headless X display for the whole run, and for each
parallelism N renders all of them with `web-render -j N --urls-from` and with Debian's chromium,
one `chromium --headless --dump-dom URL` process per page under `xargs -P N`. The two alternate,
repeat by repeat, so that a change in the machine's load falls on both.

For each run it measures the wall time (pages per second) and the peak memory of the whole process
tree: every process of the run's session (web-render, its helpers and their WebKit processes;
xargs, the shells and every chromium process), sampled every 0.2 s, as the sum of their PSS
(proportional set size: shared pages are split between the processes that share them, so the sum
is what the tree really occupies) and, for comparison, the sum of their RSS. Each figure printed is
the median over the repeats. It checks that web-render rendered every page (its NAME.json says
"ok") and counts the chromium dumps that are not empty.
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PAGES = 100


def make_pages(root):
    os.makedirs(root)
    for i in range(PAGES):
        long = i % 4 == 0
        body = []
        for p in range(400 if long else 8):
            body.append(f"<p>Page {i}, paragraph {p}: " + "lorem ipsum dolor sit amet " * 6 + "</p>")
        if long:
            body.append("<table>" + "".join(
                f"<tr><td>{r}</td><td>{r * r}</td></tr>" for r in range(300)) + "</table>")
        with open(os.path.join(root, f"p{i:03}.html"), "w") as f:
            f.write("<!doctype html><html><head><meta charset=utf-8>"
                    f"<title>p{i}</title><style>body{{font-family:sans-serif}}</style></head>"
                    f"<body>{''.join(body)}</body></html>")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port):
    end = time.time() + 30
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"the page server on port {port} did not come up")


def start_display(build, folder):
    """Starts the project's headless display (the test fixture's program); returns its DISPLAY."""
    program = os.path.abspath(os.path.join(build, "tests", "k27-headless-display"))
    if not os.access(program, os.X_OK):
        sys.exit(f"no {program}: build the project with its tests first")
    subprocess.run([program, "start", folder], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(folder, "display")) as f:
        return program, f.read().strip()


def session_processes(sid):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            # fields[0] is the state, [3] the session id.
            if int(fields[3]) == sid and fields[0] != "Z":
                pids.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return pids


def memory_kib(pid):
    """PSS and RSS of one process in KiB, or None when it is gone."""
    try:
        pss = rss = 0
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
        return pss, rss
    except OSError:
        return None


def measure(command, interval=0.2):
    """Runs `command` in a session of its own; returns (seconds, peak PSS KiB, peak RSS KiB)."""
    start = time.monotonic()
    process = subprocess.Popen(command, start_new_session=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    peak_pss = peak_rss = 0
    try:
        while process.poll() is None:
            pss = rss = 0
            for pid in session_processes(process.pid):
                m = memory_kib(pid)
                if m:
                    pss += m[0]
                    rss += m[1]
            peak_pss = max(peak_pss, pss)
            peak_rss = max(peak_rss, rss)
            time.sleep(interval)
    except BaseException:
        # Stopped from outside: the run's whole session goes with us.
        for pid in session_processes(process.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        process.wait()
        raise
    seconds = time.monotonic() - start
    if process.returncode not in (0, 1):
        print(f"  warning: {command[0]} exited with {process.returncode}", file=sys.stderr)
    return seconds, peak_pss, peak_rss


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the build folder (with bin/web-render)")
    parser.add_argument("--jobs", type=int, nargs="+", default=[1, 4, 8])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--chromium", default="chromium")
    args = parser.parse_args()
    # SIGTERM (and SIGINT where a shell left it ignored) end the benchmark in order, its runs too.
    def stop(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    web_render = os.path.abspath(os.path.join(args.build, "bin", "web-render"))
    if not os.access(web_render, os.X_OK):
        sys.exit(f"no {web_render}: build the project first")
    work = tempfile.mkdtemp(prefix="k27-batch-")
    make_pages(os.path.join(work, "pages"))
    port = free_port()
    server = subprocess.Popen(
        [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
         os.path.join(work, "pages"), str(port)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    display_program = None
    display_folder = os.path.join(work, "display")
    try:
        wait_for_port(port)
        urls = os.path.join(work, "urls")
        with open(urls, "w") as f:
            for i in range(PAGES):
                f.write(f"http://127.0.0.1:{port}/p{i:03}.html\n")
        display_program, display = start_display(args.build, display_folder)
        os.environ["DISPLAY"] = display
        version = subprocess.run([args.chromium, "--version"], capture_output=True,
                                 text=True).stdout.strip()
        print(f"{PAGES} pages; {os.cpu_count()} cores; load {os.getloadavg()[0]:.1f}; {version}")

        results = {}
        for jobs in args.jobs:
            for repeat in range(args.repeats):
                out = os.path.join(work, f"web-render-{jobs}-{repeat}")
                seconds, pss, rss = measure(
                    [web_render, "-q", "-j", str(jobs), "-o", out, "--urls-from", urls])
                ok = 0
                for name in sorted(os.listdir(out)):
                    if not name.endswith(".json"):
                        continue
                    with open(os.path.join(out, name)) as f:
                        record = json.load(f)
                    if record["ok"]:
                        ok += 1
                    else:
                        print(f"  failed: {record['url']}: {record['code']}: {record['message']}")
                results.setdefault(("web-render", jobs), []).append((seconds, pss, rss, ok))
                print(f"  web-render -j {jobs}: {seconds:6.1f} s, {PAGES / seconds:5.2f} pages/s, "
                      f"peak PSS {pss / 1024:6.0f} MiB, RSS {rss / 1024:6.0f} MiB, {ok} rendered",
                      flush=True)

                dumps = os.path.join(work, f"chromium-{jobs}-{repeat}")
                os.makedirs(dumps)
                # Headless chromium makes a temporary profile of its own for each process.
                script = (f'{args.chromium} --headless --no-sandbox --disable-gpu --dump-dom "$1" '
                          f'> "{dumps}/$(basename "$1")" 2>/dev/null')
                seconds, pss, rss = measure(
                    ["xargs", "-P", str(jobs), "-a", urls, "-I{}", "sh", "-c", script, "_", "{}"])
                ok = sum(1 for name in os.listdir(dumps)
                         if os.path.getsize(os.path.join(dumps, name)) > 0)
                results.setdefault(("chromium", jobs), []).append((seconds, pss, rss, ok))
                print(f"  chromium   -P {jobs}: {seconds:6.1f} s, {PAGES / seconds:5.2f} pages/s, "
                      f"peak PSS {pss / 1024:6.0f} MiB, RSS {rss / 1024:6.0f} MiB, {ok} dumped",
                      flush=True)

        print()
        print("| run | pages/s | time | peak PSS (tree) | peak RSS (tree) | pages done | "
              "pages/s vs chromium |")
        print("|---|---|---|---|---|---|---|")
        for jobs in args.jobs:
            rates = {}
            for tool in ("web-render", "chromium"):
                runs = results[(tool, jobs)]
                rates[tool] = statistics.median(PAGES / r[0] for r in runs)
            for tool, flag in (("web-render", "-j"), ("chromium", "-P")):
                runs = results[(tool, jobs)]
                seconds = statistics.median(r[0] for r in runs)
                pss = statistics.median(r[1] for r in runs) / 1024
                rss = statistics.median(r[2] for r in runs) / 1024
                done = min(r[3] for r in runs)
                ratio = f"{rates['web-render'] / rates['chromium']:.2f}x" \
                    if tool == "web-render" else ""
                print(f"| {tool} {flag} {jobs} | {rates[tool]:.2f} | {seconds:.1f} s | "
                      f"{pss:.0f} MiB | {rss:.0f} MiB | {done} | {ratio} |")
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait()
        if display_program is not None:
            subprocess.run([display_program, "stop", display_folder])
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()

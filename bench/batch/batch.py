#!/usr/bin/env python3
"""Batch rendering: web-render against its peers, side by side in one run.

  bench/batch/batch.py --build build --jobs 1 8 --image-jobs 8 --repeats 3 \\
      --peers persistent chromium [--base-build OTHER] [--prestart [K...]]

Makes 100 local pages (three in four small, one in four long: 400 paragraphs and a 300-row
table), serves them from 127.0.0.1, starts one headless X display for the whole run, and for each
parallelism N renders all of them with `web-render -j N --urls-from` and with each peer:

  persistent  one headless browser for the whole batch (Debian's chromium-headless-shell driven by
              playwright-core, bench/peers/persistent-browser.js), a fresh context per page, N
              pages at once; it writes what web-render writes (HTML and text)
  chromium    Debian's chromium, one `chromium --headless --dump-dom URL` process per page under
              `xargs -P N` (the DOM only)

For each N of --image-jobs it also renders them with a PNG of three screens (`web-render --image
--screens 3`, the persistent peer with `--image --screens 3`). With --base-build another build's
web-render runs beside this one's (before and after a change, in one run), and with --prestart K
also `web-render --prestart K` for each K ("N": one per job, the default). The runs alternate, repeat by repeat, so that a change in the
machine's load falls on all alike.

For each run it measures the wall time (pages per second), the CPU time per page and the peak
memory of the whole process tree: every process of the run's session and every descendant of one
(web-render, its helpers and their WebKit processes; node and its browser's processes, which
playwright starts in a session of their own; xargs, the shells and every chromium process),
sampled every 0.2 s, as the sum of their PSS (proportional set size: shared pages are
split between the processes that share them, so the sum is what the tree really occupies) and, for
comparison, the sum of their RSS. CPU time is user plus system time of every process of the run,
however deep (this script is their subreaper, so that orphans are accounted too), plus what the
shared X display spent during the run. Each figure printed is the median over the repeats; web-render's rows are also given as ratios to the first peer's. It
checks that every page was rendered (web-render's NAME.json says "ok", the peer's line says "ok",
chromium's dump is not empty).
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
import time

PAGES = 100
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PERSISTENT_PEER = os.path.join(ROOT, "bench", "peers", "persistent-browser.js")
PR_SET_CHILD_SUBREAPER = 36
CLOCK_TICK = os.sysconf("SC_CLK_TCK")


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


def start_page_server(work):
    """Makes the pages in WORK/pages and serves them on 127.0.0.1; returns the server process and
    the file WORK/urls that lists the pages' URLs, one a line."""
    make_pages(os.path.join(work, "pages"))
    port = free_port()
    server = subprocess.Popen(
        [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
         os.path.join(work, "pages"), str(port)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port)
    except BaseException:
        server.kill()
        server.wait()
        raise
    urls = os.path.join(work, "urls")
    with open(urls, "w") as f:
        for i in range(PAGES):
            f.write(f"http://127.0.0.1:{port}/p{i:03}.html\n")
    return server, urls


def end_run(server, display_program, display_folder, work):
    """Stops the page server and the display a run started, and removes its folder."""
    server.send_signal(signal.SIGTERM)
    server.wait()
    if display_program is not None:
        subprocess.run([display_program, "stop", display_folder])
    subprocess.run(["rm", "-rf", work])


def start_display(build, folder):
    """Starts the project's headless display (the test fixture's program); returns its DISPLAY."""
    program = os.path.abspath(os.path.join(build, "tests", "k27-headless-display"))
    if not os.access(program, os.X_OK):
        sys.exit(f"no {program}: build the project with its tests first")
    subprocess.run([program, "start", folder], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(folder, "display")) as f:
        return program, f.read().strip()


def process_table():
    """{pid: (parent pid, session id, state, CPU seconds)} of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            # fields[0] is the state, [1] the parent, [3] the session id, [11], [12] utime, stime.
            table[int(entry)] = (int(fields[1]), int(fields[3]), fields[0],
                                 (int(fields[11]) + int(fields[12])) / CLOCK_TICK)
        except (OSError, IndexError, ValueError):
            pass
    return table


class RunProcesses:
    """The processes of one run: its session, and everything below a process of it, however it
    was started (a browser that a driver starts in a session of its own is still the run's)."""

    def __init__(self, root):
        self.root, self.known = root, {root}

    def alive(self, table=None):
        """The run's live processes; learns those that appeared since the last call."""
        table = process_table() if table is None else table
        children = {}
        for pid, (parent, session, _, _) in table.items():
            children.setdefault(parent, []).append(pid)
            if session == self.root:
                self.known.add(pid)
        todo = [pid for pid in self.known if pid in table]
        while todo:
            pid = todo.pop()
            for child in children.get(pid, []):
                if child not in self.known:
                    self.known.add(child)
                    todo.append(child)
        self.known = {pid for pid in self.known if pid in table}
        return [pid for pid in self.known if table[pid][2] != "Z"]


def tree_cpu_seconds(root):
    """CPU time so far of `root` and its live descendants."""
    table = process_table()
    total, todo = 0.0, [root]
    while todo:
        pid = todo.pop()
        if pid in table:
            total += table[pid][3]
        todo.extend(p for p, (parent, _, _, _) in table.items() if parent == pid)
    return total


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


def children_cpu_seconds():
    usage = os.times()
    return usage.children_user + usage.children_system


def reap_orphans(processes):
    """Reaps the run's processes that were handed to this script; True when none is left."""
    table = process_table()
    alive = processes.alive(table)
    for pid in processes.known:
        if table[pid][0] == os.getpid() and table[pid][2] == "Z":
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
    return not alive


class Run:
    """What one run measured."""

    def __init__(self, seconds, pss, rss, cpu, ok):
        self.seconds, self.pss, self.rss, self.cpu, self.ok = seconds, pss, rss, cpu, ok


def measure(command, display_owner, stdout=None, interval=0.2):
    """Runs `command` in a session of its own; returns a Run (ok left to the caller)."""
    cpu_before = children_cpu_seconds()
    display_before = tree_cpu_seconds(display_owner)
    start = time.monotonic()
    process = subprocess.Popen(command, start_new_session=True,
                               stdout=stdout or subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    processes = RunProcesses(process.pid)
    peak_pss = peak_rss = 0
    try:
        while process.poll() is None:
            pss = rss = 0
            for pid in processes.alive():
                m = memory_kib(pid)
                if m:
                    pss += m[0]
                    rss += m[1]
            peak_pss = max(peak_pss, pss)
            peak_rss = max(peak_rss, rss)
            time.sleep(interval)
        seconds = time.monotonic() - start
        # What the run left behind (an engine process still ending) is reaped before its CPU time
        # is read, and before the next run starts.
        deadline = time.monotonic() + 10
        while not reap_orphans(processes) and time.monotonic() < deadline:
            time.sleep(0.02)
    except BaseException:
        # Stopped from outside: the run's processes go with us.
        for pid in processes.alive():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        process.wait()
        raise
    cpu = children_cpu_seconds() - cpu_before + tree_cpu_seconds(display_owner) - display_before
    if process.returncode not in (0, 1):
        print(f"  warning: {command[0]} exited with {process.returncode}", file=sys.stderr)
    return Run(seconds, peak_pss, peak_rss, cpu, 0)


def count_rendered(run, records):
    """Counts the records of pages that rendered into `run.ok`, and prints each failure."""
    for record in records:
        if record["ok"]:
            run.ok += 1
        else:
            print(f"  failed: {record['url']}: {record.get('code', '')}: {record.get('message')}")


def prestart_count(count, jobs):
    """The helpers to start ahead for a --prestart count of the command line: "N" is one per job."""
    return jobs if count == "N" else int(count)


def run_web_render(web_render, jobs, image, urls, out, display_owner, prestart=None):
    command = [web_render, "-q", "-j", str(jobs), "-o", out, "--urls-from", urls]
    if prestart is not None:
        command += ["--prestart", str(prestart_count(prestart, jobs))]
    if image:
        command += ["--image", "--screens", "3"]
    run = measure(command, display_owner)
    records = []
    for name in sorted(os.listdir(out)):
        if name.endswith(".json"):
            with open(os.path.join(out, name)) as f:
                records.append(json.load(f))
    count_rendered(run, records)
    return run


def run_persistent(jobs, image, urls, out, display_owner):
    command = ["node", PERSISTENT_PEER, "-j", str(jobs), "-o", out, "--urls-from", urls]
    if image:
        command += ["--image", "--screens", "3"]
    os.makedirs(out)
    with open(out + ".jsonl", "w") as lines:
        run = measure(command, display_owner, stdout=lines)
    with open(out + ".jsonl") as lines:
        count_rendered(run, [r for r in map(json.loads, lines) if "url" in r])
    return run


def run_chromium(chromium, jobs, urls, out, display_owner):
    os.makedirs(out)
    # Headless chromium makes a temporary profile of its own for each process.
    script = (f'{chromium} --headless --no-sandbox --disable-gpu --dump-dom "$1" '
              f'> "{out}/$(basename "$1")" 2>/dev/null')
    run = measure(["xargs", "-P", str(jobs), "-a", urls, "-I{}", "sh", "-c", script, "_", "{}"],
                  display_owner)
    run.ok = sum(1 for name in os.listdir(out) if os.path.getsize(os.path.join(out, name)) > 0)
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the build folder (with bin/web-render)")
    parser.add_argument("--base-build", default=None,
                        help="another build's web-render, run beside this one as \"web-render base\" "
                             "(before and after a change, in one run)")
    parser.add_argument("--jobs", type=int, nargs="*", default=[1, 4, 8])
    parser.add_argument("--image-jobs", type=int, nargs="*", default=[8],
                        help="parallelisms at which pages are also rendered with a 3-screen PNG")
    parser.add_argument("--prestart", nargs="*", default=None, metavar="K",
                        help="also run web-render with --prestart K for each K given (\"N\": one "
                             "helper started ahead per job; the flag alone means N), as "
                             "\"web-render prestart K\"")
    parser.add_argument("--peers", nargs="*", default=["persistent", "chromium"],
                        choices=["persistent", "chromium"])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--chromium", default="chromium")
    args = parser.parse_args()
    # SIGTERM (and SIGINT where a shell left it ignored) end the benchmark in order, its runs too.
    def stop(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    # Processes of a run that outlive their parents come to this script, so that their CPU time is
    # counted when they are reaped.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    web_render = os.path.abspath(os.path.join(args.build, "bin", "web-render"))
    if not os.access(web_render, os.X_OK):
        sys.exit(f"no {web_render}: build the project first")
    base_web_render = None
    if args.base_build:
        base_web_render = os.path.abspath(os.path.join(args.base_build, "bin", "web-render"))
        if not os.access(base_web_render, os.X_OK):
            sys.exit(f"no {base_web_render}")
    work = tempfile.mkdtemp(prefix="k27-batch-")
    server, urls = start_page_server(work)
    display_program = None
    display_folder = os.path.join(work, "display")
    try:
        display_program, display = start_display(args.build, display_folder)
        with open(os.path.join(display_folder, "pid")) as f:
            display_owner = int(f.read())
        os.environ["DISPLAY"] = display
        versions = []
        if "chromium" in args.peers:
            versions.append(subprocess.run([args.chromium, "--version"], capture_output=True,
                                           text=True).stdout.strip())
        if "persistent" in args.peers:
            versions.append("node " + subprocess.run(["node", "--version"], capture_output=True,
                                                     text=True).stdout.strip())
        print(f"{PAGES} pages; {os.cpu_count()} cores; load {os.getloadavg()[0]:.1f}; "
              f"{'; '.join(versions)}")

        cases = [(jobs, False) for jobs in args.jobs] + [(jobs, True) for jobs in args.image_jobs]
        prestarts = [] if args.prestart is None else (args.prestart or ["N"])
        tools = ["web-render"] + (["web-render base"] if base_web_render else []) + \
            [f"web-render prestart {k}" for k in prestarts] + args.peers
        results = {}
        loads = {}
        for jobs, image in cases:
            loads[(jobs, image)] = [os.getloadavg()[0]]
            for repeat in range(args.repeats):
                for tool in tools:
                    if tool == "chromium" and image:
                        continue
                    out = os.path.join(work, f"{tool.replace(' ', '-')}-{jobs}-{image}-{repeat}")
                    if tool == "web-render":
                        run = run_web_render(web_render, jobs, image, urls, out, display_owner)
                    elif tool.startswith("web-render prestart "):
                        run = run_web_render(web_render, jobs, image, urls, out, display_owner,
                                             prestart=tool.split()[-1])
                    elif tool == "web-render base":
                        run = run_web_render(base_web_render, jobs, image, urls, out,
                                             display_owner)
                    elif tool == "persistent":
                        run = run_persistent(jobs, image, urls, out, display_owner)
                    else:
                        run = run_chromium(args.chromium, jobs, urls, out, display_owner)
                    results.setdefault((tool, jobs, image), []).append(run)
                    print(f"  {tool:21} {'-j' if tool != 'chromium' else '-P'} {jobs}"
                          f"{' png' if image else '    '}: {run.seconds:6.1f} s, "
                          f"{PAGES / run.seconds:5.2f} pages/s, "
                          f"CPU {run.cpu / PAGES * 1000:4.0f} ms/page, "
                          f"peak PSS {run.pss / 1024:6.0f} MiB, RSS {run.rss / 1024:6.0f} MiB, "
                          f"{run.ok} rendered", flush=True)
            loads[(jobs, image)].append(os.getloadavg()[0])

        # Every web-render row is set against the first peer: pages per second, CPU per page and
        # peak PSS, each as web-render / peer.
        reference = args.peers[0] if args.peers else None
        print()
        print("| run | pages/s | time | CPU per page | peak PSS (tree) | peak RSS (tree) "
              f"| pages done | vs {reference}: pages/s, CPU, PSS | load |")
        print("|---|---|---|---|---|---|---|---|---|")
        for jobs, image in cases:
            medians = {}
            for tool in tools:
                runs = results.get((tool, jobs, image))
                if not runs:
                    continue
                medians[tool] = (statistics.median(PAGES / r.seconds for r in runs),
                                 statistics.median(r.seconds for r in runs),
                                 statistics.median(r.cpu for r in runs) / PAGES * 1000,
                                 statistics.median(r.pss for r in runs) / 1024,
                                 statistics.median(r.rss for r in runs) / 1024,
                                 min(r.ok for r in runs))
            peer = medians.get(reference)
            for tool, (rate, seconds, cpu, pss, rss, done) in medians.items():
                flag = "-P" if tool == "chromium" else "-j"
                name = "web-render" if tool.startswith("web-render prestart ") else \
                    {"web-render base": "web-render (base)"}.get(tool, tool)
                what = " --image --screens 3" if image else ""
                if tool.startswith("web-render prestart "):
                    what += f" --prestart {prestart_count(tool.split()[-1], jobs)}"
                ratio = "" if peer is None or tool in args.peers else \
                    f"{rate / peer[0]:.2f}×, {cpu / peer[2]:.2f}×, {pss / peer[3]:.2f}×"
                load = "%.1f to %.1f" % tuple(loads[(jobs, image)]) if tool == "web-render" else ""
                print(f"| {name} {flag} {jobs}{what} | {rate:.2f} | {seconds:.1f} s | "
                      f"{cpu:.0f} ms | {pss:.0f} MiB | {rss:.0f} MiB | {done} | {ratio} | {load} |")
    finally:
        end_run(server, display_program, display_folder, work)


if __name__ == "__main__":
    main()

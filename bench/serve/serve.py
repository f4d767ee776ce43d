#!/usr/bin/env python3
"""The render service against the batch command and a persistent browser, and a soak.

  bench/serve/serve.py --build build --jobs 8 --repeats 3 --soak 2000

Serves the batch benchmark's 100 local pages (bench/batch/batch.py) from 127.0.0.1 and, repeat by
repeat, renders all of them three ways, alternating so that a change in the machine's load falls
on each:
  - service: one `web-render serve -j N` instance, loaded by wrk (Debian's wrk, 1 thread, N
    connections, bench/serve/pages.lua) with GET /render.html for each page in turn, timed until
    the service has rendered 100 (its /metrics), when wrk is stopped;
  - batch: `web-render -j N --urls-from` (the same renders as a command);
  - browser: one persistent Chromium (chromium-headless-shell) driven by playwright-core with N
    pages at once (bench/serve/peer.js), timed from its first page to its last.
Every run settles for 0 s (the service and the batch with settle 0, the browser waits for `load`).
Peak memory is the PSS (and RSS) of the run's whole process tree, sampled every 0.2 s, as in the
batch benchmark. Then a soak: --soak renders against one instance through wrk, sampling the
service process's own RSS, descriptors and threads, and the processes below it, every second;
written to soak.csv and drawn in soak.svg beside this script.
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "batch"))
import batch  # noqa: E402  (the pages, the display and the memory sampling are the batch bench's)


def http_get(url, timeout=5):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as res:
            return res.status, res.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, ""
    except OSError:
        return 0, ""


class Service:
    """A `web-render serve` instance in a session of its own."""

    def __init__(self, web_render, jobs, work):
        self.port = batch.free_port()
        self.log = open(os.path.join(work, f"serve-{self.port}.log"), "w")
        self.process = subprocess.Popen(
            [web_render, "serve", "--listen", f"127.0.0.1:{self.port}", "-j", str(jobs),
             "--queue", "64", "--allow-private-networks"],
            start_new_session=True, stdout=subprocess.DEVNULL, stderr=self.log)
        self.url = f"http://127.0.0.1:{self.port}"
        end = time.time() + 60
        while http_get(self.url + "/readyz")[0] != 200:
            if time.time() > end or self.process.poll() is not None:
                sys.exit("the service did not become ready")
            time.sleep(0.1)

    def idle(self):
        end = time.time() + 120
        while time.time() < end:
            status, text = http_get(self.url + "/metrics")
            if "web_render_in_flight 0\n" in text and "web_render_queued 0\n" in text:
                return
            time.sleep(0.2)

    def renders_ok(self):
        match = re.search(r'web_render_renders_total\{code="OK"\} (\d+)',
                          http_get(self.url + "/metrics")[1])
        return int(match.group(1)) if match else 0

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()
        self.log.close()


class TreeSampler(threading.Thread):
    """Samples the PSS and RSS of a process's session and descendants until stopped; keeps the
    peaks."""

    def __init__(self, root):
        super().__init__(daemon=True)
        self.processes = batch.RunProcesses(root)
        self.peak_pss = self.peak_rss = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            pss = rss = 0
            for pid in self.processes.alive():
                m = batch.memory_kib(pid)
                if m:
                    pss += m[0]
                    rss += m[1]
            self.peak_pss = max(self.peak_pss, pss)
            self.peak_rss = max(self.peak_rss, rss)
            self.stopping.wait(0.2)


def wrk(service, urls, count, connections):
    """Loads `service` through wrk until it has rendered `count` pages more; returns (seconds,
    renders, answers wrk counted as not 2xx)."""
    before = service.renders_ok()
    start = time.monotonic()
    load = subprocess.Popen(
        ["wrk", "-t1", f"-c{connections}", "-d3600s", "--timeout", "120s", "-s",
         os.path.join(HERE, "pages.lua"), service.url, "--", urls],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    while service.renders_ok() - before < count and load.poll() is None:
        time.sleep(0.05)
    seconds = time.monotonic() - start
    load.send_signal(signal.SIGINT)
    out = load.communicate()[0]
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return seconds, service.renders_ok() - before, int(bad.group(1)) if bad else 0


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def soak(web_render, jobs, urls, count, work):
    service = Service(web_render, jobs, work)
    pid = service.process.pid
    processes = batch.RunProcesses(pid)
    samples = []
    done = threading.Event()

    def sample():
        start = time.monotonic()
        while not done.is_set():
            try:
                samples.append((time.monotonic() - start, service.renders_ok(),
                                status_field(pid, "VmRSS"), len(os.listdir(f"/proc/{pid}/fd")),
                                status_field(pid, "Threads"),
                                len(processes.alive()) - 1))
            except OSError:
                pass
            done.wait(1.0)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    seconds, answered, bad = wrk(service, urls, count, jobs)
    service.idle()
    done.wait(1.5)
    done.set()
    sampler.join()
    service.stop()
    return seconds, answered, bad, samples


def write_soak(samples, count):
    with open(os.path.join(HERE, "soak.csv"), "w") as f:
        f.write("seconds,renders,rss_kib,fds,threads,processes_below\n")
        for s in samples:
            f.write(",".join(f"{v:.1f}" if isinstance(v, float) else str(v) for v in s) + "\n")
    # Three small panels against renders done: RSS of the service, descriptors, processes below.
    width, height, pad = 720, 150, 40
    panels = [("service RSS (MiB)", lambda s: s[2] / 1024), ("open descriptors", lambda s: s[3]),
              ("processes below it", lambda s: s[5])]
    svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" '
           f'height="{height * len(panels)}" font-family="sans-serif" font-size="11">']
    top_renders = max(1, max(s[1] for s in samples))
    for i, (title, value) in enumerate(panels):
        y0 = i * height
        values = [value(s) for s in samples]
        top = max(values) * 1.15 or 1
        points = " ".join(
            f"{pad + (width - 2 * pad) * s[1] / top_renders:.1f},"
            f"{y0 + height - 25 - (height - 45) * v / top:.1f}" for s, v in zip(samples, values))
        svg.append(f'<text x="{pad}" y="{y0 + 14}">{title}: from {values[0]:.0f} to '
                   f'{values[-1]:.0f}, most {max(values):.0f}</text>')
        svg.append(f'<line x1="{pad}" y1="{y0 + height - 25}" x2="{width - pad}" '
                   f'y2="{y0 + height - 25}" stroke="#999"/>')
        svg.append(f'<text x="{width - pad}" y="{y0 + height - 10}" text-anchor="end">'
                   f'{top_renders} renders</text>')
        svg.append(f'<polyline fill="none" stroke="#2a62d6" stroke-width="1.5" points="{points}"/>')
    svg.append("</svg>")
    with open(os.path.join(HERE, "soak.svg"), "w") as f:
        f.write("\n".join(svg) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--soak", type=int, default=2000, help="renders of the soak (0: none)")
    parser.add_argument("--chromium", default="/usr/bin/chromium-headless-shell")
    args = parser.parse_args()

    web_render = os.path.abspath(os.path.join(args.build, "bin", "web-render"))
    playwright = os.path.join(HERE, "..", "..", "node", "node_modules", "playwright-core")
    for need in (web_render, "/usr/bin/wrk", args.chromium, playwright):
        if not os.path.exists(need):
            sys.exit(f"no {need}: build the project and run scripts/install-deps --bench")
    work = tempfile.mkdtemp(prefix="k27-serve-bench-")
    server, urls = batch.start_page_server(work)
    display_program = None
    display_folder = os.path.join(work, "display")
    try:
        display_program, display = batch.start_display(args.build, display_folder)
        with open(os.path.join(display_folder, "pid")) as f:
            display_owner = int(f.read())
        os.environ["DISPLAY"] = display
        print(f"{batch.PAGES} pages, -j {args.jobs}; {os.cpu_count()} cores; "
              f"load {os.getloadavg()[0]:.1f}")
        results = {"service": [], "batch": [], "browser": []}
        for repeat in range(args.repeats):
            service = Service(web_render, args.jobs, work)
            sampler = TreeSampler(service.process.pid)
            sampler.start()
            seconds, answered, bad = wrk(service, urls, batch.PAGES, args.jobs)
            sampler.stopping.set()
            sampler.join()
            service.idle()
            service.stop()
            results["service"].append((seconds, sampler.peak_pss, sampler.peak_rss))
            print(f"  service: {seconds:6.1f} s, {batch.PAGES / seconds:5.2f} renders/s, peak PSS "
                  f"{sampler.peak_pss / 1024:5.0f} MiB, {answered} answered, {bad} not 200",
                  flush=True)

            out = os.path.join(work, f"batch-{repeat}")
            run = batch.measure(
                [web_render, "-q", "-j", str(args.jobs), "--settle", "0", "-o", out,
                 "--urls-from", urls], display_owner)
            seconds, pss = run.seconds, run.pss
            results["batch"].append((seconds, pss, run.rss))
            print(f"  batch:   {seconds:6.1f} s, {batch.PAGES / seconds:5.2f} renders/s, peak PSS "
                  f"{pss / 1024:5.0f} MiB", flush=True)

            report = os.path.join(work, f"peer-{repeat}.json")
            node = ["sh", "-c", f'node "{HERE}/peer.js" "{playwright}" "{args.chromium}" "{urls}" '
                    f'{args.jobs} > "{report}"']
            run = batch.measure(node, display_owner)
            pss = run.pss
            with open(report) as f:
                peer = json.load(f)
            results["browser"].append((peer["seconds"], pss, run.rss))
            print(f"  browser: {peer['seconds']:6.1f} s, {batch.PAGES / peer['seconds']:5.2f} "
                  f"renders/s, peak PSS {pss / 1024:5.0f} MiB, {peer['failed']} failed", flush=True)

        print()
        print("| run | renders/s | s per render (x jobs) | peak PSS (tree) | peak RSS (tree) |")
        print("|---|---|---|---|---|")
        rates = {}
        for name, runs in results.items():
            rates[name] = statistics.median(batch.PAGES / r[0] for r in runs)
            pss = statistics.median(r[1] for r in runs) / 1024
            rss = statistics.median(r[2] for r in runs) / 1024
            print(f"| {name} | {rates[name]:.2f} | {args.jobs / rates[name]:.2f} | {pss:.0f} MiB "
                  f"| {rss:.0f} MiB |")
        print(f"\nservice cost per render against the batch: "
              f"{(rates['batch'] / rates['service'] - 1) * 100:+.1f}%; "
              f"service against the browser: {rates['service'] / rates['browser']:.2f}x")

        if args.soak:
            seconds, answered, bad, samples = soak(web_render, args.jobs, urls, args.soak, work)
            write_soak(samples, args.soak)
            first, last = samples[0], samples[-1]
            middle = samples[len(samples) // 10:]
            print(f"\nsoak: {answered} renders in {seconds:.0f} s ({answered / seconds:.2f}/s), "
                  f"{bad} not 200")
            print(f"  service RSS {first[2] / 1024:.0f} MiB at start, "
                  f"{min(s[2] for s in middle) / 1024:.0f}-{max(s[2] for s in middle) / 1024:.0f} "
                  f"MiB after the first tenth, {last[2] / 1024:.0f} MiB at the end")
            print(f"  descriptors {first[3]} at start, at most {max(s[3] for s in samples)}, "
                  f"{last[3]} at the end; threads {first[4]} to {last[4]}; processes below "
                  f"at most {max(s[5] for s in samples)}, {last[5]} at the end")
    finally:
        batch.end_run(server, display_program, display_folder, work)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The web-render command and service as built, with helpers kept for many pages (the default)
beside one helper per page (--pages-per-helper 1), against the persistent browser, in one run.

  bench/keepalive/goals.py --build build [--repeats 3] [--cases j8 j8png j1 serve small cold]
                           [--variants default one-per-page ...]

Everything is served from 127.0.0.1: the batch benchmark's 100 pages (bench/batch/batch.py) and
one small page. Runs alternate repeat by repeat, so that a change in the machine's load falls on
each; each figure is the median of --repeats. The cases:

  j8, j8png, j1  `web-render -j 8` (HTML + text), the same with a 3-screen PNG, and `-j 1`, at
                 the tool's defaults (settle 0.5 s, --prestart 1), against
                 bench/peers/persistent-browser.js (one browser, a fresh context per page, load,
                 network idle and the same settle). The batch benchmark's measure: the wall time,
                 the CPU of every process of the run and of the display, the peak PSS of the tree.
  serve          `web-render serve -j 8`, warm (the 100 pages rendered once before the timing),
                 then the 100 pages three times over at settle 0 through wrk with 8 connections
                 (bench/serve/pages.lua), against the browser with a fresh context per page
                 (persistent-browser.js --settle 0 --no-network-idle, timed from its launch's
                 end) and the browser reusing 8 pages (bench/serve/peer.js, `load`), on the same
                 300 pages; the service's CPU and peak PSS are of its whole tree over the timing.
  small          a small page through a running service, settle 0, its helper warm: 200 requests
                 one after the other, 300 ms apart (a lightly loaded service); p50, p90 and p99 of
                 each request's time as the client sees it.
  cold           one small page through the whole command, cold, the display included (no DISPLAY
                 in the environment: the command starts its own), the default settle: the wall
                 time of `web-render -q -o DIR page.html`, median of 7 per repeat.

The variants (`--variants`): default (the tool's and the service's own defaults), one-per-page
(--pages-per-helper 1), no-prestart (--prestart 0, for the cases with more pages than jobs).
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "batch"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "serve"))
import batch  # noqa: E402  the pages, the display and the measuring of a whole process tree
import serve  # noqa: E402  the service, wrk and the tree sampler

CASES = {"j8": (8, 0), "j8png": (8, 3), "j1": (1, 0)}  # name: (jobs, screens)
VARIANTS = {
    "default": [],
    "one-per-page": ["--pages-per-helper", "1"],
    "no-prestart": ["--prestart", "0"],
}
WARM_ROUNDS = 3
SMALL_PAGE = "<!doctype html><title>small</title><p>A small page.</p>"


def batch_case(web_render, case, variants, urls_file, display_owner, work, results):
    jobs, screens = CASES[case]
    tools = [f"web-render {v}" for v in variants] + ["persistent browser"]
    for tool in tools:
        out = os.path.join(work, f"{case}-{tool.replace(' ', '-')}-{len(results)}")
        if tool == "persistent browser":
            command = ["node", batch.PERSISTENT_PEER, "-j", str(jobs), "-o", out, "--urls-from",
                       urls_file]
            if screens:
                command += ["--image", "--screens", str(screens)]
            os.makedirs(out)
            with open(out + ".jsonl", "w") as lines:
                run = batch.measure(command, display_owner, stdout=lines)
        else:
            command = [web_render, "-q", "-j", str(jobs), "-o", out, "--urls-from", urls_file]
            command += VARIANTS[tool.split()[1]]
            if screens:
                command += ["--image", "--screens", str(screens)]
            run = batch.measure(command, display_owner)
            failed = 0
            for name in os.listdir(out):
                if name.endswith(".json"):
                    with open(os.path.join(out, name)) as f:
                        failed += not json.load(f)["ok"]
            if failed:
                print(f"  warning: {tool}: {failed} pages failed")
        run.pages = batch.PAGES
        results.setdefault((case, tool), []).append(
            (run.pages / run.seconds, run.cpu / run.pages * 1000, run.pss / 1024))
        print(f"  {case:6} {tool:26} {run.pages / run.seconds:6.2f} pages/s, CPU "
              f"{run.cpu / run.pages * 1000:4.0f} ms/page, peak PSS {run.pss / 1024:5.0f} MiB",
              flush=True)
        subprocess.run(["rm", "-rf", out, out + ".jsonl"])


class ServiceTree:
    """`web-render serve` with the flags of a variant, and the CPU and memory of its tree."""

    def __init__(self, web_render, jobs, flags, work):
        self.port = batch.free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log = open(os.path.join(work, f"serve-{self.port}.log"), "w")
        self.process = subprocess.Popen(
            [web_render, "serve", "--listen", f"127.0.0.1:{self.port}", "-j", str(jobs),
             "--queue", "64", "--allow-private-networks"] + flags,
            start_new_session=True, stdout=subprocess.DEVNULL, stderr=self.log)
        end = time.time() + 60
        while serve.http_get(self.url + "/readyz")[0] != 200:
            if time.time() > end or self.process.poll() is not None:
                sys.exit("the service did not become ready")
            time.sleep(0.1)

    def cpu_seconds(self):
        # The service's own and its reaped children's, and the live ones below it.
        return batch.tree_cpu_seconds(self.process.pid)

    def renders_ok(self):
        return serve.Service.renders_ok(self)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.log.close()


def reaped_cpu_seconds(pid):
    """User and system time of `pid` and the children it has reaped, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / batch.CLOCK_TICK


def tree_cpu(pid):
    """The CPU of a live process tree: each process's own, and what each has reaped."""
    table = batch.process_table()
    total, pending = 0.0, [pid]
    while pending:
        p = pending.pop()
        try:
            total += reaped_cpu_seconds(p)
        except OSError:
            pass
        pending += [c for c, (parent, _, _, _) in table.items() if parent == p]
    return total


def reap_zombies():
    """Reaps what ended and was handed to this script, its subreaper: the engine processes of a
    helper that was killed, whose CPU time is then counted in this script's children's."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def serve_case(web_render, variants, urls_file, warm_urls_file, display_owner, work, results):
    """The service, warm, against the two browsers, on the same 300 pages at settle 0."""
    with open(warm_urls_file) as f:
        count = sum(1 for line in f if line.strip())
    for variant in variants:
        service = ServiceTree(web_render, 8, VARIANTS[variant], work)
        serve.wrk(service, urls_file, batch.PAGES, 8)  # warm: every helper has rendered pages
        serve.Service.idle(service)
        sampler = serve.TreeSampler(service.process.pid)
        sampler.start()
        reap_zombies()
        cpu_before = tree_cpu(service.process.pid) + batch.children_cpu_seconds()
        display_before = batch.tree_cpu_seconds(display_owner)
        seconds, answered, bad = serve.wrk(service, warm_urls_file, count, 8)
        reap_zombies()
        cpu = tree_cpu(service.process.pid) + batch.children_cpu_seconds() - cpu_before + \
            batch.tree_cpu_seconds(display_owner) - display_before
        sampler.stopping.set()
        sampler.join()
        serve.Service.idle(service)
        service.stop()
        tool = f"serve {variant}"
        results.setdefault(("serve", tool), []).append(
            (count / seconds, cpu / count * 1000, sampler.peak_pss / 1024))
        print(f"  serve  {tool:26} {count / seconds:6.2f} renders/s, CPU "
              f"{cpu / count * 1000:4.0f} ms/render, peak PSS {sampler.peak_pss / 1024:5.0f} MiB, "
              f"{bad} not 200", flush=True)

    out = os.path.join(work, "serve-browser")
    command = ["node", batch.PERSISTENT_PEER, "-j", "8", "-o", out, "--urls-from",
               warm_urls_file, "--settle", "0", "--no-network-idle"]
    os.makedirs(out)
    with open(out + ".jsonl", "w") as lines:
        run = batch.measure(command, display_owner, stdout=lines)
    with open(out + ".jsonl") as lines:
        last = [json.loads(line) for line in lines if line.startswith("{")][-1]
    rate = count / ((last["batch_ms"] - last["launch_ms"]) / 1000)
    results.setdefault(("serve", "browser, a fresh context per page"), []).append(
        (rate, run.cpu / count * 1000, run.pss / 1024))
    print(f"  serve  {'browser, fresh context':26} {rate:6.2f} renders/s once started, CPU "
          f"{run.cpu / count * 1000:4.0f} ms/render, peak PSS {run.pss / 1024:5.0f} MiB",
          flush=True)
    subprocess.run(["rm", "-rf", out, out + ".jsonl"])

    report = os.path.join(work, "serve-reuse.json")
    command = ["sh", "-c", f'node "{ROOT}/bench/serve/peer.js" '
               f'"{ROOT}/node/node_modules/playwright-core" '
               f'/usr/lib/chromium/chromium-headless-shell "{warm_urls_file}" 8 > "{report}"']
    run = batch.measure(command, display_owner)
    with open(report) as f:
        peer = json.load(f)
    rate = count / peer["seconds"]
    results.setdefault(("serve", "browser reusing 8 pages"), []).append(
        (rate, run.cpu / count * 1000, run.pss / 1024))
    print(f"  serve  {'browser reusing 8 pages':26} {rate:6.2f} renders/s once started, CPU "
          f"{run.cpu / count * 1000:4.0f} ms/render, peak PSS {run.pss / 1024:5.0f} MiB",
          flush=True)


def small_case(web_render, variants, page_url, work, results):
    """A small page through a running service, one request at a time, 300 ms apart."""
    query = urllib.parse.urlencode({"url": page_url, "settle_ms": 0})
    for variant in variants:
        service = ServiceTree(web_render, 1, VARIANTS[variant], work)
        times = []
        for i in range(20 + 200):
            start = time.monotonic()
            status, _ = serve.http_get(f"{service.url}/render.html?{query}", timeout=60)
            if status != 200:
                print(f"  warning: small {variant}: status {status}")
            if i >= 20:  # the helper is warm after the first pages
                times.append((time.monotonic() - start) * 1000)
            time.sleep(0.3)
        service.stop()
        times.sort()
        p50, p90, p99 = (times[int(len(times) * q)] for q in (0.5, 0.9, 0.99))
        results.setdefault(("small", f"serve {variant}"), []).append((p50, p90, p99))
        print(f"  small  serve {variant:20} p50 {p50:5.0f} ms, p90 {p90:5.0f} ms, "
              f"p99 {p99:5.0f} ms", flush=True)


def cold_case(web_render, variants, page_path, work, results):
    """One small page through the whole command, cold, the command's own display."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    for variant in variants:
        times = []
        for i in range(7):
            out = os.path.join(work, f"cold-{variant}-{i}")
            start = time.monotonic()
            subprocess.run([web_render, "-q", "-o", out, page_path] + VARIANTS[variant], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            times.append(time.monotonic() - start)
            subprocess.run(["rm", "-rf", out])
        results.setdefault(("cold", f"web-render {variant}"), []).append(statistics.median(times))
        print(f"  cold   web-render {variant:15} {statistics.median(times):5.2f} s", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cases", nargs="*", default=["j8", "j8png", "j1", "serve", "small",
                                                       "cold"])
    parser.add_argument("--variants", nargs="*", default=["default", "one-per-page"],
                        choices=list(VARIANTS))
    args = parser.parse_args()
    import ctypes
    ctypes.CDLL(None).prctl(batch.PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    web_render = os.path.abspath(os.path.join(args.build, "bin", "web-render"))
    work = tempfile.mkdtemp(prefix="k27-goals-")
    server, urls_file = batch.start_page_server(work)
    with open(urls_file) as f:
        urls = [line.strip() for line in f if line.strip()]
    warm_urls_file = os.path.join(work, "warm-urls")
    with open(warm_urls_file, "w") as f:
        f.write("".join(url + "\n" for url in urls * WARM_ROUNDS))
    small_dir = os.path.join(work, "small")
    os.makedirs(small_dir)
    with open(os.path.join(small_dir, "small.html"), "w") as f:
        f.write(SMALL_PAGE)
    small_server = subprocess.Popen(
        [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(batch.free_port())],
        cwd=small_dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    display_program, display_folder = None, os.path.join(work, "display")
    results, loads = {}, {}
    try:
        small_port = int(small_server.args[-1])
        batch.wait_for_port(small_port)
        display_program, display = batch.start_display(args.build, display_folder)
        with open(os.path.join(display_folder, "pid")) as f:
            display_owner = int(f.read())
        os.environ["DISPLAY"] = display
        print(f"{len(urls)} pages; {os.cpu_count()} cores; load {os.getloadavg()[0]:.1f}; "
              f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}", flush=True)
        for repeat in range(args.repeats):
            for case in args.cases:
                loads.setdefault(case, []).append(os.getloadavg()[0])
                if case in CASES:
                    batch_case(web_render, case, args.variants, urls_file, display_owner, work,
                               results)
                elif case == "serve":
                    serve_case(web_render, args.variants, urls_file, warm_urls_file,
                               display_owner, work, results)
                elif case == "small":
                    small_case(web_render, args.variants,
                               f"http://127.0.0.1:{small_port}/small.html", work, results)
                elif case == "cold":
                    cold_case(web_render, args.variants, os.path.join(small_dir, "small.html"),
                              work, results)
                loads[case].append(os.getloadavg()[0])

        print()
        print("| case | run | pages/s | CPU per page | peak PSS | vs the browser (fresh context): "
              "pages/s, CPU, PSS | load |")
        print("|---|---|---|---|---|---|---|")
        for case in [c for c in args.cases if c in CASES or c == "serve"]:
            medians = {tool: tuple(statistics.median(r[i] for r in runs) for i in range(3))
                       for (c, tool), runs in results.items() if c == case}
            peer = medians.get("persistent browser") or medians.get(
                "browser, a fresh context per page")
            for tool, (rate, cpu, pss) in medians.items():
                ratio = "" if peer is None or "browser" in tool else \
                    f"{rate / peer[0]:.2f}×, {cpu / peer[1]:.2f}×, {pss / peer[2]:.2f}×"
                if case == "serve" and "reusing" not in tool and "browser" not in tool:
                    reuse = medians.get("browser reusing 8 pages")
                    if reuse:
                        ratio += f"; {rate / reuse[0]:.2f}× the browser reusing 8 pages"
                print(f"| {case} | {tool} | {rate:.2f} | {cpu:.0f} ms | {pss:.0f} MiB | {ratio} | "
                      f"{min(loads[case]):.1f} to {max(loads[case]):.1f} |")
        if "small" in args.cases:
            print("\n| a small page through a running service | p50 | p90 | p99 |")
            print("|---|---|---|---|")
            for (c, tool), runs in results.items():
                if c == "small":
                    p50, p90, p99 = (statistics.median(r[i] for r in runs) for i in range(3))
                    print(f"| {tool} | {p50:.0f} ms | {p90:.0f} ms | {p99:.0f} ms |")
        if "cold" in args.cases:
            print("\n| one small page through the whole command, cold | seconds |")
            print("|---|---|")
            for (c, tool), runs in results.items():
                if c == "cold":
                    print(f"| {tool} | {statistics.median(runs):.2f} s |")
    finally:
        small_server.terminate()
        batch.end_run(server, display_program, display_folder, work)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""What many pages per WebKitGTK process would cost, against today's process per page and the
persistent browser, side by side in one run.

  bench/keepalive/run.py --build build [--repeats 3] [--cases j8 j8png j1 j8s0] [--per-page 40]

Two parts, both on the batch benchmark's 100 local pages served from 127.0.0.1 and one headless
display (bench/batch/batch.py):

1. Per page, in one process (`--per-page N` pages, one after the other, settle 0): what a page
   costs when each page gets a new helper process (`keepalive_probe --spawn`: exec, GTK, an
   ephemeral context with its network process, a web process), the same forked from a process
   that has bound the libraries already (`--zygote`), a new ephemeral context in a process that
   stays (`--mode context`), a new `is-ephemeral` view in one context (`--mode view`), the same
   with the next view and its web process made while the page loads (`--ahead`), and one view
   navigated from page to page (`--mode reuse`, no isolation). Medians of the wall time from the
   view's creation to the page read (HTML and text), and of the CPU of the whole process tree.

2. Batches (the batch benchmark's way of measuring: the wall time, the CPU of every process of the
   run and the display's, the peak PSS of the whole tree): `web-render` as it is, J probes at once
   each rendering its share of the pages (`view --ahead`, `view`, `context`, `reuse`), J one-page
   probes at a time (`spawn`, a process per page as today, without the protocol), and the
   persistent browser (bench/peers/persistent-browser.js, a fresh context per page; at settle 0
   also bench/serve/peer.js, eight pages reused). Cases: j8 (-j 8, HTML + text, settle 500),
   j8png (the same with 3 screens photographed), j1 (-j 1), j8s0 (-j 8 at settle 0, the browser
   reading at `load`), warm (the same on the pages three times over, 300, timed from the end of
   each process's first page, or for the browsers without their launch: a service's steady
   state). Runs alternate repeat by repeat; each figure is the median of --repeats. --tools
   picks some of the tools by the names the table gives them.

The probe reads each page as the helper does (its HTML and its visible text, as strings in the UI
process) and photographs the screens without encoding them, so its figures leave out the
protocol, the files and the PNG encoder (about 25 ms of CPU for three screens).
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "batch"))
import batch  # noqa: E402  the pages, the display and the measuring of a whole process tree

CASES = {  # name: (jobs, settle ms, screens)
    "j8": (8, 500, 0),
    "j8png": (8, 500, 3),
    "j1": (1, 500, 0),
    "j8s0": (8, 0, 0),
    "warm": (8, 0, 0),  # 300 pages, timed without each process's start: a service's steady state
}
WARM_ROUNDS = 3  # the 100 pages, this many times over, for the warm case


def write_steps(urls, path):
    with open(path, "w") as f:
        for url in urls:
            f.write(json.dumps({"url": url}) + "\n")


def per_page(probe, urls, count, work):
    """Part 1: {variant: [per-page JSON lines]} from one process per variant, interleaved."""
    steps = os.path.join(work, "per-page.jsonl")
    write_steps(urls[:count], steps)
    one = os.path.join(work, "one-page.jsonl")
    write_steps(urls[:1], one)
    variants = {
        "new helper process (exec)": [probe, "--settle", "0", "--spawn", str(count), one],
        "new helper process (fork of a bound process)": [probe, "--settle", "0", "--zygote",
                                                         str(count), one],
        "new ephemeral context": [probe, "--mode", "context", "--settle", "0", steps],
        "new is-ephemeral view, one context": [probe, "--mode", "view", "--settle", "0", steps],
        "the same, next view made ahead": [probe, "--mode", "view", "--ahead", "--settle", "0",
                                           steps],
        "one view for every page (no isolation)": [probe, "--mode", "reuse", "--settle", "0",
                                                   steps],
    }
    lines = {}
    for name, command in variants.items():
        out = subprocess.run(command, capture_output=True, text=True, timeout=600)
        lines[name] = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
        if len(lines[name]) != count:
            print(f"  warning: {name}: {len(lines[name])} of {count} pages: {out.stderr[-500:]}")
    return lines


def print_per_page(lines):
    print("| a page, in one process (settle 0) | wall ms, median | p90 | CPU ms of the tree, "
          "median | new web process | new network process |")
    print("|---|---|---|---|---|---|")
    for name, pages in lines.items():
        if not pages:
            continue
        # The first page of a process pays the process's start; the rest are what a kept helper
        # pays per page.
        rest = pages[1:] if "exec" not in name and "fork" not in name else pages
        walls = sorted(p.get("page_ms", p.get("wall_ms", 0)) for p in rest)
        cpus = [p["cpu_ms"] for p in rest]
        new_web = new_net = "yes"
        if "web_pids" in pages[0]:
            webs = [tuple(p["web_pids"]) for p in pages]
            nets = [tuple(p["network_pids"]) for p in pages]
            new_web = "yes" if len(set(webs)) == len(webs) else "no"
            new_net = "yes" if len(set(nets)) == len(nets) else "no"
        print(f"| {name} | {statistics.median(walls):.0f} | {walls[int(len(walls) * 0.9)]:.0f} | "
              f"{statistics.median(cpus):.0f} | {new_web} | {new_net} |")


def probe_batch(probe, mode, jobs, settle, screens, urls, work, ahead=False):
    """J probes at once, each with every J-th page: the command that runs them, and the files
    their lines go to."""
    files, outputs = [], []
    for j in range(jobs):
        path = os.path.join(work, f"share-{jobs}-{j}.jsonl")
        write_steps(urls[j::jobs], path)
        files.append(path)
        outputs.append(path + ".out")
    flags = f"--mode {mode} --settle {settle} --screens {screens}" + (" --ahead" if ahead else "")
    script = " ".join(f"{probe} {flags} {f} > {o} &" for f, o in zip(files, outputs)) + " wait"
    return ["sh", "-c", script], outputs


def warm_rate(outputs):
    """Pages per second of J probes once started: each one's pages after its first, over the time
    from the end of its first page to the end of its last."""
    rate = 0.0
    for path in outputs:
        with open(path) as f:
            lines = [json.loads(line) for line in f if line.startswith("{")]
        if len(lines) > 1:
            rate += (len(lines) - 1) / ((lines[-1]["t_ms"] - lines[0]["t_ms"]) / 1000)
    return rate


def spawn_batch(probe, jobs, settle, screens, urls, work):
    """A new probe process per page, J at a time: a process per page as today."""
    steps_dir = os.path.join(work, "single")
    os.makedirs(steps_dir, exist_ok=True)
    for i, url in enumerate(urls):
        write_steps([url], os.path.join(steps_dir, f"{i:03}.jsonl"))
    return ["sh", "-c", f"ls {steps_dir}/*.jsonl | xargs -P {jobs} -I{{}} {probe} --mode context "
            f"--settle {settle} --screens {screens} {{}} > /dev/null"]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cases", nargs="*", default=list(CASES), choices=list(CASES))
    parser.add_argument("--per-page", type=int, default=40,
                        help="pages of part 1 per variant (0: leave part 1 out)")
    parser.add_argument("--tools", nargs="*", default=None,
                        help="the batch tools to run (all by default)")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    import ctypes
    ctypes.CDLL(None).prctl(batch.PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    probe = os.path.abspath(os.path.join(args.build, "bench", "keepalive_probe"))
    web_render = os.path.abspath(os.path.join(args.build, "bin", "web-render"))
    work = tempfile.mkdtemp(prefix="k27-keepalive-")
    server, urls_file = batch.start_page_server(work)
    with open(urls_file) as f:
        urls = [line.strip() for line in f if line.strip()]
    warm_urls_file = os.path.join(work, "warm-urls")
    with open(warm_urls_file, "w") as f:
        f.write("".join(url + "\n" for url in urls * WARM_ROUNDS))
    display_program, display_folder = None, os.path.join(work, "display")
    try:
        display_program, display = batch.start_display(args.build, display_folder)
        with open(os.path.join(display_folder, "pid")) as f:
            display_owner = int(f.read())
        os.environ["DISPLAY"] = display
        print(f"{len(urls)} pages; {os.cpu_count()} cores; load {os.getloadavg()[0]:.1f}; "
              f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}", flush=True)
        if args.per_page > 0:
            print_per_page(per_page(probe, urls, args.per_page, work))
            print(f"load {os.getloadavg()[0]:.1f}", flush=True)

        results, loads = {}, {}
        for case in args.cases:
            jobs, settle, screens = CASES[case]
            tools = {
                "web-render": None,
                "probe view --ahead": ("view", True),
                "probe view": ("view", False),
                "probe context": ("context", False),
                "probe reuse": ("reuse", False),
                "probe spawn (process per page)": None,
                "persistent browser": None,
            }
            if case == "warm":  # what has a steady state: no process per page
                for tool in ("web-render", "probe context", "probe spawn (process per page)"):
                    tools.pop(tool)
            if settle == 0:
                tools["browser reusing 8 pages"] = None
            if jobs == 1:  # the longest runs: only the variants that could be the design
                for tool in ("probe context", "probe reuse"):
                    tools.pop(tool)
            if args.tools:
                tools = {k: v for k, v in tools.items() if k in args.tools}
            case_urls, case_urls_file = urls, urls_file
            if case == "warm":
                case_urls, case_urls_file = urls * WARM_ROUNDS, warm_urls_file
            loads[case] = [os.getloadavg()[0]]
            for repeat in range(args.repeats):
                for tool, probe_mode in tools.items():
                    out = os.path.join(work, f"{case}-{repeat}-{tool.split()[0]}-{len(results)}")
                    warm = None  # pages/s once started, for the warm case
                    if tool == "web-render":
                        command = [web_render, "-q", "-j", str(jobs), "-o", out, "--urls-from",
                                   case_urls_file, "--settle", str(settle / 1000)]
                        if screens:
                            command += ["--image", "--screens", str(screens)]
                        run = batch.measure(command, display_owner)
                    elif tool == "persistent browser":
                        command = ["node", batch.PERSISTENT_PEER, "-j", str(jobs), "-o", out,
                                   "--urls-from", case_urls_file, "--settle", str(settle / 1000)]
                        if settle == 0:
                            command.append("--no-network-idle")
                        if screens:
                            command += ["--image", "--screens", str(screens)]
                        os.makedirs(out)
                        with open(out + ".jsonl", "w") as lines:
                            run = batch.measure(command, display_owner, stdout=lines)
                        with open(out + ".jsonl") as lines:
                            last = [json.loads(line) for line in lines if line.startswith("{")][-1]
                        warm = len(case_urls) / ((last["batch_ms"] - last["launch_ms"]) / 1000)
                    elif tool == "browser reusing 8 pages":
                        command = ["node", os.path.join(ROOT, "bench", "serve", "peer.js"),
                                   os.path.join(ROOT, "node", "node_modules", "playwright-core"),
                                   "/usr/lib/chromium/chromium-headless-shell", case_urls_file,
                                   str(jobs)]
                        with open(out + ".jsonl", "w") as lines:
                            run = batch.measure(command, display_owner, stdout=lines)
                        with open(out + ".jsonl") as lines:
                            last = [json.loads(line) for line in lines if line.startswith("{")][-1]
                        warm = len(case_urls) / last["seconds"]
                    elif tool.startswith("probe spawn"):
                        run = batch.measure(spawn_batch(probe, jobs, settle, screens, case_urls,
                                                        work), display_owner)
                    else:
                        mode, ahead = probe_mode
                        command, outputs = probe_batch(probe, mode, jobs, settle, screens,
                                                       case_urls, work, ahead)
                        run = batch.measure(command, display_owner)
                        warm = warm_rate(outputs)
                    run.pages, run.warm = len(case_urls), warm
                    results.setdefault((case, tool), []).append(run)
                    print(f"  {case:6} {tool:32} {run.seconds:6.1f} s, "
                          f"{run.pages / run.seconds:5.2f} pages/s"
                          f"{f' ({warm:.1f} once started)' if warm else ''}, CPU "
                          f"{run.cpu / run.pages * 1000:4.0f} ms/page, peak PSS "
                          f"{run.pss / 1024:5.0f} MiB", flush=True)
                    subprocess.run(["rm", "-rf", out, out + ".jsonl"])
            loads[case].append(os.getloadavg()[0])

        print()
        # The warm case compares pages per second once started; the others the whole run's.
        print("| case | run | pages/s | CPU per page | peak PSS | vs persistent browser: pages/s, "
              "CPU, PSS | load |")
        print("|---|---|---|---|---|---|---|")
        for case in args.cases:
            medians = {}
            for (c, tool), runs in results.items():
                if c != case:
                    continue
                rates = [r.warm if case == "warm" else r.pages / r.seconds for r in runs]
                medians[tool] = (statistics.median(rates),
                                 statistics.median(r.cpu / r.pages for r in runs) * 1000,
                                 statistics.median(r.pss for r in runs) / 1024)
            peer = medians.get("persistent browser")
            for tool, (rate, cpu, pss) in medians.items():
                ratio = "" if peer is None or tool == "persistent browser" else \
                    f"{rate / peer[0]:.2f}×, {cpu / peer[1]:.2f}×, {pss / peer[2]:.2f}×"
                print(f"| {case} | {tool} | {rate:.2f} | {cpu:.0f} ms | {pss:.0f} MiB | {ratio} | "
                      f"{loads[case][0]:.1f} to {loads[case][1]:.1f} |")
    finally:
        batch.end_run(server, display_program, display_folder, work)


if __name__ == "__main__":
    main()

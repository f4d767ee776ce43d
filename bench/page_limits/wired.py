#!/usr/bin/env python3
"""The page limits as the user meets them: the web-render command and `web-render serve`, in one run.

  bench/page_limits/wired.py --build build [--cap 2048] [--repeats 3] [--display 2000]

  memory    a page that allocates without end (typed arrays, strings, canvases, WebAssembly; each
            yielding and never yielding; it stops by itself at twice the cap, by its own count:
            the strings take about half of what they count), alone, through the command
            (`web-render --max-memory CAP`) and through the service (`web-render serve
            --max-memory CAP`): the tree's peak against the cap, and the time from the first
            reading at 97 % of the cap or more to the end (the command's exit, the service's
            answer). The helper's watch ends the tree at its own first reading above the cap, so
            this one often sees none above it; 97 % is 30 ms of growth before the cap here
  beside    20 ordinary pages at -j 4, with such a page among them and without, through the
            command and through the service (4 clients): the ordinary pages' wall time, and
            whether every one of them rendered
  sandbox   40 ordinary pages at -j 4 and one page at -j 1, with the web process sandbox (the
            default), with --no-sandbox (which makes the page's view anew, without the sandbox,
            in place of the one started ahead), and, with --base-build, the web-render of a build
            from before the sandbox was wired (no sandbox, no private home); the runs interleaved
  display   with --display N: N ordinary pages at -j 16 on one display, counting the pages that
            failed for the display and those a second helper had to take over

The tree is read as the render memory watch reads it (sdk/http/render_memory/): the resident
anonymous and shared memory of every process below the command or the service, every 20 ms.
Run it inside a memory cgroup with a limit of your own (a few GiB above twice the cap): the
machine may be shared, and the cap is what is measured. Traffic stays on 127.0.0.1.
"""
import argparse
import http.server
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

KINDS = ["typed", "strings", "canvas", "wasm"]
MIB = 1 << 20


def tree_bytes(root):
    """The resident anonymous and shared memory of `root` and every process below it."""
    total, pending, seen = 0, [root], set()
    while pending:
        pid = pending.pop()
        if pid in seen:
            continue
        seen.add(pid)
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith(("RssAnon:", "RssShmem:")):
                        total += int(line.split()[1]) * 1024
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    pending.extend(int(c) for c in f.read().split())
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return total


class Watch(threading.Thread):
    """Reads the tree of `root` every 20 ms: its peak, and when it first held 97 % of `cap`."""

    def __init__(self, root, cap):
        super().__init__(daemon=True)
        self.root, self.cap, self.peak, self.over_at, self.stopping = root, cap, 0, None, False

    def run(self):
        while not self.stopping:
            now, held = time.monotonic(), tree_bytes(self.root)
            self.peak = max(self.peak, held)
            if held >= 0.97 * self.cap and self.over_at is None:
                self.over_at = now
            time.sleep(0.02)

    def stop(self):
        self.stopping = True
        self.join()


class Pages(http.server.ThreadingHTTPServer):
    """127.0.0.1: /page-N ordinary pages; /bomb-KIND-Y a bomb page whose load never ends."""

    daemon_threads = True

    def __init__(self, bombs):
        self.bombs = bombs
        self.stopping = threading.Event()
        super().__init__(("127.0.0.1", 0), Handler)

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        if path in self.server.bombs:
            body = self.server.bombs[path].encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(body), body))
            self.wfile.flush()
            # The load never ends: only the cap (or the time-out) ends the render.
            self.server.stopping.wait()
            return
        n = path.rsplit("-", 1)[-1]
        body = (f"<title>page {n}</title><h1>Page {n}</h1>" +
                "".join(f"<p>paragraph {i} of an ordinary page</p>" for i in range(40))).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def command(build, work, args, env):
    out = tempfile.mkdtemp(dir=work)
    started = time.monotonic()
    # An older build's tool may not know a newer option: the caller passes only what it knows.
    process = subprocess.Popen([os.path.join(build, "bin", "web-render"), "-q", "--json", "-o", out]
                               + args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    return process, out, started


def records(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


class Service:
    def __init__(self, build, work, args, env):
        self.log = os.path.join(work, f"serve-{time.monotonic_ns()}.log")
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(
                [os.path.join(build, "bin", "web-render"), "serve", "--listen", "127.0.0.1:0",
                 "--allow-private-networks"] + args, stdout=subprocess.DEVNULL, stderr=log, env=env)
        self.port = None
        deadline = time.monotonic() + 30
        while self.port is None and time.monotonic() < deadline:
            with open(self.log) as f:
                m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", f.read())
            if m:
                self.port = int(m.group(1))
            time.sleep(0.05)
        while time.monotonic() < deadline:
            try:
                if urllib.request.urlopen(f"http://127.0.0.1:{self.port}/readyz").status == 200:
                    break
            except Exception:
                time.sleep(0.1)

    def render(self, url, **members):
        body = json.dumps(dict(url=url, **members)).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/render", data=body,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=120) as answer:
                return answer.status, json.loads(answer.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read())

    def stop(self):
        self.process.terminate()
        self.process.wait()


def memory_runs(build, work, pages, env, cap, repeats):
    print(f"\nmemory: a page that allocates without end, cap {cap} MiB")
    print("| through | page | tree's peak | over the cap | from 97 % of the cap to the end | ended as |")
    print("|---|---|---|---|---|---|")
    service = Service(build, work, ["-j", "4", "--max-memory", str(cap)], env)
    for kind in KINDS:
        for yields in ("1", "0"):
            url = pages.url(f"/bomb-{kind}-{yields}")
            for through in ("command", "service"):
                peaks, latencies, ends = [], [], set()
                for _ in range(repeats):
                    if through == "command":
                        process, _, _ = command(build, work, ["--max-memory", str(cap), "--timeout",
                                                              "60", url], env)
                        watch = Watch(process.pid, cap * MIB)
                        watch.start()
                        text, _ = process.communicate()
                        ended = time.monotonic()
                        watch.stop()
                        record = records(text.decode())[0]
                        ends.add(f"{record['code']} {record.get('failure', '')}")
                    else:
                        watch = Watch(service.process.pid, cap * MIB)
                        watch.start()
                        status, answer = service.render(url, timeout_ms=60000)
                        ended = time.monotonic()
                        watch.stop()
                        ends.add(f"{status} {answer.get('record', {}).get('failure', '')}")
                    peaks.append(watch.peak)
                    if watch.over_at is not None:
                        latencies.append(ended - watch.over_at)
                peak = statistics.median(peaks)
                latency = f"{statistics.median(latencies):.2f} s" if latencies else "never near"
                print(f"| {through} | {kind}, {'yields' if yields == '1' else 'never yields'} | "
                      f"{peak / MIB:.0f} MiB | {100 * (peak / (cap * MIB) - 1):+.1f} % | {latency} | "
                      f"{', '.join(sorted(ends))} |")
    service.stop()


def beside_runs(build, work, pages, env, cap, repeats):
    failures = []
    print(f"\nbeside: 20 ordinary pages at -j 4 with a page over the cap among them, and without")
    ordinary = [pages.url(f"/page-{i}") for i in range(20)]
    bomb = pages.url("/bomb-typed-0")
    rows = {}
    for _ in range(repeats):
        for with_bomb in (False, True):
            urls = ([bomb] if with_bomb else []) + ordinary
            process, _, started = command(build, work, ["-j", "4", "--max-memory", str(cap),
                                                        "--timeout", "60"] + urls, env)
            text, _ = process.communicate()
            done = [r for r in records(text.decode()) if r["url"] != bomb]
            ok = sum(1 for r in done if r["ok"])
            # The ordinary pages' wall time: until the last of them was written.
            rows.setdefault(("command", with_bomb), []).append((time.monotonic() - started, ok))
        for with_bomb in (False, True):
            service = Service(build, work, ["-j", "4", "--max-memory", str(cap)], env)
            results, started = [], time.monotonic()
            threads = []
            if with_bomb:
                threading.Thread(target=service.render, args=(bomb,), daemon=True).start()
            for chunk in range(4):
                def run(part=ordinary[chunk::4]):
                    for url in part:
                        status, answer = service.render(url, settle_ms=500)
                        results.append(status)
                        if status != 200:
                            failures.append(f"{status} {answer.get('code')}: "
                                            f"{answer.get('message', '')[:160]}")
                threads.append(threading.Thread(target=run))
                threads[-1].start()
            for t in threads:
                t.join()
            rows.setdefault(("service", with_bomb), []).append(
                (time.monotonic() - started, results.count(200)))
            service.stop()
    for failure in failures:
        print(f"an ordinary page failed: {failure}")
    print("| through | beside them | ordinary pages' wall time | rendered | ratio |")
    print("|---|---|---|---|---|")
    for through in ("command", "service"):
        alone = statistics.median(t for t, _ in rows[(through, False)])
        for with_bomb in (False, True):
            runs = rows[(through, with_bomb)]
            wall = statistics.median(t for t, _ in runs)
            print(f"| {through} | {'a page over the cap' if with_bomb else 'nothing'} | "
                  f"{wall:.2f} s | {min(n for _, n in runs)} of 20 | {wall / alone:.2f} |")


def sandbox_runs(build, work, pages, env, repeats, base_build):
    print("\nsandbox: the same pages with the web process sandbox, with --no-sandbox, and before")
    batch = [pages.url(f"/page-{i}") for i in range(40)]
    cases = [("40 pages, -j 4", ["-j", "4"] + batch), ("1 page, -j 1", ["-j", "1", batch[0]])]
    arms = [("sandbox", build, []), ("--no-sandbox", build, ["--no-sandbox"])]
    if base_build:
        arms.append(("before", base_build, []))
    print("| run | " + " | ".join(name for name, _, _ in arms) + " | " +
          " | ".join(f"sandbox / {name}" for name, _, _ in arms[1:]) + " |")
    print("|---" * (2 * len(arms)) + "|")
    for name, args in cases:
        times = {arm: [] for arm, _, _ in arms}
        for _ in range(repeats):
            for arm, arm_build, flags in arms:
                process, _, started = command(arm_build, work, args + flags, env)
                text, _ = process.communicate()
                assert all(r["ok"] for r in records(text.decode())), text[:500]
                times[arm].append(time.monotonic() - started)
        medians = {arm: statistics.median(t) for arm, t in times.items()}
        print(f"| {name} | " + " | ".join(f"{medians[a]:.2f} s" for a, _, _ in arms) + " | " +
              " | ".join(f"{medians['sandbox'] / medians[a]:.3f}" for a, _, _ in arms[1:]) + " |")


def display_run(build, work, pages, env, count):
    print(f"\ndisplay: {count} pages at -j 16 on one display")
    urls = os.path.join(work, "urls.txt")
    with open(urls, "w") as f:
        f.writelines(pages.url(f"/page-{i}") + "\n" for i in range(count))
    process, _, started = command(build, work, ["-j", "16", "--settle", "0", "--urls-from", urls],
                                  env)
    text, _ = process.communicate()
    done = records(text.decode())
    display = [r for r in done if "display" in r.get("message", "").lower()]
    replaced = [r for r in done if "retried_because" in r]
    print(f"{len(done)} pages in {time.monotonic() - started:.0f} s: "
          f"{sum(1 for r in done if r['ok'])} rendered, {len(display)} failed for the display, "
          f"{len(replaced)} taken over by a second helper")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--cap", type=int, default=2048)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--display", type=int, default=0)
    parser.add_argument("--only", nargs="*", default=["memory", "beside", "sandbox"])
    parser.add_argument("--base-build", default="")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="k27-limits-")
    bomb_page = os.path.join(build, "tests", "k27-memory-bomb-page")
    bombs = {f"/bomb-{kind}-{y}": subprocess.run([bomb_page, kind, y, str(2 * args.cap)],
                                                 capture_output=True, text=True, check=True).stdout
             for kind in KINDS for y in ("1", "0")}
    pages = Pages(bombs)
    threading.Thread(target=pages.serve_forever, daemon=True).start()
    display_folder = os.path.join(work, "display")
    fixture = os.path.join(build, "tests", "k27-headless-display")
    subprocess.run([fixture, "start", display_folder], check=True)
    with open(os.path.join(display_folder, "display")) as f:
        display = f.read().strip()
    env = {"PATH": "/usr/bin:/bin", "DISPLAY": display, "TMPDIR": os.environ.get("TMPDIR", "/tmp")}
    with open("/proc/loadavg") as f:
        print(f"load average {f.read().split()[0]}, cap {args.cap} MiB, {args.repeats} repeats")
    try:
        if "memory" in args.only:
            memory_runs(build, work, pages, env, args.cap, args.repeats)
        if "beside" in args.only:
            beside_runs(build, work, pages, env, args.cap, args.repeats)
        if "sandbox" in args.only:
            sandbox_runs(build, work, pages, env, 2 * args.repeats + 1,
                         os.path.abspath(args.base_build) if args.base_build else "")
        if args.display:
            display_run(build, work, pages, env, args.display)
    finally:
        pages.stopping.set()
        pages.shutdown()
        subprocess.run([fixture, "stop", display_folder])
        subprocess.run(["rm", "-rf", work])
    with open("/proc/loadavg") as f:
        print(f"\nload average {f.read().split()[0]} at the end")


if __name__ == "__main__":
    sys.exit(main())

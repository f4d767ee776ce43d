#!/usr/bin/env python3
"""What a page can see of the page before it, when one WebKitGTK process renders both.

  bench/keepalive/isolation.py --build build [--modes context view ephview reuse related]
                               [--probe-arg=--context-data --probe-arg=/dev/null/x] [--json F]

For each kind of state a page can leave behind (cookies, storage, caches, service workers, HSTS,
credentials, certificate exceptions, the proxy, block rules, user scripts and styles, the web
process itself) it runs `keepalive_probe --mode M` on two pages, one that plants the state and one
that looks for it, for each mode M, and prints a table: "fresh" when the second page did not find
it, "SHARED" when it did, "n/a" when the first page could not plant it (then the row proves
nothing). The "reuse" mode, one view for both pages, is the control: a row that says "fresh" there
too did not plant what it meant to.

Every server is on 127.0.0.1 ("localhost" names it too): an HTTP server, an HTTPS server with a
certificate made for the run (openssl), and an HTTP proxy that answers every request itself.
"""
import argparse
import base64
import http.server
import json
import os
import shutil
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "batch"))
import batch  # noqa: E402  the display and port helpers of the batch benchmark

hits = {}
hits_lock = threading.Lock()


def count(name):
    with hits_lock:
        hits[name] = hits.get(name, 0) + 1
        return hits[name]


SERVICE_WORKER = """
self.addEventListener('install', e => self.skipWaiting());
self.addEventListener('activate', e => e.waitUntil(self.clients.claim()));
self.addEventListener('fetch', e => {
  if (e.request.url.endsWith('/sw-probe')) e.respondWith(new Response('from-sw'));
});
"""


class Handler(http.server.BaseHTTPRequestHandler):
    """The pages of the checks; every response counts its path in `hits`."""

    # Keep-alive, so that a connection the network process pools can be seen again.
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="text/html", headers=()):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.startswith("http://"):  # the proxy: any absolute URL is answered here
            count("proxy")
            return self.send(200, "<html><body>via-proxy</body></html>")
        path = self.path.split("?")[0]
        n = count(self.path)
        secure = isinstance(self.connection, ssl.SSLSocket)
        if path == "/page":
            headers = []
            if "set-cookie" in self.path:
                headers.append(("Set-Cookie", "k27header=1; Max-Age=3600; Path=/"))
            if secure and "hsts" in self.path:
                headers.append(("Strict-Transport-Security", "max-age=3600"))
            script = '<script src="/blocked.js"></script>' if "block" in self.path else ""
            return self.send(200, f"<html><body>page {'https' if secure else 'http'}{script}"
                             "</body></html>", headers=headers)
        if path == "/cacheable.js":
            return self.send(200, f"window.cacheHit = {n};", "text/javascript",
                             [("Cache-Control", "public, max-age=3600")])
        if path == "/connection":  # the client's port: the same port is the same connection
            return self.send(200, str(self.client_address[1]), "text/plain")
        if path == "/blocked.js":
            return self.send(200, "window.blockedRan = true;", "text/javascript")
        if path == "/sw.js":
            return self.send(200, SERVICE_WORKER, "text/javascript")
        if path == "/auth":
            expected = "Basic " + base64.b64encode(b"probe:secret").decode()
            if self.headers.get("Authorization") == expected:
                return self.send(200, "<html><body>authorized</body></html>")
            return self.send(401, "<html><body>denied</body></html>",
                             headers=[("WWW-Authenticate", 'Basic realm="probe"')])
        return self.send(404, "not found")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve(port, context=None):
    server = Server(("127.0.0.1", port), Handler)
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def make_certificate(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return key, cert


CONNECTIONS = """
    const ports = [];
    for (let i = 0; i < 3; ++i) ports.push(await (await fetch('/connection')).text());
    return ports;"""


def checks(http_port, https_port, proxy_port, dead_port, cert, token):
    """(name, plant step, look step, planted(plant line), found(look line)) for each check;
    `token` makes the URLs whose hits are counted the run's own."""
    page = f"http://localhost:{http_port}/page"
    https_page = f"https://localhost:{https_port}/page"
    block_rules = json.dumps([{"trigger": {"url-filter": "blocked\\.js"},
                               "action": {"type": "block"}}])
    result = lambda line: line.get("result")  # noqa: E731
    return [
        ("cookie (Set-Cookie and document.cookie)",
         {"url": page + "?set-cookie", "eval": "document.cookie = 'k27script=1; max-age=3600';"
                                               "return document.cookie;"},
         {"url": page, "eval": "return document.cookie;"},
         lambda l: "k27header" in (result(l) or "") and "k27script" in (result(l) or ""),
         lambda l: "k27" in (result(l) or "")),
        ("localStorage",
         {"url": page, "eval": "localStorage.setItem('k27', 'v'); return localStorage.getItem('k27');"},
         {"url": page, "eval": "return localStorage.getItem('k27');"},
         lambda l: result(l) == "v", lambda l: result(l) == "v"),
        ("sessionStorage",
         {"url": page, "eval": "sessionStorage.setItem('k27', 'v');"
                               "return sessionStorage.getItem('k27');"},
         {"url": page, "eval": "return sessionStorage.getItem('k27');"},
         lambda l: result(l) == "v", lambda l: result(l) == "v"),
        ("IndexedDB",
         {"url": page, "eval": """
            await new Promise((ok, fail) => {
              const r = indexedDB.open('k27', 1);
              r.onupgradeneeded = () => r.result.createObjectStore('s');
              r.onsuccess = () => { const t = r.result.transaction('s', 'readwrite');
                t.objectStore('s').put('v', 'k'); t.oncomplete = ok; t.onerror = fail; };
              r.onerror = fail; });
            return (await indexedDB.databases()).map(d => d.name);"""},
         {"url": page, "eval": "return (await indexedDB.databases()).map(d => d.name);"},
         lambda l: "k27" in (result(l) or []), lambda l: "k27" in (result(l) or [])),
        ("Cache API",
         {"url": page, "eval": "const c = await caches.open('k27');"
                               "await c.put('/x', new Response('y')); return await caches.keys();"},
         {"url": page, "eval": "return await caches.keys();"},
         lambda l: "k27" in (result(l) or []), lambda l: "k27" in (result(l) or [])),
        ("service worker",
         {"url": page, "eval": """
            await navigator.serviceWorker.register('/sw.js');
            await navigator.serviceWorker.ready;
            return (await navigator.serviceWorker.getRegistrations()).length;"""},
         {"url": page, "eval": "return [(await navigator.serviceWorker.getRegistrations()).length,"
                               " navigator.serviceWorker.controller !== null];"},
         lambda l: result(l) == 1, lambda l: bool(result(l)) and (result(l)[0] > 0 or result(l)[1])),
        # The script says how many times the server has sent it: 1 again is a copy from a cache.
        ("HTTP cache (max-age=3600 script)",
         {"url": page, "eval": load_script(token, 2)},
         {"url": page, "eval": load_script(token, 1)},
         lambda l: result(l) == 1, lambda l: result(l) == 1),
        # The client port of each request: page 1 sees its own connection kept; does page 2?
        ("connection pool (HTTP/1.1 keep-alive)",
         {"url": page, "eval": CONNECTIONS},
         {"url": page, "eval": CONNECTIONS},
         lambda l: bool(result(l)) and len(set(result(l))) == 1,
         lambda l: bool(result(l))),
        ("HSTS (Strict-Transport-Security from localhost)",
         {"url": f"https://localhost:{https_port}/page?hsts", "tls_ignore": True,
          "eval": "return location.protocol;"},
         {"url": page, "eval": "return location.protocol;"},
         lambda l: result(l) == "https:",
         # Upgraded: to https on the plain port, whose server cannot speak TLS.
         lambda l: result(l) == "https:" or l.get("final_uri", "").startswith("https:") or
         "TLS" in (l.get("error") or "")),
        ("HTTP credentials (Basic, for the session)",
         {"url": f"http://localhost:{http_port}/auth", "credential": ["probe", "secret"],
          "eval": "return document.body.innerText;"},
         {"url": f"http://localhost:{http_port}/auth", "eval": "return document.body.innerText;"},
         lambda l: result(l) == "authorized" and l.get("challenges") == 1,
         lambda l: result(l) == "authorized"),
        ("certificate errors ignored (data manager policy)",
         {"url": https_page, "tls_ignore": True, "eval": "return document.body.innerText;"},
         {"url": https_page, "eval": "return document.body.innerText;"},
         lambda l: result(l) == "page https", lambda l: not l.get("tls_failed") and
         result(l) == "page https"),
        ("certificate allowed for the host (context)",
         {"url": https_page, "allow_certificate": [cert, "localhost"],
          "eval": "return document.body.innerText;"},
         {"url": https_page, "eval": "return document.body.innerText;"},
         lambda l: result(l) == "page https", lambda l: not l.get("tls_failed") and
         result(l) == "page https"),
        ("proxy",
         {"url": f"http://127.0.0.1:{dead_port}/", "proxy": f"http://127.0.0.1:{proxy_port}",
          "eval": "return document.body.innerText;"},
         {"url": f"http://127.0.0.1:{dead_port}/", "eval": "return document.body.innerText;"},
         lambda l: result(l) == "via-proxy", lambda l: result(l) == "via-proxy"),
        ("block rule (content filter)",
         {"url": page + "?block", "block": block_rules, "eval": "return !!window.blockedRan;"},
         {"url": page + "?block", "eval": "return !!window.blockedRan;"},
         lambda l: result(l) is False, lambda l: result(l) is False),
        ("user script",
         {"url": page, "script": "window.k27injected = 1;", "eval": "return window.k27injected || 0;"},
         {"url": page, "eval": "return window.k27injected || 0;"},
         lambda l: result(l) == 1, lambda l: result(l) == 1),
        ("user style sheet",
         {"url": page, "style": "body { color: rgb(1, 2, 3) !important; }",
          "eval": "return getComputedStyle(document.body).color;"},
         {"url": page, "eval": "return getComputedStyle(document.body).color;"},
         lambda l: result(l) == "rgb(1, 2, 3)", lambda l: result(l) == "rgb(1, 2, 3)"),
        ("web process (pid; documents its extension saw)",
         {"url": page, "eval": "return [k27probe.pid, k27probe.documents];"},
         {"url": page, "eval": "return [k27probe.pid, k27probe.documents];"},
         lambda l: bool(result(l)), None),
    ]


def load_script(token, times):
    return f"""
        for (let i = 0; i < {times}; ++i) await new Promise(ok => {{
          const s = document.createElement('script');
          s.src = '/cacheable.js?{token}'; s.onload = ok; document.body.appendChild(s); }});
        return window.cacheHit;"""


def run_probe(probe, extension, mode, steps, folder, extra=()):
    steps_file = os.path.join(folder, "steps.jsonl")
    with open(steps_file, "w") as f:
        for step in steps:
            f.write(json.dumps(step) + "\n")
    out = subprocess.run([probe, "--mode", mode, "--settle", "0", "--extension", extension,
                          *extra, steps_file], capture_output=True, text=True, timeout=180)
    lines = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    if len(lines) != len(steps):
        raise RuntimeError(f"{mode}: {len(lines)} lines for {len(steps)} pages: {out.stderr[-2000:]}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--modes", nargs="*", default=["context", "view", "reuse"])
    parser.add_argument("--json", help="also write every probe line to this file")
    parser.add_argument("--probe-arg", action="append", default=[],
                        help="one more argument for every probe (repeat the flag for more)")
    args = parser.parse_args()
    probe = os.path.abspath(os.path.join(args.build, "bench", "keepalive_probe"))
    extension = os.path.abspath(os.path.join(args.build, "bench", "keepalive-extension"))
    work = tempfile.mkdtemp(prefix="k27-isolation-")
    display_program = None
    try:
        key, cert = make_certificate(work)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
        http_port, https_port, proxy_port, dead_port = (batch.free_port() for _ in range(4))
        servers = [serve(http_port), serve(https_port, tls), serve(proxy_port)]
        display_program, display = batch.start_display(args.build, os.path.join(work, "display"))
        os.environ["DISPLAY"] = display
        table, records = {}, []
        for token, mode in enumerate(args.modes):
            for name, plant, look, planted, found in checks(http_port, https_port, proxy_port,
                                                           dead_port, cert, f"run{token}"):
                row = table.setdefault(name, [name])
                first, second = run_probe(probe, extension, mode, [plant, look], work,
                                          args.probe_arg)
                records.append({"check": name, "mode": mode, "pages": [first, second]})
                if name.startswith("web process"):  # a new pid, and a process that saw nothing
                    a, b = first.get("result") or [0, 0], second.get("result") or [0, 0]
                    row.append(f"{'new' if a[0] != b[0] else 'SAME'} ({b[1]} docs)")
                elif name.startswith("connection pool") and planted(first):
                    row.append("SHARED" if set(first["result"]) & set(second.get("result") or [])
                               else "fresh")
                elif not planted(first):
                    row.append("n/a")
                else:
                    row.append("SHARED" if found(second) else "fresh")
                if name.startswith("web process"):  # and the network process: same or new
                    row = table.setdefault("network process", ["network process"])
                    row.append("same" if set(first["network_pids"]) & set(second["network_pids"])
                               else "new")
        rows = list(table.values())
        print("| what page 1 leaves | " + " | ".join(args.modes) + " |")
        print("|---" * (len(args.modes) + 1) + "|")
        for row in rows:
            print("| " + " | ".join(row) + " |")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(records, f, indent=1)
        for server in servers:
            server.shutdown()
    finally:
        if display_program is not None:
            subprocess.run([display_program, "stop", os.path.join(work, "display")])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

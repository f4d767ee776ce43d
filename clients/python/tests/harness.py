"""A real `web-render serve` and a fixture site, both on 127.0.0.1, for the client's tests.

The service is the binary named by K27_WEB_RENDER, on the shared headless display of the test run
(K27_TEST_DISPLAY_FILE) when there is one; the site serves the pages given to it from memory.
"""

import http.server
import os
import re
import subprocess
import tempfile
import threading
import time
import urllib.request

# Bounds of the waits for the service, generous for a loaded machine.
_START_SECONDS = 120


class Site:
    """Serves `pages`, {path: (content type, bytes)}, on 127.0.0.1, and keeps each request's path
    and user agent in `requests`."""

    def __init__(self, pages):
        self.pages = pages
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.requests.append((self.path, self.headers.get("User-Agent", "")))
                path = self.path.split("?", 1)[0]
                if path not in site.pages:
                    self.send_error(404)
                    return
                content_type, body = site.pages[path]
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Service:
    """`web-render serve` on a port of 127.0.0.1 the system chooses; `url` once it is ready."""

    def __init__(self, *args):
        binary = os.environ.get("K27_WEB_RENDER")
        if not binary:
            raise RuntimeError("K27_WEB_RENDER names no web-render binary")
        env = dict(os.environ)
        display_file = os.environ.get("K27_TEST_DISPLAY_FILE")
        if display_file and os.path.exists(display_file):
            with open(display_file) as f:
                env["DISPLAY"] = f.readline().strip()
        self.log = tempfile.NamedTemporaryFile(prefix="web-render-serve-", suffix=".log")
        self.process = subprocess.Popen(
            [binary, "serve", "--listen", "127.0.0.1:0", "--allow-private-networks", *args],
            stdout=subprocess.DEVNULL, stderr=self.log, env=env)
        deadline = time.monotonic() + _START_SECONDS
        port = None
        while port is None:
            match = re.search(rb"listening on http://127\.0\.0\.1:(\d+)/", self._log_bytes())
            if match:
                port = int(match.group(1))
            elif self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the service did not start: " + self.log_text())
            else:
                time.sleep(0.05)
        self.url = f"http://127.0.0.1:{port}"
        while not self._ready():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the service did not get ready: " + self.log_text())
            time.sleep(0.05)

    def _log_bytes(self):
        with open(self.log.name, "rb") as f:
            return f.read()

    def log_text(self):
        return self._log_bytes().decode("utf-8", "replace")

    def _ready(self):
        try:
            with urllib.request.urlopen(self.url + "/readyz", timeout=5) as answer:
                return answer.status == 200
        except OSError:
            return False

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()

"""A stand-in for the gateway's dashboard server, for page tests that need a
status document they pick: it serves the built dashboard page at "/" and a
settable status document at "/stats.json" (and at "/" with format=json),
with the reply headers the gateway sends, on 127.0.0.1 only.

    page = built_page("dashboard")            # exactly the bytes the gateway holds
    with DashboardStandIn(page, snapshot()) as site:
        browser.open(site.url)
        site.status = snapshot(clients=[client()])   # the next poll sees it
        site.fail = "error"                           # polls now fail (500)

"/api/update" answers `update_status` (GET) and `update_reply` (POST) unless
a reply is set for it, or, with `forward_update_to` set to a gateway's
dashboard port, is passed on to that gateway with the page's token, password
and body, so the page drives the real update routes. `fail` makes it fail
like the status.

`hold()` makes status requests wait until `release()`, so a test can look at
the page before its first figures arrive.

The calls a page makes are recorded with their headers and bodies
(`posts()`); a test sets what a path answers with `reply(path, status,
doc)` (a JSON document, or bytes sent as plain text; a callable gets the
Request and gives (status, doc)), and can serve more pages
(`site.pages["/config"] = built_page("settings")`). Paths without a reply
answer 404, but GET "/api/wallet" answers as a gateway without a wallet
selected. Standard library only; the server's threads are daemons and
`stop()` joins them with a bound.
"""
import http.client
import http.server
import json
import os
import pathlib
import socketserver
import subprocess
import threading
import urllib.parse

from served import ServedOnThread

# The source tree's root: the nearest folder above with the top CMakeLists.txt.
ROOT = next(p for p in pathlib.Path(__file__).resolve().parents if (p / "gateway" / "CMakeLists.txt").exists())
HOLD_LIMIT = 30.0
FORWARD_TIMEOUT = 20.0
UPDATE_PATH = "/api/update"
NO_UPDATE = {"supported": True, "pending": False, "state": None, "message": None, "label": None,
             "installed_label": None, "at": None}


def _build_dir():
    gateway = os.environ.get("KOVAN_GATEWAY_BIN")
    if gateway:
        return pathlib.Path(gateway).resolve().parent.parent
    return ROOT / "build"


def print_page_bin():
    return os.environ.get("KOVAN_PRINT_PAGE_BIN", str(_build_dir() / "tools" / "print_page"))


def built_page(name):
    """The assembled page `name` ("dashboard" or "settings") as the program
    holds it, printed by the build's print_page tool."""
    return subprocess.run([print_page_bin(), name], check=True, capture_output=True, timeout=20).stdout


PAGE_HEADERS = [
    ("Cache-Control", "no-cache, no-store, must-revalidate"),
    ("X-Frame-Options", "DENY"),
    ("Content-Security-Policy", "frame-ancestors 'none'"),
]


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        site = self.server.site
        path, _, query = self.path.partition("?")
        self._request = site._record(self)
        if path == "/stats.json" or (path == "/" and urllib.parse.parse_qs(query).get("format") == ["json"]):
            site._wait_released()
            if not self._failed():
                self._send(200, json.dumps(site.status, separators=(",", ":")).encode(), "application/json")
        elif path == UPDATE_PATH and not site._has_reply("GET", path):
            if not self._failed():
                self._update(None)
        elif path in site.pages:
            self._send(200, site.pages[path], "text/html; charset=utf-8")
        else:
            self._answer(site, path)

    def do_POST(self):
        site = self.server.site
        self._request = site._record(self)
        path = self.path.partition("?")[0]
        if path == UPDATE_PATH and not site._has_reply("POST", path):
            if not self._failed():
                self._update(self._request.body)
            return
        self._answer(site, path)

    def _failed(self):
        """Answers as the broken gateway of `fail` and gives True, or False."""
        fail = self.server.site.fail
        if fail == "error":
            self._send(500, b"internal error", "text/plain; charset=UTF-8")
        elif fail == "garbage":
            self._send(200, b"{not json", "application/json")
        elif fail == "close":
            self.close_connection = True
            self.connection.shutdown(2)
        else:
            return False
        return True

    def _update(self, body):
        """GET (body None) or POST "/api/update": scripted, or passed on."""
        site = self.server.site
        if site.forward_update_to is None:
            status, reply = (200, site.update_status) if body is None else site.update_reply
            self._send(status, json.dumps(reply, separators=(",", ":")).encode(), "application/json")
            return
        headers = {name: self.headers[name] for name in ("Content-Type", "X-Tovik-Csrf", "Authorization")
                   if self.headers.get(name) is not None}
        conn = http.client.HTTPConnection("127.0.0.1", site.forward_update_to, timeout=FORWARD_TIMEOUT)
        try:
            conn.request("GET" if body is None else "POST", UPDATE_PATH, body=body, headers=headers)
            reply = conn.getresponse()
            data = reply.read()
            self._send(reply.status, data, reply.getheader("Content-Type") or "application/json")
        finally:
            conn.close()

    def _answer(self, site, path):
        with site._lock:
            answer = site.replies.get((self.command, path))
        if answer is None:
            self._send(404, b"not found", "text/plain; charset=UTF-8")
            return
        if callable(answer):
            answer = answer(self._request)
        status, doc = answer
        if status == "close":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if isinstance(doc, bytes):
            self._send(status, doc, "text/plain; charset=UTF-8")
        else:
            self._send(status, json.dumps(doc, separators=(",", ":")).encode(), "application/json")

    def _send(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in PAGE_HEADERS:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


class Request:
    def __init__(self, method, path, headers, body=b""):
        self.method, self.path, self.headers, self.body = method, path, headers, body

    def header(self, name):
        """The value of header `name` (any case), or None."""
        return next((v for n, v in self.headers.items() if n.lower() == name.lower()), None)

    def json(self):
        return json.loads(self.body)

    def form(self):
        """The form-encoded body as [(name, value)] in order."""
        return urllib.parse.parse_qsl(self.body.decode(), keep_blank_values=True)

    def __repr__(self):
        return f"Request({self.method} {self.path})"


class DashboardStandIn(ServedOnThread):
    thread_name = "dashboard-stand-in"

    def __init__(self, page, status, host="127.0.0.1", port=0):
        self.pages = {"/": page}
        # The wallet status of a gateway without a wallet selected: the page
        # hides its wallet section.
        self.replies = {("GET", "/api/wallet"): (200, {"configured": False, "import": None})}
        self.status = status
        self.fail = None  # None, "error" (500), "garbage" (not JSON) or "close"
        self.update_status = dict(NO_UPDATE)
        self.update_reply = (200, {"ok": True})
        self.forward_update_to = None  # a gateway's dashboard port
        self.requests = []
        self._lock = threading.Lock()
        self._released = threading.Event()
        self._released.set()
        self._server = _Server((host, port), _Handler)
        self._server.site = self

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def _before_stop(self):
        self._released.set()

    def hold(self):
        self._released.clear()

    def release(self):
        self._released.set()

    def _wait_released(self):
        self._released.wait(HOLD_LIMIT)

    @property
    def page(self):
        return self.pages["/"]

    def reply(self, path, status, doc=None, method="POST"):
        """What `method` on `path` answers from now on (see the module doc)."""
        with self._lock:
            self.replies[(method, path)] = (status, doc) if not callable(status) else status

    def _has_reply(self, method, path):
        with self._lock:
            return (method, path) in self.replies

    def _record(self, handler):
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length) if length else b""
        request = Request(handler.command, handler.path, dict(handler.headers.items()), body)
        with self._lock:
            self.requests.append(request)
        return request

    def paths(self):
        with self._lock:
            return [r.path for r in self.requests]

    def posts(self, path=None):
        """The POST requests so far (to `path` only, when given)."""
        with self._lock:
            return [r for r in self.requests if r.method == "POST" and (path is None or r.path == path)]

    def status_requests(self):
        with self._lock:
            return [r for r in self.requests if r.path.startswith("/stats.json")]

"""A local stand-in for the maker's pool web site that the dashboard calls
from the browser (the rental box's port check, and the pool figures under
"/api/pool/qen": "/summary", "/notice.json" and "/miner/<address>"; their
replies are built with pool_site_fixture). It speaks HTTPS on
127.0.0.1 with a throw-away self-signed certificate for the site's host
name; the browser reaches it through its host resolver rules and trusts the
certificate by its key hash (`spki_hash`), so no request leaves loopback.

    with FakePoolSite(tmp_path) as site:
        site.portcheck = {"ip": "203.0.113.7", "port": 23334, "reachable": True}
        site.summary = pool_site_fixture.summary()      # or an HTTP status to fail with
        site.miners[address] = pool_site_fixture.miner()
        Browser(profile, pool_site=site)...
        site.requests   # (path, query dict, headers) of every call

Needs the openssl command for the certificate; standard library otherwise.
"""
import base64
import hashlib
import http.server
import json
import socketserver
import ssl
import subprocess
import threading
import urllib.parse

from served import ServedOnThread

# The host name of the site address built into the dashboard.
POOL_SITE_HOST = "orvel.invalid"
# Where the pool figures live on it.
POOL_API = "/api/pool/qen"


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
        with site._lock:
            site.requests.append((path, urllib.parse.parse_qs(query), dict(self.headers.items())))
        if path == "/api/portcheck":
            reply = site.portcheck
        elif path == POOL_API + "/summary":
            reply = site.summary
        elif path == POOL_API + "/notice.json":
            reply = site.notice
        elif path.startswith(POOL_API + "/miner/"):
            reply = site.miners.get(urllib.parse.unquote(path[len(POOL_API + "/miner/"):]))
        else:
            reply = None
        if reply is None:
            self._send(404, {"error": "not found"})
        elif isinstance(reply, int):
            self._send(reply, {"error": "unavailable"})
        else:
            self._send(200, reply)

    def _send(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


def _make_certificate(workdir):
    key = workdir / "pool_site_key.pem"
    cert = workdir / "pool_site_cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", f"/CN={POOL_SITE_HOST}",
                    "-addext", f"subjectAltName=DNS:{POOL_SITE_HOST}"],
                   check=True, capture_output=True, timeout=30)
    public = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-pubkey"], check=True,
                            capture_output=True, timeout=30).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=public, check=True,
                         capture_output=True, timeout=30).stdout
    return key, cert, base64.b64encode(hashlib.sha256(der).digest()).decode()


class FakePoolSite(ServedOnThread):
    thread_name = "fake-pool-site"

    def __init__(self, workdir, host="127.0.0.1"):
        self.workdir = workdir
        # The port check's reply, or an HTTP status to fail with.
        self.portcheck = {"ip": "203.0.113.7", "port": 23334, "reachable": True}
        # The pool figures' replies (None: 404; an int: that status).
        self.summary = None
        self.notice = {"active": False}
        self.miners = {}
        self.requests = []
        self._lock = threading.Lock()
        key, cert, self.spki_hash = _make_certificate(workdir)
        self._server = _Server((host, 0), _Handler)
        self._server.site = self
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(cert), str(key))
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True)

    @property
    def port(self):
        return self._server.server_address[1]

    def calls(self, path):
        with self._lock:
            return [r for r in self.requests if r[0] == path]

"""A fake release download area for the release-fetch tests: an HTTPS server
on 127.0.0.1 whose certificate comes from a CA that `make_certificates`
creates with openssl at test time, serving a signed manifest, its signature
and packages, with switches for the ways a download area can misbehave.

    certs = make_certificates(tmp_dir)          # CA, server and bad certificates
    with FakeReleaseArea(certs.server) as area:
        area.publish_release(manifest_bytes, signing_key, {"pkg/a.tar.gz": package})
        area.serve("update/manifest.json", Reply(redirect_to="http://..."))
        ... run kovan-gateway-release-test with area.env(certs.ca) ...
        area.requests                            # paths asked for, in order

Paths are below BASE_PATH. Standard library only (the signing key is a
PyNaCl SigningKey). Thread-safety: the server answers on its own threads;
`serve` and `requests` are guarded by one lock.
"""
import base64
import dataclasses
import hashlib
import http.server
import json
import pathlib
import socketserver
import ssl
import subprocess
import threading

from served import ServedOnThread

# The base URL the test build was compiled with; connections to its host and
# port go to this server's real port (KOVAN_RELEASE_TEST_PORT).
BASE_URL = "https://127.0.0.1:9443/releases/"
BASE_PATH = "/releases/"

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"
TEST_KEY_FILE = FIXTURES / "release_signing_key.TEST-ONLY.json"

OPENSSL_TIMEOUT = 30


def test_signing_key():
    """The test-only release-signing key that the test build trusts."""
    import nacl.signing
    doc = json.loads(TEST_KEY_FILE.read_text())
    return nacl.signing.SigningKey(bytes.fromhex(doc["seed_hex"]))


def sign(signing_key, data):
    """The signature file's text for `data`: Base64 of the detached
    Ed25519 signature and a line feed."""
    return base64.b64encode(signing_key.sign(data).signature) + b"\n"


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


# -- certificates -------------------------------------------------------------

@dataclasses.dataclass
class KeyPair:
    cert: pathlib.Path
    key: pathlib.Path


@dataclasses.dataclass
class Certificates:
    ca: pathlib.Path          # the bundle the test build trusts
    server: KeyPair           # for 127.0.0.1, from the CA
    wrong_host: KeyPair       # for "localhost" only, from the CA
    untrusted: KeyPair        # for 127.0.0.1, self-signed


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=OPENSSL_TIMEOUT)


def _leaf(directory, name, serial, subject_alt_name, ca_cert, ca_key):
    key, csr, cert = directory / f"{name}.key", directory / f"{name}.csr", directory / f"{name}.pem"
    ext = directory / f"{name}.ext"
    ext.write_text(f"subjectAltName={subject_alt_name}\nbasicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={name}", cwd=directory)
    _openssl("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key), "-set_serial",
             str(serial), "-days", "2", "-extfile", str(ext), "-out", str(cert), cwd=directory)
    return KeyPair(cert, key)


def _self_signed(directory, name, extensions):
    key, cert = directory / f"{name}.key", directory / f"{name}.pem"
    args = ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", f"/CN={name}"]
    for e in extensions:
        args += ["-addext", e]
    _openssl(*args, cwd=directory)
    return KeyPair(cert, key)


def make_certificates(directory):
    """A test CA and the server certificates of the tests, in `directory`."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    ca = _self_signed(directory, "kovan-test-ca",
                      ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"])
    return Certificates(
        ca=ca.cert,
        server=_leaf(directory, "release-area", 2, "IP:127.0.0.1", ca.cert, ca.key),
        wrong_host=_leaf(directory, "wrong-host", 3, "DNS:localhost", ca.cert, ca.key),
        untrusted=_self_signed(directory, "untrusted", ["subjectAltName=IP:127.0.0.1",
                                                        "basicConstraints=critical,CA:FALSE"]),
    )


# -- the server ----------------------------------------------------------------

@dataclasses.dataclass
class Reply:
    """One answer. `body` is sent whole unless `send_only` cuts it (the
    Content-Length still announces the whole body, so the client sees a
    truncated transfer); `content_length` overrides the announced length;
    `redirect_to` sends that Location with a 302 (or `status` when it is
    not 200); `header_padding` adds a header of that many bytes;
    `stall_seconds` holds the connection open that long after the body
    part is sent (ended early by `stop`)."""
    body: bytes = b""
    status: int = 200
    redirect_to: str = None
    send_only: int = None
    content_length: int = None
    header_padding: int = 0
    stall_seconds: float = 0


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.settimeout(10)
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError):
            self.handshake_failed = True
        else:
            self.handshake_failed = False
        super().setup()

    def handle(self):
        if not self.handshake_failed:
            try:
                super().handle()
            except (ssl.SSLError, OSError):
                pass

    def do_GET(self):
        area = self.server.area
        reply = area._reply_for(self.path)
        self.close_connection = True
        if reply is None:
            reply = Reply(b"not here\n", status=404)
        if reply.redirect_to is not None:
            self.send_response(302 if reply.status == 200 else reply.status)
            self.send_header("Location", reply.redirect_to)
        else:
            self.send_response(reply.status)
        length = reply.content_length if reply.content_length is not None else len(reply.body)
        self.send_header("Content-Length", str(length))
        self.send_header("Content-Type", "application/octet-stream")
        if reply.header_padding:
            self.send_header("X-Padding", "p" * reply.header_padding)
        self.end_headers()
        body = reply.body if reply.send_only is None else reply.body[:reply.send_only]
        try:
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            return
        if reply.stall_seconds:
            area._stopping.wait(reply.stall_seconds)

    def log_message(self, *args):
        pass


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


class FakeReleaseArea(ServedOnThread):
    thread_name = "fake-release-area"

    def __init__(self, key_pair):
        self._lock = threading.Lock()
        self._replies = {}
        self._requests = []
        self._stopping = threading.Event()
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.area = self
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(key_pair.cert), str(key_pair.key))
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True,
                                                  do_handshake_on_connect=False)
        self.port = self._server.server_address[1]

    def _before_stop(self):
        self._stopping.set()

    # -- content --

    def serve(self, path, reply):
        """Answers GET BASE_PATH + `path` with `reply` (a Reply or bytes)."""
        with self._lock:
            self._replies[BASE_PATH + path] = reply if isinstance(reply, Reply) else Reply(reply)

    def publish_release(self, manifest, signing_key, packages):
        """The manifest (bytes, or an object written as JSON), its signature
        by `signing_key`, and each package under its path."""
        if not isinstance(manifest, bytes):
            manifest = json.dumps(manifest).encode()
        self.serve("update/manifest.json", manifest)
        self.serve("update/manifest.json.sig", sign(signing_key, manifest))
        for path, data in packages.items():
            self.serve(path, data)
        return manifest

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def env(self, ca_bundle):
        """The environment the test build needs to reach this server."""
        return {"KOVAN_RELEASE_TEST_CA": str(ca_bundle), "KOVAN_RELEASE_TEST_PORT": str(self.port)}

    def _reply_for(self, path):
        with self._lock:
            self._requests.append(path)
            return self._replies.get(path)

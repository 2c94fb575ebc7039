"""HTTP on the wire for the dashboard tests: a raw client that sends exact
bytes and parses exactly one reply (headers in order, the body by its
Content-Length, whether the server closed), and a fixture helper that runs
the gateway with its dashboard on a free loopback port against a FakeNode.

    with dashboard_gateway(binary, tmp_path) as dash:
        reply = dash.request("GET /NOTIFY HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n")
        reply.status, reply.header("Content-Type"), reply.body, reply.closed

Standard library only; every wait is bounded, and every process and socket
is stopped or closed on leaving.
"""
import contextlib
import socket
import time

import gateway_harness as gh
from fake_node import FakeNode

USER = "gw"
PASSWORD = "node-secret"
WAIT = 5.0


class Reply:
    def __init__(self, status, reason, headers, body, closed, interim):
        self.status = status
        self.reason = reason
        self.headers = headers  # [(name, value)] in order
        self.body = body
        self.closed = closed  # the server closed the connection after it
        self.interim = interim  # the status lines of 1xx replies before it

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def names(self):
        return [n for n, _ in self.headers]

    def __repr__(self):
        return f"Reply({self.status}, {self.headers!r}, {self.body[:80]!r}, closed={self.closed})"


class RawConnection:
    """One TCP connection to the dashboard."""

    def __init__(self, port, host="127.0.0.1", timeout=WAIT, source=None):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((host, port))
        self.buf = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            return False
        if not chunk:
            return False
        self.buf += chunk
        return True

    def _head(self):
        while b"\r\n\r\n" not in self.buf:
            if not self._fill():
                raise AssertionError(f"no complete reply head; got {self.buf[:200]!r}")
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        version, status, *reason = lines[0].split(" ", 2)
        headers = [tuple(part.strip() if i else part for i, part in enumerate(line.split(":", 1)))
                   for line in lines[1:]]
        return lines[0], int(status), reason[0] if reason else "", headers

    def interim(self):
        """Reads one reply head that must be an interim (1xx) reply."""
        line, status, _, _ = self._head()
        assert 100 <= status < 200, line
        return line

    def reply(self, head_request=False):
        interim = []
        while True:
            line, status, reason, headers = self._head()
            if status >= 200:
                break
            interim.append(line)
        length = next((int(v) for n, v in headers if n.lower() == "content-length"), 0)
        if head_request:
            length = 0
        while len(self.buf) < length:
            if not self._fill():
                break
        body, self.buf = self.buf[:length], self.buf[length:]
        closed = self.closed_within(0.5) if any(
            n.lower() == "connection" and v.lower() == "close" for n, v in headers) else False
        return Reply(status, reason, headers, body.decode("utf-8", "replace"), closed, interim)

    def closed_within(self, seconds):
        """True when the server closes the connection within `seconds`
        (anything it still sends is kept)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return True
            if not chunk:
                return True
            self.buf += chunk
        return False


def request_text(method, target, headers=(), body=b"", host="127.0.0.1"):
    """A request with "Host" first (unless `headers` names one, or host is
    None) and a Content-Length when there is a body."""
    lines = [f"{method} {target} HTTP/1.1"]
    names = {n.lower() for n, _ in headers}
    if host is not None and "host" not in names:
        lines.append(f"Host: {host}")
    lines += [f"{n}: {v}" for n, v in headers]
    body = body.encode() if isinstance(body, str) else body
    if body and "content-length" not in names:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class Dashboard:
    def __init__(self, gw, node, port):
        self.gw = gw
        self.node = node
        self.port = port

    def connect(self, host="127.0.0.1", **kw):
        return RawConnection(self.port, host, **kw)

    def request(self, data, host="127.0.0.1"):
        """One request on a fresh connection; its reply."""
        with self.connect(host) as c:
            c.send(data)
            return c.reply(head_request=data.startswith(b"HEAD ") if isinstance(data, bytes) else False)

    def call(self, method, target, headers=(), body=b"", host="127.0.0.1", connect_host="127.0.0.1"):
        data = request_text(method, target, headers, body, host=host)
        with self.connect(connect_host) as c:
            c.send(data)
            return c.reply(head_request=method == "HEAD")


@contextlib.contextmanager
def dashboard_gateway(binary, workdir, api=None, node=None, env=None, **sections):
    """The gateway with its dashboard on a free port of the dual-stack
    wildcard (api.listen_addr empty) against a fresh FakeNode (or `node`),
    waited for until it listens; stopped on leaving."""
    own_node = node is None
    if own_node:
        node = FakeNode(user=USER, password=PASSWORD).start()
    port = gh.free_port()
    config = gh.nonpooled_config(node, gh.free_port(), api={"listen_port": port, **(api or {})}, **sections)
    gw = gh.GatewayProcess(binary, workdir, config, env=env)
    try:
        gw.start()
        gw.wait_for("API listening on port")
        assert gh.wait_until(lambda: gh.can_connect(port), timeout=WAIT)
        yield Dashboard(gw, node, port)
    finally:
        gw.stop()
        if own_node:
            node.stop()

#!/usr/bin/env python3
"""A fake QEN node: the JSON-RPC 1.0 HTTP interface the gateway talks to,
served on loopback from the standard library alone.

As a library:

    node = FakeNode(user="u", password="p").start()
    node.set_result("getbestblockhash", "00" * 32)          # fixed answer
    node.set_handler("getblock", lambda params, call: ...)  # computed answer
    node.add_fault("getblocktemplate", error=(-10, "in initial sync"), times=1)
    node.add_fault("*", delay=2.0)                          # every method
    node.set_initial_download(True)   # syncing: -10 for templates, headers ahead of the tip
    node.go_down(); node.come_up()    # the port closed (calls refused), then open again
    node.add_fault("getbalances", error=(-18, "..."), wallet="cold")  # one wallet's endpoint
    node.redactors["walletpassphrase"] = fn                 # params as recorded (secrets out)
    node.template_source = my_generator                     # or node.set_template({...})
    ...
    node.calls_of("submitblock"); node.submitted_blocks; node.wait_for_call("submitblock")
    node.block_verdicts        # block_check.Verdict of every submitted block
    node.reject_invalid_blocks = True   # answer submitblock with the first problem
    node.record_results.add("getbestblockhash")  # keep each answer on its Call
    node.set_handler("getblocktemplate", lambda p, c: RawJson(text))  # a pre-encoded result
    node.stop()

Every Call carries monotonic timestamps (time.monotonic(), comparable across
processes on one machine): `connected_at` when its connection was accepted
(None when not known), `headers_at` when the request line and headers
were in, `received_at` when the whole body was, `answered_at` once the reply
was written (None before, and for batches and dropped connections).

As a program (prints the port, then serves until killed; SIGHUP writes a
fresh cookie file, as a restarted node would):

    /usr/bin/python3 tests/functional/framework/fake_node.py --port 0 --user u --password p

--port-file PATH also writes the port to PATH (whole, by a rename) once the
node serves. --demo makes it a stand-in for trying the gateway out by hand:
templates with 1 to 40 transactions from qen_templates.py, a tip that
moves every --demo-interval seconds and whenever a submitted block checks
out on it, and one line on standard output per new tip and per submitted
block.

Authorization: Basic user/password when a user is given, and the cookie
file's credentials when a cookie file is given (either is accepted when both
are); with neither, every request is accepted. A wrong or missing
Authorization header gets 401 with an empty body, as the real node answers.

Replies follow the real node: a result with status 200; an error object with
status 500 (400 for an invalid request, 404 for an unknown method); batches
as arrays. Wallet calls arrive under "/wallet/<url-encoded name>"; the
stateful node wallets of fake_wallet.py (WalletBook) take over the wallet
methods when attached.

Pruning: set `prune_height` to report a pruned chain from that height on.
"""
import argparse
import base64
import copy
import http.server
import json
import os
import secrets
import signal
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

import block_check
import qen_templates as qt
from qen_chain import witness_commitment_script

RPC_INVALID_REQUEST = -32600
RPC_METHOD_NOT_FOUND = -32601
RPC_PARSE_ERROR = -32700
RPC_MISC_ERROR = -1
RPC_INVALID_PARAMETER = -8
RPC_INVALID_ADDRESS_OR_KEY = -5
RPC_CLIENT_IN_INITIAL_DOWNLOAD = -10
RPC_WALLET_NOT_FOUND = -18
RPC_DESERIALIZATION_ERROR = -22

LOOPBACK = ("127.0.0.1", "::1", "localhost")
MAX_SERVED_TEMPLATES = 256


class RpcFault(Exception):
    """Raised by a handler to answer with a node error object."""

    def __init__(self, code, message, status=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.status = status


class RawJson:
    """A result already encoded as JSON text, spliced into the reply as it
    is: lets a handler serve a large answer (a multi-megabyte template)
    without encoding it on every call. Its UTF-8 bytes are made once, on the
    first reply that sends them."""

    def __init__(self, text):
        self.text = text
        self._data = None

    @property
    def data(self):
        if self._data is None:
            self._data = self.text.encode("utf-8")
        return self._data


def encode_reply(obj):
    """The JSON text of a reply object or batch, with RawJson results
    spliced in."""
    if isinstance(obj, list):
        return "[" + ",".join(encode_reply(o) for o in obj) + "]"
    if isinstance(obj, dict) and isinstance(obj.get("result"), RawJson):
        rest = {k: v for k, v in obj.items() if k != "result"}
        tail = json.dumps(rest, separators=(",", ":"))
        return '{"result":' + obj["result"].text + ("," + tail[1:] if rest else "}")
    return json.dumps(obj, separators=(",", ":"))


def encode_reply_parts(obj):
    """The bytes of a reply with its final line feed, as pieces written one
    after another: a RawJson result is sent from its own bytes, never copied
    into a larger text (a multi-megabyte template would cost the node tens
    of milliseconds per answer)."""
    if isinstance(obj, dict) and isinstance(obj.get("result"), RawJson):
        rest = {k: v for k, v in obj.items() if k != "result"}
        tail = json.dumps(rest, separators=(",", ":"))
        return [b'{"result":', obj["result"].data, (("," + tail[1:]) if rest else "}").encode("utf-8") + b"\n"]
    return [(encode_reply(obj) + "\n").encode("utf-8")]


class Fault:
    """One scripted misbehaviour for a method ("*" for every method).

    delay: seconds to sleep before answering; status + body: send exactly
    this HTTP reply; error: (code, message) node error object; close: drop
    the connection without a reply; times: how many calls it applies to
    (None: every call); wallet: only calls to that wallet's endpoint
    (None: any path)."""

    def __init__(self, method, delay=0.0, status=None, body=None, error=None, close=False, times=None,
                 wallet=None):
        self.method = method
        self.delay = delay
        self.status = status
        self.body = body
        self.error = error
        self.close = close
        self.times = times
        self.wallet = wallet


class Call:
    """One JSON-RPC call as received."""

    def __init__(self, method, params, rpc_id, path, wallet, headers, authorized, connected_at=None, headers_at=None,
                 received_at=None):
        now = time.monotonic()
        self.connected_at = connected_at
        self.headers_at = now if headers_at is None else headers_at
        self.received_at = now if received_at is None else received_at
        self.answered_at = None
        self.result = None  # kept only for the methods in FakeNode.record_results
        self.method = method
        self.params = params
        self.id = rpc_id
        self.path = path
        self.wallet = wallet
        self.headers = headers
        self.authorized = authorized
        self.time = time.time()

    def __repr__(self):
        return f"Call({self.method!r}, {self.params!r}, wallet={self.wallet!r})"


def random_hash():
    return secrets.token_hex(32)


def empty_witness_commitment():
    return witness_commitment_script([]).hex()


def default_template(node, params):
    """The template the node serves unless a template source is set."""
    now = int(time.time())
    with node.lock:
        prev = node.best_hash
        height = node.height + 1
    return qt.make_template(prev, height, txs=[], curtime=now, coinbasevalue=5000000000)


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, addr, handler, node, family):
        self.address_family = family
        self.node = node
        self._accepted = {}  # file descriptor -> monotonic time of its accept
        self._accepted_lock = threading.Lock()
        self._open = set()  # connections being served (kept alive between requests)
        super().__init__(addr, handler)

    def get_request(self):
        conn, addr = super().get_request()
        with self._accepted_lock:
            self._accepted[conn.fileno()] = time.monotonic()
            self._open.add(conn)
        return conn, addr

    def shutdown_request(self, request):
        with self._accepted_lock:
            self._open.discard(request)
        super().shutdown_request(request)

    def close_connections(self):
        """Ends every connection still open, as a node that stops does: a
        client that keeps its connection between calls sees it closed."""
        with self._accepted_lock:
            conns = list(self._open)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def accepted_at(self, conn):
        with self._accepted_lock:
            return self._accepted.pop(conn.fileno(), None)

    def handle_error(self, request, client_address):
        # A client that goes away mid-request (a gateway stopped by its
        # test) is no error of the node's.
        if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-qen-node/1.0"

    def log_message(self, fmt, *args):  # keep test output clean
        pass

    def setup(self):
        super().setup()
        self.connected_at = self.server.accepted_at(self.request)
        # A reply goes out in pieces (headers, then a large result written
        # from its own bytes): without this a short last piece could wait
        # for the gateway's delayed acknowledgement.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self):
        self._send(405, b"JSONRPC server handles only POST requests", "text/html")

    def do_POST(self):
        node = self.server.node
        headers_at = time.monotonic()
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        at = {"connected_at": self.connected_at, "headers_at": headers_at, "received_at": time.monotonic()}
        headers = {k.lower(): v for k, v in self.headers.items()}
        authorized = node._authorized(self.headers.get("Authorization"))

        path = urllib.parse.urlsplit(self.path).path
        wallet = None
        if path.startswith("/wallet/"):
            wallet = urllib.parse.unquote(path[len("/wallet/"):])
        elif path not in ("", "/"):
            self._send(404, b"", "text/plain")
            return

        try:
            request = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            node._record(Call(None, None, None, path, wallet, headers, authorized, **at))
            if not authorized:
                self._unauthorized()
                return
            self._send_json(500, {"result": None, "error": {"code": RPC_PARSE_ERROR, "message": "Parse error"},
                                  "id": None})
            return

        if not authorized:
            node._record(Call(_method_of(request), _params_of(request), _id_of(request), path, wallet, headers,
                              False, **at))
            self._unauthorized()
            return

        if isinstance(request, list):
            replies = []
            for item in request:
                call = Call(_method_of(item), _params_of(item), _id_of(item), path, wallet, headers, True, **at)
                node._record(call)
                _, body = node._answer(call, item)
                replies.append(body)
            self._send_json(200, replies)
            return

        call = Call(_method_of(request), _params_of(request), _id_of(request), path, wallet, headers, True, **at)
        node._record(call)
        fault = node._take_fault(call.method, call.wallet)
        if fault is not None:
            if fault.delay:
                time.sleep(fault.delay)
            if fault.close:
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            if fault.body is not None or (fault.status is not None and fault.error is None):
                body = fault.body if fault.body is not None else b""
                if isinstance(body, str):
                    body = body.encode("utf-8")
                self._send(fault.status or 200, body, "application/json")
                return
            if fault.error is not None:
                code, message = fault.error
                self._send_json(fault.status or _status_for(code),
                                {"result": None, "error": {"code": code, "message": message}, "id": call.id})
                return
        status, body = node._answer(call, request)
        self._send_json(status, body)
        node._answered(call, body)

    def _unauthorized(self):
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="jsonrpc"')
        self.send_header("Content-Type", "text/html; charset=ISO-8859-1")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _send_json(self, status, obj):
        self._send_parts(status, encode_reply_parts(obj), "application/json")

    def _send(self, status, body, content_type):
        self._send_parts(status, [body], content_type)

    def _send_parts(self, status, parts, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(sum(len(p) for p in parts)))
        self.end_headers()
        for part in parts:
            self.wfile.write(part)


def _method_of(req):
    return req.get("method") if isinstance(req, dict) else None


def _params_of(req):
    if not isinstance(req, dict):
        return None
    params = req.get("params")
    return [] if params is None else params


def _id_of(req):
    return req.get("id") if isinstance(req, dict) else None


def _first_text(params, message):
    """The first parameter, which must be a string; else an invalid
    parameter error with `message`."""
    if not isinstance(params, list) or not params or not isinstance(params[0], str):
        raise RpcFault(RPC_INVALID_PARAMETER, message)
    return params[0]


def _status_for(code):
    if code == RPC_INVALID_REQUEST:
        return 400
    if code == RPC_METHOD_NOT_FOUND:
        return 404
    return 500


class FakeNode:
    """A fake node on loopback. Thread-safe; handlers run on server threads."""

    def __init__(self, host="127.0.0.1", port=0, user=None, password=None, cookie_file=None, height=100,
                 chain="main"):
        if host not in LOOPBACK:
            raise ValueError("the fake node serves loopback only")
        self.host = host
        self.requested_port = port
        self.user = user
        self.password = password
        self.cookie_file = cookie_file
        self.cookie = None
        self.chain = chain
        self.lock = threading.RLock()
        self._changed = threading.Condition(self.lock)
        self._calls = []
        self._faults = []
        self._results = {}
        self._handlers = {}
        self._server = None
        self._thread = None

        # Chain state, changed by new_block() or the tests.
        self.height = height
        self.best_hash = random_hash()
        self.blocks = {}  # hash -> raw block hex, served by getblock verbosity 0
        self.headers = {self.best_hash: height}
        self.initial_download = False
        self.verification_progress = 1.0
        self.headers_ahead = 0  # headers known beyond the tip, as while syncing
        self.difficulty = 1.0
        self.network_hashps = 1.5e18
        self.subversion = "/Satoshi:29.4.3/Knots:20251010(tovik)/"
        self.version = 290403
        self.submit_result = None  # what submitblock answers: None (accepted), "duplicate", a reason...
        self.advance_on_submit = False
        self.submitted_blocks = []
        # Every submitted block is checked against the templates served, on
        # its own (block_check.py); a bad block is answered with its first
        # problem only when asked to.
        self.served_templates = []  # the newest last, at most MAX_SERVED_TEMPLATES
        self.block_verdicts = []
        self.reject_invalid_blocks = False
        self.precious = []
        # Methods whose results are kept on their Call objects (keep large
        # answers out: every call stays recorded).
        self.record_results = set()
        self.wallets = {}  # loaded wallet name -> dict of getwalletinfo members
        self.prune_height = None  # a pruned chain keeps blocks from this height on
        # method -> fn(params) -> the params as recorded on the Call: keeps
        # secrets (passphrases) out of the record; handlers see the real ones.
        self.redactors = {}

        # Block templates: a callable (node, params) -> dict, or a fixed dict.
        self.template_source = default_template
        self._fixed_template = None

        self._builtin = {
            "getblockchaininfo": self._getblockchaininfo,
            "getbestblockhash": lambda p, c: self.best_hash,
            "getblockcount": lambda p, c: self.height,
            "getnetworkinfo": self._getnetworkinfo,
            "getnetworkhashps": lambda p, c: self.network_hashps,
            "getblocktemplate": self._getblocktemplate,
            "submitblock": self._submitblock,
            "preciousblock": self._preciousblock,
            "getblock": self._getblock,
            "getblockheader": self._getblockheader,
            "listwallets": lambda p, c: sorted(self.wallets),
            "getwalletinfo": self._getwalletinfo,
            "createwallet": self._createwallet,
            "loadwallet": self._loadwallet,
        }

    # -- life cycle --------------------------------------------------------

    def start(self):
        if self.cookie_file:
            self.rotate_cookie()
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        host = "127.0.0.1" if self.host == "localhost" else self.host
        self._server = _Server((host, self.requested_port), _Handler, self, family)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="fake-node", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server.close_connections()
            self._thread.join(timeout=5)
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        # Before start, a fixed requested port is already known (a test may
        # point the gateway at a node that is not up yet).
        if self._server is None and self.requested_port:
            return self.requested_port
        return self._server.server_address[1]

    @property
    def url(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}"

    # -- authorization -----------------------------------------------------

    def rotate_cookie(self):
        """Writes a fresh cookie file, as a restarted node does; the old
        credentials stop working."""
        with self.lock:
            self.cookie = "__cookie__:" + secrets.token_hex(32)
            tmp = self.cookie_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(self.cookie)
            os.replace(tmp, self.cookie_file)
            return self.cookie

    def _authorized(self, header):
        with self.lock:
            accepted = []
            if self.user is not None:
                accepted.append(f"{self.user}:{self.password or ''}")
            if self.cookie is not None:
                accepted.append(self.cookie)
        if not accepted:
            return True
        if not header or not header.startswith("Basic "):
            return False
        try:
            given = base64.b64decode(header[len("Basic "):], validate=True).decode("utf-8")
        except (ValueError, UnicodeDecodeError):
            return False
        return any(secrets.compare_digest(given, a) for a in accepted)

    # -- scripting ---------------------------------------------------------

    def set_result(self, method, value):
        """Answers `method` with `value` until changed (overrides built-ins)."""
        with self.lock:
            self._results[method] = value
            self._handlers.pop(method, None)

    def set_handler(self, method, fn):
        """fn(params, call) -> result; raise RpcFault for an error object."""
        with self.lock:
            self._handlers[method] = fn
            self._results.pop(method, None)

    def clear_overrides(self):
        with self.lock:
            self._results.clear()
            self._handlers.clear()
            self._faults.clear()

    def add_fault(self, method, **kw):
        """See `Fault`. Faults apply in the order added; "*" matches all."""
        fault = Fault(method, **kw)
        with self.lock:
            self._faults.append(fault)
        return fault

    def set_template(self, template):
        """Serves a copy of `template` for getblocktemplate; None returns to
        the template source."""
        with self.lock:
            self._fixed_template = copy.deepcopy(template)

    def set_initial_download(self, on=True, headers_ahead=1000):
        """A node in its initial sync, as a real one reports it: templates
        refused with -10, "initialblockdownload" true, a verification
        progress below 1 and `headers_ahead` headers known beyond the tip.
        Off: synced, headers at the tip."""
        with self.lock:
            self.initial_download = on
            self.verification_progress = 0.42 if on else 1.0
            self.headers_ahead = headers_ahead if on else 0

    def go_down(self):
        """A node that is not running: the port is closed, so every call is
        refused before any HTTP is spoken. `come_up` serves again on the same
        port, as a restarted node does."""
        port = self.port
        self.stop()
        self.requested_port = port

    def come_up(self):
        return self.start()

    @property
    def up(self):
        return self._server is not None

    def new_block(self, block_hash=None, raw_hex=None):
        """Moves the tip to a new block and returns its hash."""
        with self.lock:
            self.height += 1
            self.best_hash = block_hash or random_hash()
            self.headers[self.best_hash] = self.height
            if raw_hex is not None:
                self.blocks[self.best_hash] = raw_hex
            self._changed.notify_all()
            return self.best_hash

    # -- what was seen -----------------------------------------------------

    @property
    def calls(self):
        with self.lock:
            return list(self._calls)

    def calls_of(self, method):
        with self.lock:
            return [c for c in self._calls if c.method == method]

    def clear_calls(self):
        with self.lock:
            self._calls.clear()

    def wait_for_call(self, method, count=1, timeout=10.0):
        """Waits (bounded) until `method` was called `count` times; returns
        those calls, or raises TimeoutError."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                seen = [c for c in self._calls if c.method == method]
                if len(seen) >= count:
                    return seen
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{method} called {len(seen)} times, wanted {count}")
                self._changed.wait(left)

    # -- internals ---------------------------------------------------------

    def _record(self, call):
        with self.lock:
            redact = self.redactors.get(call.method)
            if redact is not None and isinstance(call.params, list):
                call.params = redact(list(call.params))
            self._calls.append(call)
            self._changed.notify_all()

    def _answered(self, call, body):
        with self.lock:
            call.answered_at = time.monotonic()
            if call.method in self.record_results and isinstance(body, dict):
                call.result = body.get("result")
            self._changed.notify_all()

    def _take_fault(self, method, wallet=None):
        with self.lock:
            for fault in self._faults:
                if fault.method in ("*", method) and fault.wallet in (None, wallet):
                    if fault.times is not None:
                        fault.times -= 1
                        if fault.times <= 0:
                            self._faults.remove(fault)
                    return fault
        return None

    def _answer(self, call, request):
        """(status, reply object) for one call."""
        rpc_id = call.id
        if not isinstance(request, dict) or not isinstance(call.method, str):
            return 400, {"result": None, "error": {"code": RPC_INVALID_REQUEST, "message": "Method must be a string"},
                         "id": rpc_id}
        with self.lock:
            if call.method in self._results:
                fixed = copy.deepcopy(self._results[call.method])
                fn = None
            else:
                fixed = None
                fn = self._handlers.get(call.method) or self._builtin.get(call.method)
            has_fixed = call.method in self._results
        if not has_fixed and fn is None:
            return 404, {"result": None, "error": {"code": RPC_METHOD_NOT_FOUND, "message": "Method not found"},
                         "id": rpc_id}
        try:
            result = fixed if has_fixed else fn(_params_of(request), call)
        except RpcFault as e:
            return e.status or _status_for(e.code), {"result": None, "error": {"code": e.code, "message": e.message},
                                                     "id": rpc_id}
        return 200, {"result": result, "error": None, "id": rpc_id}

    # -- built-in methods --------------------------------------------------

    def _getblockchaininfo(self, params, call):
        with self.lock:
            info = {
                "chain": self.chain,
                "blocks": self.height,
                "headers": self.height + self.headers_ahead,
                "bestblockhash": self.best_hash,
                "difficulty": self.difficulty,
                "time": int(time.time()),
                "mediantime": int(time.time()) - 300,
                "verificationprogress": self.verification_progress,
                "initialblockdownload": self.initial_download,
                "chainwork": "00" * 31 + "01",
                "size_on_disk": 123456789,
                "pruned": self.prune_height is not None,
                "warnings": [],
            }
            if self.prune_height is not None:
                info["pruneheight"] = self.prune_height
                info["automatic_pruning"] = True
                info["prune_target_size"] = 576716800
            return info

    def _getnetworkinfo(self, params, call):
        with self.lock:
            return {
                "version": self.version,
                "subversion": self.subversion,
                "protocolversion": 70016,
                "localservices": "0000000000000409",
                "localrelay": True,
                "timeoffset": 0,
                "networkactive": True,
                "connections": 8,
                "connections_in": 0,
                "connections_out": 8,
                "networks": [],
                "relayfee": 0.00001,
                "incrementalfee": 0.00001,
                "localaddresses": [],
                "warnings": [],
            }

    def _getblocktemplate(self, params, call):
        with self.lock:
            syncing = self.initial_download
            fixed = copy.deepcopy(self._fixed_template)
            source = self.template_source
        if syncing:
            raise RpcFault(RPC_CLIENT_IN_INITIAL_DOWNLOAD, "Bitcoin Knots is in initial sync and waiting for blocks...")
        request = params[0] if isinstance(params, list) and params and isinstance(params[0], dict) else {}
        rules = request.get("rules")
        if not isinstance(rules, list) or "segwit" not in rules:
            raise RpcFault(RPC_INVALID_PARAMETER, "getblocktemplate must be called with the segwit rule set "
                           "(call it with {\"rules\": [\"segwit\"]})")
        template = fixed if fixed is not None else source(self, params)
        with self.lock:
            self.served_templates.append(copy.deepcopy(template))
            del self.served_templates[:-MAX_SERVED_TEMPLATES]
        return template

    def _submitblock(self, params, call):
        block_hex = _first_text(params, "submitblock expects the block as a hex string")
        try:
            raw = bytes.fromhex(block_hex)
        except ValueError:
            raise RpcFault(RPC_DESERIALIZATION_ERROR, "Block decode failed")
        if len(raw) < 80:
            raise RpcFault(RPC_DESERIALIZATION_ERROR, "Block decode failed")
        with self.lock:
            templates = list(self.served_templates)
        verdict = block_check.check_block(raw, templates)
        with self.lock:
            self.submitted_blocks.append(block_hex)
            self.block_verdicts.append(verdict)
            self._changed.notify_all()
            if self.reject_invalid_blocks and not verdict.ok:
                return verdict.errors[0]
            result = self.submit_result
            advance = self.advance_on_submit
        if advance and result is None:
            self.new_block(raw_hex=block_hex)
        return result

    def _preciousblock(self, params, call):
        if not isinstance(params, list) or len(params) != 1 or not isinstance(params[0], str):
            raise RpcFault(RPC_INVALID_PARAMETER, "preciousblock expects one block hash")
        with self.lock:
            self.precious.append(params[0])
        return None

    def _getblock(self, params, call):
        _first_text(params, "getblock expects a block hash")
        verbosity = params[1] if len(params) > 1 else 1
        with self.lock:
            raw = self.blocks.get(params[0])
            height = self.headers.get(params[0])
        if raw is None:
            raise RpcFault(RPC_INVALID_ADDRESS_OR_KEY, "Block not found")
        if verbosity == 0:
            return raw
        return {"hash": params[0], "height": height, "size": len(raw) // 2}

    def _getblockheader(self, params, call):
        _first_text(params, "getblockheader expects a block hash")
        with self.lock:
            height = self.headers.get(params[0])
            tip = self.height
        if height is None:
            raise RpcFault(RPC_INVALID_ADDRESS_OR_KEY, "Block not found")
        return {"hash": params[0], "confirmations": tip - height + 1, "height": height}

    def _wallet_of(self, call):
        with self.lock:
            names = sorted(self.wallets)
        if call.wallet is not None:
            if call.wallet not in names:
                raise RpcFault(RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded")
            return call.wallet
        if len(names) == 1:
            return names[0]
        if not names:
            raise RpcFault(RPC_WALLET_NOT_FOUND, "No wallet is loaded. Load a wallet using loadwallet or create a "
                           "new one with createwallet. (Note: A default wallet is no longer automatically created)")
        raise RpcFault(-19, "Wallet file not specified (must request wallet RPC through /wallet/<filename> uri-path).")

    def _getwalletinfo(self, params, call):
        name = self._wallet_of(call)
        with self.lock:
            info = {"walletname": name, "walletversion": 169900, "format": "sqlite", "balance": 0.0,
                    "unconfirmed_balance": 0.0, "immature_balance": 0.0, "txcount": 0, "keypoolsize": 1000,
                    "paytxfee": 0.0, "private_keys_enabled": True, "avoid_reuse": False, "scanning": False,
                    "descriptors": True, "external_signer": False}
            info.update(self.wallets[name])
            return info

    def _createwallet(self, params, call):
        name = _first_text(params, "createwallet expects a wallet name")
        with self.lock:
            if name in self.wallets:
                raise RpcFault(-4, f"Wallet file verification failed. Failed to create database path "
                               f"'{name}'. Database already exists.")
            self.wallets[name] = {}
        return {"name": name}

    def _loadwallet(self, params, call):
        _first_text(params, "loadwallet expects a wallet name")
        with self.lock:
            self.wallets.setdefault(params[0], {})
        return {"name": params[0]}


def demo_template_source(bits):
    """Templates that follow the tip with a block-dependent set of 1 to 40
    transactions, as a node with a changing mempool would serve."""
    cache = {}

    def serve(node, params):
        with node.lock:
            prev, height = node.best_hash, node.height + 1
        txs = cache.get(height)
        if txs is None:
            cache.clear()
            txs = cache[height] = qt.make_txs(1 + height % 40, seed=height)
        return qt.make_template(prev, height, txs=txs, bits=bits)

    return serve


def write_port_file(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{port}\n")
    os.replace(tmp, path)


class _DemoReporter:
    """Prints the demo's events: new tips and the verdict on every block."""

    def __init__(self, node):
        self.node = node
        self.seen_blocks = 0
        self.seen_tip = None

    def report(self):
        with self.node.lock:
            verdicts = self.node.block_verdicts[self.seen_blocks:]
            blocks = self.node.submitted_blocks[self.seen_blocks:]
            self.seen_blocks += len(verdicts)
        for v, block_hex in zip(verdicts, blocks):
            if not v.ok:
                print(f"block at height {v.height} is invalid: {'; '.join(v.errors)}", flush=True)
                continue
            # A good block on the tip becomes the new tip, as on a real
            # chain; its second copy (the gateway sends each block twice)
            # then no longer extends the tip.
            with self.node.lock:
                extends = v.height == self.node.height + 1
                if extends:
                    self.node.new_block(raw_hex=block_hex)
            print(f"block at height {v.height} {'accepted' if extends else 'already known'} "
                  f"({v.variant}, proof of work {v.pow_hash})", flush=True)
        with self.node.lock:
            tip = (self.node.height, self.node.best_hash)
        if tip != self.seen_tip:
            self.seen_tip = tip
            print(f"tip {tip[1]} at height {tip[0]}", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description="fake QEN node (JSON-RPC over HTTP on loopback)")
    parser.add_argument("--host", default="127.0.0.1", choices=LOOPBACK)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", help="also write the port to this file once serving")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--cookie-file")
    parser.add_argument("--height", type=int, default=100)
    parser.add_argument("--initial-download", action="store_true")
    parser.add_argument("--demo", action="store_true",
                        help="varied templates, a moving tip and a line per event, for trying the gateway out")
    parser.add_argument("--demo-interval", type=float, default=60.0,
                        help="seconds between tip changes in demo mode (0: only found blocks move it)")
    parser.add_argument("--demo-bits", default="1b00ffff",
                        help="compact network target in demo mode (default: difficulty 65536)")
    args = parser.parse_args(argv)

    node = FakeNode(host=args.host, port=args.port, user=args.user, password=args.password,
                    cookie_file=args.cookie_file, height=args.height)
    node.set_initial_download(args.initial_download)
    reporter = None
    if args.demo:
        node.template_source = demo_template_source(args.demo_bits)
        # An invalid block is answered with its first problem.
        node.reject_invalid_blocks = True
        reporter = _DemoReporter(node)
    node.start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if args.cookie_file:
        signal.signal(signal.SIGHUP, lambda *_: node.rotate_cookie())
    print(node.port, flush=True)
    if args.port_file:
        write_port_file(args.port_file, node.port)
    next_tip = time.monotonic() + args.demo_interval
    while not done.wait(0.5):
        if reporter is None:
            continue
        if args.demo_interval > 0 and time.monotonic() >= next_tip:
            next_tip = time.monotonic() + args.demo_interval
            node.new_block()
        reporter.report()
    node.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A Stratum V1 test miner for the functional tests (Python standard library
only).

`StratumMiner` connects over TCP, speaks mining.subscribe / mining.authorize /
mining.configure / mining.submit, follows mining.set_difficulty and
mining.notify (and mining.set_extranonce should a gateway ever send it), keeps
the difficulty in force for every job it was notified with, and records every
line it receives with a monotonic timestamp. Every wait is bounded:
`wait_for(predicate, timeout)` returns False when the time runs out.

The share helpers rebuild, independently of the gateway's C++ code, what the
gateway checks for a share: the coinbase field (coinb1 + extranonce1 +
extranonce2 + coinb2, which for this chain is three zero bytes, the job's
32-byte header commitment and the 16-byte extranonce), the extranonce
commitment P = BLAKE2b-256(0x00 + that field), the 80-byte proof-of-work
header (previous-block commitment, nonce, miner time, P) and its BLAKE2b-256
hash, compared big-endian with the share target 2^(224 - e).

Thread-safety: a miner is driven by one test thread; its reader thread only
appends to the received-line log and updates the notified state under the
miner's condition variable.
"""
import json
import socket
import struct
import threading
import time

from qen_chain import blake2b_256, sha256d

DEFAULT_TIMEOUT = 5.0


# ---------------------------------------------------------------------------
# Hashing helpers
# ---------------------------------------------------------------------------

def coinbase_bytes(coinb1, extranonce1, extranonce2, coinb2):
    """The coinbase field a miner builds: coinb1 + extranonce1 + extranonce2 +
    coinb2, all hexadecimal texts, as bytes."""
    return bytes.fromhex(coinb1 + extranonce1 + extranonce2 + coinb2)


def merkle_root(leaf, branch):
    """Folds a Stratum merkle branch (hex texts, lowest level first) onto a
    32-byte leaf: h = sha256d(h + b) for each b. An empty branch gives the
    leaf itself."""
    h = leaf
    for b in branch:
        h = sha256d(h + bytes.fromhex(b))
    return h


def log2_floor(x):
    return max(int(x), 1).bit_length() - 1


def share_target(exponent):
    """2^(224 - e); 1 when e is above 224."""
    return 1 << (224 - exponent) if exponent <= 224 else 1


def bits_for_exponent(e):
    """The compact nBits of the target 2^(224 - e) - 1 (0 from e = 224 on),
    as mining.notify carries it."""
    if e >= 224:
        return 0
    target = (1 << (224 - e)) - 1
    raw = target.to_bytes(32, "big")
    i = next(k for k, b in enumerate(raw) if b)
    size = 32 - i
    mantissa = int.from_bytes((raw[i:] + b"\0\0\0")[:3], "big")
    if mantissa & 0x800000:
        mantissa >>= 8
        size += 1
    return (size << 24) | mantissa


def miner_word(text):
    """The 8 bytes the gateway reads from a nonce or time text: 8 hex digits
    are a 32-bit number (4 little-endian bytes, then 4 zero bytes); 16 digits
    are the 8 bytes as written."""
    if len(text) == 8:
        return struct.pack("<I", int(text, 16)) + b"\0" * 4
    if len(text) == 16:
        return bytes.fromhex(text)
    raise ValueError(f"a nonce or time has 8 or 16 hex digits, not {len(text)}")


def pow_header(prev_commitment_hex, coinbase, nonce_text, time_text):
    """The 80-byte proof-of-work header of a share: the previous-block
    commitment as sent in mining.notify, the 8-byte nonce, the 8-byte miner
    time (low word first) and P = BLAKE2b-256 of a zero byte followed by the
    51-byte coinbase field (four zero bytes, H2, the extranonce)."""
    if len(coinbase) != 51:
        raise ValueError(f"the coinbase field has 51 bytes, not {len(coinbase)}")
    p = blake2b_256(b"\0" + coinbase)
    header = bytes.fromhex(prev_commitment_hex) + miner_word(nonce_text) + miner_word(time_text) + p
    assert len(header) == 80
    return header


def share_hash(job, extranonce1, extranonce2, time_text, nonce_text):
    """The proof-of-work hash (32 bytes, compared big-endian) of a share on a
    notified job."""
    cb = coinbase_bytes(job.coinb1, extranonce1, extranonce2, job.coinb2)
    return blake2b_256(pow_header(job.prev_hash, cb, nonce_text, time_text))


def meets(hash_bytes, target):
    return int.from_bytes(hash_bytes, "big") <= target


# ---------------------------------------------------------------------------
# The miner
# ---------------------------------------------------------------------------

class Job:
    """One mining.notify, with the difficulty in force when it arrived."""

    def __init__(self, params, difficulty, received_at):
        (self.job_id, self.prev_hash, self.coinb1, self.coinb2, self.merkle_branch, self.version,
         self.nbits, self.ntime, self.clean) = params[:9]
        self.difficulty = difficulty
        self.received_at = received_at

    @property
    def exponent(self):
        return log2_floor(self.difficulty or 1)

    def __repr__(self):
        return f"Job({self.job_id}, diff={self.difficulty}, clean={self.clean})"


class StratumError(Exception):
    pass


class StratumMiner:
    def __init__(self, host="127.0.0.1", port=23334, timeout=DEFAULT_TIMEOUT, connect=True):
        self.host, self.port, self.timeout = host, port, timeout
        self.sock = None
        self.cond = threading.Condition()
        self.lines = []        # (monotonic time, text) of every line received
        self.replies = {}      # request id -> reply object
        self.pushes = []       # (monotonic time, object) of every request the gateway sent
        self.jobs = []         # every Job in order
        self.difficulty = None  # from the last mining.set_difficulty
        self.extranonce1 = None
        self.extranonce2_size = None
        self.subscription = None
        self.closed = False    # the gateway closed (or reset) the connection
        self.close_error = None
        self._next_id = 1
        self._reader = None
        if connect:
            self.connect()

    # -- connection -------------------------------------------------------

    def connect(self):
        self.sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(None)
        self._reader = threading.Thread(target=self._read_loop, name="stratum-miner", daemon=True)
        self._reader.start()
        return self

    def close(self):
        """Closes the socket and waits (bounded) for the reader thread."""
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
        if self._reader is not None:
            self._reader.join(timeout=self.timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _read_loop(self):
        buf = b""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                buf += chunk
                while b"\n" in buf:
                    raw, buf = buf.split(b"\n", 1)
                    self._on_line(raw.decode("utf-8", "replace"))
        except OSError as e:
            self.close_error = e
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def _on_line(self, text):
        now = time.monotonic()
        try:
            msg = json.loads(text)
        except ValueError:
            msg = None
        with self.cond:
            self.lines.append((now, text))
            if isinstance(msg, dict):
                method = msg.get("method")
                if method is None and "id" in msg:
                    self.replies[msg["id"]] = msg
                elif method is not None:
                    self.pushes.append((now, msg))
                    params = msg.get("params") or []
                    if method == "mining.set_difficulty" and params:
                        self.difficulty = params[0]
                    elif method == "mining.notify" and len(params) >= 9:
                        self.jobs.append(Job(params, self.difficulty, now))
                    elif method == "mining.set_extranonce" and len(params) >= 2:
                        self.extranonce1, self.extranonce2_size = params[0], params[1]
            self.cond.notify_all()

    # -- waiting ----------------------------------------------------------

    def wait_for(self, predicate, timeout=None):
        """Waits until predicate() (called under the miner's lock) is true, at
        most `timeout` seconds. Returns whether it became true."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        with self.cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True

    def wait_closed(self, timeout=None):
        return self.wait_for(lambda: self.closed, timeout)

    def wait_jobs(self, count, timeout=None):
        return self.wait_for(lambda: len(self.jobs) >= count, timeout)

    def wait_lines(self, count, timeout=None):
        return self.wait_for(lambda: len(self.lines) >= count, timeout)

    def received_texts(self):
        with self.cond:
            return [t for _, t in self.lines]

    def last_job(self):
        with self.cond:
            return self.jobs[-1] if self.jobs else None

    def difficulty_for(self, job_id):
        """The difficulty in force when the job with this notify id arrived."""
        with self.cond:
            for j in reversed(self.jobs):
                if j.job_id == job_id:
                    return j.difficulty
        return None

    # -- sending ----------------------------------------------------------

    def send_raw(self, data):
        if isinstance(data, str):
            data = data.encode()
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise StratumError(f"send failed: {e}") from e

    def send(self, obj):
        self.send_raw(json.dumps(obj, separators=(",", ":")) + "\n")

    def request(self, method, params, req_id=None):
        """Sends one request and returns its id (without waiting)."""
        if req_id is None:
            req_id = self._next_id
            self._next_id += 1
        self.send({"id": req_id, "method": method, "params": params})
        return req_id

    def wait_reply(self, req_id, timeout=None):
        """The reply object for a request id; StratumError when none arrives
        in time (or the connection closes first)."""
        ok = self.wait_for(lambda: req_id in self.replies or self.closed, timeout)
        with self.cond:
            if req_id in self.replies:
                return self.replies[req_id]
        raise StratumError(f"no reply to request {req_id!r} (closed={self.closed}, ok={ok})")

    def call(self, method, params, timeout=None):
        return self.wait_reply(self.request(method, params), timeout)

    # -- the protocol -----------------------------------------------------

    def subscribe(self, user_agent="kovan-test-miner/1.0", timeout=None):
        reply = self.call("mining.subscribe", [user_agent], timeout)
        if reply.get("error") is None:
            result = reply["result"]
            with self.cond:
                self.subscription = result[0]
                self.extranonce1 = result[1]
                self.extranonce2_size = result[2]
        return reply

    def authorize(self, username, password="x", timeout=None):
        return self.call("mining.authorize", [username, password], timeout)

    def configure(self, extensions, options=None, timeout=None):
        return self.call("mining.configure", [extensions, options if options is not None else {}], timeout)

    def submit(self, username, job_id, extranonce2, ntime, nonce, timeout=None):
        return self.call("mining.submit", [username, job_id, extranonce2, ntime, nonce], timeout)

    # -- shares -----------------------------------------------------------

    def extranonce2_text(self, value):
        return f"{value:0{2 * self.extranonce2_size}x}"

    def share_hash(self, job, extranonce2, ntime, nonce):
        return share_hash(job, self.extranonce1, extranonce2, ntime, nonce)

    def find_share(self, job, max_tries=1 << 16, extranonce2=0, difficulty=None):
        """Searches nonces for a share that meets the job's share target.
        Returns (extranonce2 text, ntime, nonce text, hash) or None after
        `max_tries` hashes. Practical only at very low difficulties: a
        difficulty of 2^e needs about 2^(32 + e) hashes."""
        en2 = self.extranonce2_text(extranonce2)
        target = share_target(log2_floor(difficulty or job.difficulty or 1))
        for n in range(max_tries):
            nonce = f"{n:016x}"
            h = self.share_hash(job, en2, job.ntime, nonce)
            if meets(h, target):
                return en2, job.ntime, nonce, h
        return None

    def share_missing_target(self, job, extranonce2=0, difficulty=None):
        """A share (extranonce2 text, ntime, nonce text, hash) whose hash is
        above the share target: the gateway must answer it with high-hash."""
        en2 = self.extranonce2_text(extranonce2)
        target = share_target(log2_floor(difficulty or job.difficulty or 1))
        for n in range(1 << 16):
            nonce = f"{n:016x}"
            h = self.share_hash(job, en2, job.ntime, nonce)
            if not meets(h, target):
                return en2, job.ntime, nonce, h
        raise StratumError("every nonce met the target")

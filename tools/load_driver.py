#!/usr/bin/python3
"""Load driver for the gateway (a tool, not a test).

Starts a fake node (tests/functional/framework/fake_node.py) and the built gateway,
non-pooled, both on loopback; opens N miner connections (default 1,000),
subscribes and authorizes every one, and measures with all of them connected:

  * how long the connections take: N miners connect, subscribe, authorize
    and receive their first notify, --concurrency of them in flight;
  * resident memory (VmRSS of /proc/<pid>/status) and open descriptors
    (/proc/<pid>/fd) before the miners connect and with all of them
    connected, and their difference per miner;
  * for each new tip (--blocks of them), how long the miners wait for their
    mining.notify of the new tip's work. The node is polled by the gateway's
    fallback poller (getbestblockhash once a second). The main figure starts
    at the fake node's template answer (the moment the whole getblocktemplate
    reply was written to the gateway's connection) and ends at the last
    miner's clean (empty-block) notify; the same is shown from the node's
    first getbestblockhash answer with the new hash (the first moment the
    gateway can learn of the tip), for the full-template notify that
    follows, and from the tip change itself (which adds the 0-1 s poll
    phase);
  * for --submits block-solving mining.submit per tip, the time from the
    share leaving the miner to the fake node's receipt of the whole
    submitblock request (and of its first line), over every block;
  * with --share-rate SECONDS, a separate run of --share-miners miners (100)
    that send mining.submit lines as fast as the gateway answers them; the
    answers per second over the run;
  * with --dashboard-rps, the tip rounds with the dashboard asked for
    "/stats.json" that many times a second throughout (from a process of
    its own), to see what dashboard traffic costs the miners.

By default the node serves a ~4 MB template of 4,000 transactions
(qen_templates.py, pre-encoded once so that the node's JSON encoding is not
measured) with network bits so easy that any share solves a block. The
fake node answers submitblock with "inconclusive", so a found block does not
set off the gateway's new-block wait and every tip is moved by the driver.

    /usr/bin/python3 tools/load_driver.py --gateway build/gateway/kovan-gateway -n 1000
    ... --template-txs 0          # the fake node's empty default template
    ... --share-rate 5            # also 100 miners flooding shares for 5 s
    ... --table                   # every figure of the performance table:
                                  # 1,000 and 6,000 miners, both templates,
                                  # the share rate; a summary table at the end
    ... --dashboard-rps 20        # the dashboard on, asked for "/stats.json" 20 times a second
    ... --debug-log               # the gateway at KOVAN_LOG=debug (log kept with --workdir)
    ... --perf perf.data          # perf record -g of the gateway during the rounds

The miners run in --workers processes (a selector loop in each) so that
reading thousands of notifies does not queue behind one Python interpreter;
each chunk read is timed by the kernel's receive timestamp (SO_TIMESTAMPNS)
and its lines are parsed only when asked, so a busy or descheduled worker
does not move the figures.
Timestamps are CLOCK_MONOTONIC, shared by every process on the machine. The
driver raises its own open-files soft limit to the hard limit. Every wait is
bounded; the run ends by itself and stops everything it started by its pid.
"""
import argparse
import json
import math
import multiprocessing
import os
import pathlib
import resource
import secrets
import selectors
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
for sub in ("tests/functional/framework", "tests/functional"):
    if (ROOT / sub / "fake_node.py").exists():
        sys.path.insert(0, str(ROOT / sub))
        break

import block_check as bc  # noqa: E402
import gateway_harness as gh  # noqa: E402
import qen_templates as qt  # noqa: E402
from fake_node import FakeNode, RawJson  # noqa: E402
from stratum_miner import StratumMiner  # noqa: E402

USER, PASSWORD = "load", "load-secret"
KEPT_TEMPLATES = 8  # served templates the node keeps for its block checks
KEPT_CHUNKS = 256  # per miner
MAX_CLIENTS_PER_THREAD = 1024


def raise_open_files_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def ms(seconds):
    return seconds * 1000.0


# -- miners (worker processes) ----------------------------------------------


def notifies_of(chunks):
    """(arrival, job id, clean, previous-block field) of every mining.notify
    in the chunks; a line counts as arrived with the chunk that ends it."""
    out, carry = [], b""
    for at, data in chunks:
        lines = (carry + data).split(b"\n")
        carry = lines.pop()
        for line in lines:
            if b"mining.notify" not in line:
                continue
            try:
                params = json.loads(line)["params"]
            except (ValueError, KeyError):
                continue
            out.append((at, params[0], params[8], params[1]))
    return out


def new_tip_work(notifies, since):
    """(arrival of the first clean notify at or after `since`, arrival of
    the first full-template notify on the same previous block after it);
    either may be None."""
    clean = next((n for n in notifies if n[0] >= since and n[2]), None)
    if clean is None:
        return None, None
    full = next((n for n in notifies if n[0] >= clean[0] and n[3] == clean[3] and not n[1].startswith("N")), None)
    return clean[0], full[0] if full else None


SO_TIMESTAMPNS = 35  # Linux; the kernel's receive time of what a read returns, as an ancillary message
ANCILLARY_BYTES = 64


class Miner:
    """One miner connection on a non-blocking socket: connects, subscribes
    and authorizes (reading its replies as they come), then only records
    when each chunk arrived, by the kernel's receive timestamp, so that a
    busy worker process does not delay the figures."""

    def __init__(self, index, sock):
        self.index = index
        self.sock = sock
        self.buf = b""
        self.out = b""
        self.connected = False
        self.ready = False  # subscribed, authorized and notified
        self.subscribed = self.authorized = False
        self.extranonce2_size = 8
        self.last_notify = None
        self.chunks = []
        self.closed = False
        self.flood = None

    def write(self, data):
        self.out += data
        self.flush()

    def flush(self):
        while self.out:
            try:
                n = self.sock.send(self.out)
            except BlockingIOError:
                return
            except OSError:
                self.closed = True
                self.out = b""
                return
            self.out = self.out[n:]

    def send(self, obj):
        self.write(json.dumps(obj, separators=(",", ":")).encode() + b"\n")

    def on_connected(self):
        self.connected = True
        self.send({"id": 1, "method": "mining.subscribe", "params": ["kovan-load/1.0"]})
        self.send({"id": 2, "method": "mining.authorize", "params": [f"{gh.PAYOUT_ADDRESS}.m{self.index}", "x"]})

    def on_readable(self, clock_offset):
        try:
            data, anc, _, _ = self.sock.recvmsg(262144, ANCILLARY_BYTES)
        except BlockingIOError:
            return
        except OSError:
            data, anc = b"", []
        if not data:
            self.closed = True
            return
        now = time.monotonic()
        for level, kind, payload in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(payload) >= 16:
                sec, nsec = struct.unpack("qq", payload[:16])
                now = sec + nsec / 1e9 - clock_offset
        if self.flood is not None:
            self.flood.received(data)
            return
        if self.ready:
            self.chunks.append((now, data))
            if len(self.chunks) > KEPT_CHUNKS:
                del self.chunks[:-KEPT_CHUNKS // 2]
            return
        self.buf += data
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("method") == "mining.notify":
                self.last_notify = msg["params"]
            elif msg.get("id") == 1:
                self.subscribed = msg.get("error") is None
                if self.subscribed:
                    self.extranonce2_size = msg["result"][2]
            elif msg.get("id") == 2:
                self.authorized = msg.get("result") is True
        self.ready = self.subscribed and self.authorized and self.last_notify is not None

    def new_tip_work(self, since):
        return new_tip_work(notifies_of(self.chunks), since)


class Flood:
    """Keeps up to `window` mining.submit lines of one miner unanswered,
    sending them in batches; counts the answers."""

    BATCH = 128

    def __init__(self, miner, window):
        self.miner = miner
        self.window = window
        self.in_flight = 0
        self.answered = 0
        self.counting = False
        self.nonce = secrets.randbits(40) << 20
        self.next_id = 100
        params = miner.last_notify
        self.job_id, self.ntime = params[0], params[7]
        self.en2 = "00" * miner.extranonce2_size

    def batch(self):
        lines = []
        for _ in range(self.BATCH):
            self.nonce += 1
            self.next_id += 1
            lines.append(f'{{"id":{self.next_id},"method":"mining.submit","params":["m","{self.job_id}",'
                         f'"{self.en2}","{self.ntime}","{self.nonce:016x}"]}}\n')
        self.in_flight += self.BATCH
        return "".join(lines).encode()

    def top_up(self):
        while self.in_flight + self.BATCH <= self.window and len(self.miner.out) < 65536:
            self.miner.write(self.batch())

    def received(self, data):
        # Answers carry a numeric id; notifications "id":null.
        n = data.count(b"\n") - data.count(b'"id":null')
        self.in_flight -= n
        if self.counting:
            self.answered += n
        self.top_up()


def clock_offset():
    """CLOCK_REALTIME minus CLOCK_MONOTONIC, taken between two monotonic
    readings: converts the kernel's receive timestamps."""
    a = time.monotonic()
    r = time.time()
    b = time.monotonic()
    return r - (a + b) / 2


def worker_main(conn, port, indices, concurrency, timeout, start_at):
    raise_open_files_limit()
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the driver stops the workers
    sel = selectors.DefaultSelector()
    offset = clock_offset()
    todo = list(reversed(indices))
    miners = []
    in_flight = 0

    def events_of(m):
        return selectors.EVENT_READ | (selectors.EVENT_WRITE if m.out or not m.connected else 0)

    def pump(wait):
        """One round of the selector; returns the miners that became ready."""
        became = []
        for key, mask in sel.select(wait):
            m = key.data
            if m is None:
                continue
            if not m.connected:
                if m.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    m.closed = True
                    sel.unregister(m.sock)
                    continue
                m.on_connected()
            if mask & selectors.EVENT_WRITE:
                m.flush()
                if m.flood is not None:
                    m.flood.top_up()
            if mask & selectors.EVENT_READ:
                was = m.ready
                m.on_readable(offset)
                if m.ready and not was:
                    became.append(m)
            if m.closed:
                sel.unregister(m.sock)
            else:
                sel.modify(m.sock, events_of(m), m)
        return became

    # Every process starts connecting at the same moment.
    late = time.monotonic() - start_at
    time.sleep(max(0.0, -late))
    deadline = time.monotonic() + timeout * 4
    ready = 0
    while ready < len(indices):
        while todo and in_flight < concurrency:
            i = todo.pop()
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            s.connect_ex(("127.0.0.1", port))
            m = Miner(i, s)
            miners.append(m)
            sel.register(s, selectors.EVENT_WRITE, m)
            in_flight += 1
        became = pump(0.5)
        ready += len(became)
        in_flight -= len(became)
        closed = [m for m in miners if m.closed]
        if closed:
            conn.send(("error", f"miner {closed[0].index} closed before it was ready"))
            return
        if time.monotonic() > deadline:
            conn.send(("error", f"{len(indices) - ready} miners not ready in time"))
            return
    conn.send(("ready", len(miners), max(0.0, late), time.monotonic()))

    sel.register(conn.fileno(), selectors.EVENT_READ, None)
    watching = None
    flood = None
    while True:
        offset = clock_offset()
        pump(0.02)
        now = time.monotonic()
        if watching is not None:
            since, until = watching
            if now >= until or all(m.new_tip_work(since)[1] is not None for m in miners):
                conn.send(("watch", [m.new_tip_work(since) for m in miners], sum(m.closed for m in miners)))
                watching = None
        if flood is not None:
            start, stop, floods = flood
            if now >= start and not floods[0].counting and now < stop:
                for f in floods:
                    f.counting = True
            if now >= stop:
                for f in floods:
                    f.counting = False
                conn.send(("flood", sum(f.answered for f in floods), sum(m.closed for m in miners)))
                for m in miners:
                    m.flood = None
                flood = None
        if not conn.poll():
            continue
        cmd = conn.recv()
        if cmd[0] == "watch":
            _, since, wait = cmd
            watching = (since, time.monotonic() + wait)
        elif cmd[0] == "flood":
            _, start_at_, seconds, window = cmd
            floods = []
            for m in miners:
                m.flood = Flood(m, window)
                floods.append(m.flood)
                m.flood.top_up()
                sel.modify(m.sock, events_of(m), m)
            flood = (start_at_, start_at_ + seconds, floods)
        elif cmd[0] == "stop":
            for m in miners:
                m.sock.close()
            conn.send(("stopped",))
            return


class Workers:
    """The miner processes and their command pipes."""

    def __init__(self, port, indices, processes, concurrency, timeout):
        ctx = multiprocessing.get_context("spawn")
        self.timeout = timeout
        self.procs, self.pipes = [], []
        per_process = max(1, concurrency // max(processes, 1))
        self.start_at = time.monotonic() + 3.0  # the processes are up by then
        for w in range(processes):
            mine = indices[w::processes]
            if not mine:
                continue
            ours, theirs = ctx.Pipe()
            p = ctx.Process(target=worker_main, args=(theirs, port, mine, per_process, timeout, self.start_at),
                            daemon=True)
            p.start()
            self.procs.append(p)
            self.pipes.append(ours)

    def _gather(self, wait):
        out = []
        for pipe in self.pipes:
            if not pipe.poll(wait):
                raise SystemExit("a miner process did not answer in time")
            out.append(pipe.recv())
        return out

    def wait_ready(self):
        """(miners connected, seconds from the common start to the last
        miner's first notify)."""
        replies = self._gather(self.timeout * 4)
        bad = [r[1] for r in replies if r[0] != "ready"]
        if bad:
            raise SystemExit(f"miners could not connect: {bad[0]}")
        late = max(r[2] for r in replies)
        if late > 0:
            print(f"(a miner process started {late:.2f} s late; the connect figure includes it)")
        return sum(r[1] for r in replies), max(r[3] for r in replies) - self.start_at

    def watch(self, since, wait):
        for pipe in self.pipes:
            pipe.send(("watch", since, wait))
        replies = self._gather(wait + self.timeout)
        return [w for r in replies for w in r[1]], sum(r[2] for r in replies)

    def flood(self, seconds, window):
        start_at = time.monotonic() + 1.0  # every process fills its window first
        for pipe in self.pipes:
            pipe.send(("flood", start_at, seconds, window))
        replies = self._gather(seconds + 1.0 + self.timeout)
        return sum(r[1] for r in replies), sum(r[2] for r in replies)

    def stop(self):
        for pipe in self.pipes:
            try:
                pipe.send(("stop",))
            except OSError:
                pass
        for p in self.procs:
            p.join(timeout=10)
            if p.is_alive():
                os.kill(p.pid, signal.SIGKILL)
                p.join(timeout=5)


# -- dashboard traffic (its own process) ----------------------------------------


def dashboard_main(conn, port, rps):
    """Asks the dashboard for "/stats.json" `rps` times a second on one
    keep-alive connection (a new one when the gateway closes it) until told
    to stop; reports (requests, failures)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    request = b"GET /stats.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    sock, buf, sent, failed = None, b"", 0, 0
    step = 1.0 / rps
    next_at = time.monotonic()
    while not conn.poll(max(0.0, next_at - time.monotonic())):
        next_at += step
        try:
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                buf = b""
            sock.sendall(request)
            while b"\r\n\r\n" not in buf:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed")
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                           if line.lower().startswith(b"content-length:")), 0)
            while len(buf) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed")
                buf += chunk
            buf = buf[length:]
            sent += 1
        except OSError:
            failed += 1
            if sock is not None:
                sock.close()
            sock = None
    conn.recv()
    conn.send((sent, failed))


class DashboardLoad:
    def __init__(self, port, rps):
        ctx = multiprocessing.get_context("spawn")
        self.pipe, theirs = ctx.Pipe()
        self.proc = ctx.Process(target=dashboard_main, args=(theirs, port, rps), daemon=True)
        self.proc.start()

    def stop(self):
        try:
            self.pipe.send(("stop",))
            result = self.pipe.recv() if self.pipe.poll(10) else (0, 0)
        except OSError:
            result = (0, 0)
        self.proc.join(timeout=10)
        if self.proc.is_alive():
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.join(timeout=5)
        return result


# -- the node's template ------------------------------------------------------


def sized_txs(count, total_bytes, seed=7):
    """`count` transactions of about total_bytes / count serialized bytes
    each (padded with an OP_RETURN output)."""
    if count == 0:
        return []
    per_tx = total_bytes / count
    sample = lambda pad: sum(len(t.full) for t in qt.make_txs(2, seed=seed, pad=pad)) / 2  # noqa: E731
    base = sample(300)
    pad = max(0, int(round(300 + per_tx - base)))
    return qt.make_txs(count, seed=seed, pad=pad)


class TemplateServer:
    """getblocktemplate for the fake node: one template per tip, its JSON
    encoded once (`prepare` before the tip moves) and spliced into every
    answer; each served template is kept for the node's block checks."""

    def __init__(self, node, txs, bits):
        self.node = node
        self.bits = bits
        self.base = qt.make_template("00" * 32, 1, txs=txs, bits=bits)
        self.tx_json = json.dumps(self.base["transactions"], separators=(",", ":"))
        self.block_bytes = sum(len(t.full) for t in txs)
        self.cache = {}
        self.lock = threading.Lock()

    def prepare(self, prev, height):
        now = int(time.time())
        t = dict(self.base, previousblockhash=prev, height=height, longpollid=prev + str(height), curtime=now,
                 mintime=now - 600)
        head = {k: v for k, v in t.items() if k != "transactions"}
        raw = RawJson(json.dumps(head, separators=(",", ":"))[:-1] + ',"transactions":' + self.tx_json + "}")
        size = len(raw.data)  # encoded now, not while the gateway waits
        with self.lock:
            if len(self.cache) > 4:
                self.cache.clear()
            self.cache[prev] = (t, raw)
        return size

    def __call__(self, params, call):
        with self.node.lock:
            prev, height = self.node.best_hash, self.node.height + 1
        with self.lock:
            entry = self.cache.get(prev)
        if entry is None:
            self.prepare(prev, height)
            with self.lock:
                entry = self.cache[prev]
        template, raw = entry
        with self.node.lock:
            served = self.node.served_templates
            if not served or served[-1] is not template:
                served.append(template)
                del served[:-KEPT_TEMPLATES]
        return raw


# -- the block finder ----------------------------------------------------------


class BlockFinder:
    """Miner 0: a blocking StratumMiner in the driver's process that submits
    block-solving shares on the full-template job."""

    def __init__(self, port, bits, timeout):
        self.miner = StratumMiner(port=port, timeout=timeout)
        self.target = bc.target_from_bits(int(bits, 16))
        self.timeout = timeout
        self.extranonce2 = 0
        if self.miner.subscribe()["error"] is not None:
            raise SystemExit("the block finder could not subscribe")
        self.miner.authorize(f"{gh.PAYOUT_ADDRESS}.finder")
        if not self.miner.wait_jobs(1, timeout=timeout):
            raise SystemExit("the block finder got no job")

    def full_job_after(self, since):
        ok = self.miner.wait_for(
            lambda: any(j.received_at >= since and not j.job_id.startswith("N") for j in self.miner.jobs),
            self.timeout)
        if not ok:
            raise SystemExit("the block finder got no full-template job for the new tip")
        return next(j for j in reversed(self.miner.jobs) if not j.job_id.startswith("N"))

    def solve(self, job):
        """(extranonce2, nonce) of a share whose hash meets the network
        target (with the easy bits, almost always the first nonce)."""
        self.extranonce2 += 1
        en2 = self.miner.extranonce2_text(self.extranonce2)
        for n in range(1 << 16):
            nonce = f"{n:016x}"
            if int.from_bytes(self.miner.share_hash(job, en2, job.ntime, nonce), "big") <= self.target:
                return en2, nonce
        raise SystemExit("no nonce met the network target; are the bits easy enough?")

    def submit(self, job, en2, nonce):
        """Sends the share; returns the monotonic time just before it left
        and the reply (which comes after the node's answer)."""
        sent = time.monotonic()
        req = self.miner.request("mining.submit", ["finder", job.job_id, en2, job.ntime, nonce])
        reply = self.miner.wait_reply(req, self.timeout)
        return sent, reply

    def close(self):
        self.miner.close()


# -- one run -------------------------------------------------------------------


def submitblock_receipts(node, since):
    """(headers_at, received_at), each the earliest over the submitblock
    requests whose first line arrived at or after `since`, or None."""
    calls = [c for c in node.calls_of("submitblock") if c.headers_at >= since]
    if not calls:
        return None
    return min(c.headers_at for c in calls), min(c.received_at for c in calls)


def first_answer_with(node, method, value, since):
    for c in node.calls_of(method):
        if c.answered_at is not None and c.answered_at >= since and c.result == value:
            return c
    return None


def measure_tip(args, node, templates, workers, r):
    next_hash = secrets.token_hex(32)
    with node.lock:
        height = node.height + 2
    if templates is not None:
        templates.prepare(next_hash, height)
    t0 = time.monotonic()
    node.new_block(next_hash)
    works, closed = workers.watch(t0, args.timeout)
    missing = sum(1 for w in works if w[1] is None)
    if missing:
        raise SystemExit(f"tip {r}: {missing} miners got no full-template notify within {args.timeout} s")
    answer = first_answer_with(node, "getbestblockhash", next_hash, t0)
    # The job update interval may run out between the tip change and the
    # next poll: the template fetch then finds the new tip by itself.
    fetch = next((c for c in node.calls_of("getblocktemplate") if c.headers_at >= t0), None)
    by_refresh = fetch is not None and (answer is None or fetch.headers_at < answer.answered_at)
    if by_refresh:
        t_ans = fetch.headers_at
    elif answer is not None:
        t_ans = answer.answered_at
        fetch = next((c for c in node.calls_of("getblocktemplate") if c.headers_at >= t_ans), None)
    else:
        raise SystemExit(f"tip {r}: neither a getbestblockhash answer nor a template fetch followed the tip")
    if fetch is None or fetch.answered_at is None:
        raise SystemExit(f"tip {r}: no answered template fetch followed the tip")
    t_tmpl = fetch.answered_at
    first_clean = min(w[0] for w in works)
    last_clean = max(w[0] for w in works)
    last_full = max(w[1] for w in works)
    row = {
        "tmpl_clean": ms(last_clean - t_tmpl),
        "tmpl_first": ms(first_clean - t_tmpl),
        "poll": ms(t_ans - t0),
        "clean": ms(last_clean - t_ans),
        "full": ms(last_full - t_ans),
        "raw_clean": ms(last_clean - t0),
        "raw_full": ms(last_full - t0),
        "spread": ms(last_clean - first_clean),
        "fetch_start": ms(fetch.headers_at - t_ans),
        "node_serve": ms(fetch.answered_at - fetch.received_at),
        "closed": closed,
        "by_refresh": by_refresh,
    }
    how = ("the job update interval's template fetch (no poll answer first), asked" if by_refresh
           else "poll answer")
    print(f"tip {r}: {how} {row['poll']:.0f} ms after the tip moved; from the node's template answer the last "
          f"miner's clean notify {row['tmpl_clean']:.1f} ms (first {row['tmpl_first']:.1f} ms, spread "
          f"{row['spread']:.1f} ms); from the poll answer clean {row['clean']:.1f} ms, full-template "
          f"{row['full']:.1f} ms; getblocktemplate asked {row['fetch_start']:.1f} ms after the poll answer, "
          f"node served it in {row['node_serve']:.1f} ms", flush=True)
    return t0, row


def measure_submit(args, node, finder, since, r, k):
    job = finder.full_job_after(since)
    en2, nonce = finder.solve(job)
    sent, reply = finder.submit(job, en2, nonce)
    # The upstream answer came back with the reply; the redundant copy may
    # still be on its way, and only the earliest receipt counts.
    gh.wait_until(lambda: submitblock_receipts(node, sent) is not None, timeout=args.timeout)
    receipt = submitblock_receipts(node, sent)
    if receipt is None:
        raise SystemExit(f"tip {r}: the node received no submitblock for the block")
    first_line, whole = receipt
    row = {"whole": ms(whole - sent), "first_line": ms(first_line - sent)}
    # The node checks every copy it receives (Python, some 100 ms for 4 MB);
    # the next block waits for those checks so that it does not share the
    # node's interpreter with them.
    gh.wait_until(lambda: len(node.calls_of("submitblock")) >= 2 and all(
        c.answered_at is not None for c in node.calls_of("submitblock")), timeout=args.timeout)
    verdicts = node.block_verdicts
    ok = verdicts[-1].ok if verdicts else None
    print(f"tip {r} block {k}: submitblock received whole {row['whole']:.1f} ms after the share left "
          f"(first line {row['first_line']:.1f} ms); share answer {reply.get('result')!r} "
          f"{reply.get('error')!r}; node's check of the block: {'ok' if ok else verdicts[-1].errors[:2]}",
          flush=True)
    return row


def med(values):
    return statistics.median(values) if values else float("nan")


def summary(label, values):
    if not values:
        return f"{label}: none"
    return f"{label}: median {statistics.median(values):.1f} ms, worst {max(values):.1f} ms"


def gateway_config(node, stratum_port, miners, work_update_seconds, dashboard_port=None):
    clients = miners + 16
    return gh.nonpooled_config(
        node, stratum_port,
        stratum={"max_clients": clients, "max_clients_per_thread": MAX_CLIENTS_PER_THREAD,
                 "max_threads": max(1, math.ceil(clients / MAX_CLIENTS_PER_THREAD))},
        bitcoind={"work_update_seconds": work_update_seconds},
        logger={"log_level_console": 2},
        api={"listen_port": dashboard_port or 0})


class Run:
    """One gateway and fake node, miners connected, and what was measured."""

    def __init__(self, args, miners, template_txs, label, hard_bits=False):
        self.args = args
        self.hard_bits = hard_bits
        self.miners = miners
        self.template_txs = template_txs
        self.label = label
        self.result = {"label": label, "miners": miners}

    def __enter__(self):
        args = self.args
        self.tmp = tempfile.TemporaryDirectory(prefix="kovan-load-")
        workdir = pathlib.Path(args.workdir or self.tmp.name) / self.label.replace(" ", "-").replace(",", "")
        workdir.mkdir(parents=True, exist_ok=True)
        node = FakeNode(user=USER, password=PASSWORD)
        node.record_results.add("getbestblockhash")
        node.submit_result = "inconclusive"
        self.node = node
        self.templates = None
        if self.template_txs > 0:
            t = time.monotonic()
            self.templates = TemplateServer(node, sized_txs(self.template_txs, args.template_bytes), args.bits)
            size = self.templates.prepare(node.best_hash, node.height + 1)
            node.set_handler("getblocktemplate", self.templates)
            print(f"template: {len(self.templates.base['transactions'])} transactions, "
                  f"{self.templates.block_bytes} bytes, {size} bytes of JSON "
                  f"(built in {time.monotonic() - t:.1f} s)", flush=True)
        elif self.hard_bits:
            # No share is a block: the share checks alone are measured.
            node.template_source = qt.source(tx_count=0, bits="1d00ffff")
        node.start()
        self.port = gh.free_port()
        self.dashboard_port = gh.free_port() if args.dashboard_rps > 0 else None
        config = gateway_config(node, self.port, self.miners, args.work_update_seconds, self.dashboard_port)
        env = {"KOVAN_LOG": "debug"} if args.debug_log else None
        self.gw = gh.GatewayProcess(os.path.abspath(args.gateway), workdir, config, env=env)
        try:
            self.gw.start()
            self.gw.wait_listening(timeout=args.timeout)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        self.gw.stop()
        self.node.stop()
        self.tmp.cleanup()

    def connect(self, count):
        """Connects `count` miners in the worker processes; returns them."""
        args = self.args
        rss_idle, fds_idle = vm_rss_kib(self.gw.pid), open_fds(self.gw.pid)
        workers = Workers(self.port, list(range(1, count + 1)), args.workers, args.concurrency, args.timeout)
        try:
            connected, connect_s = workers.wait_ready()
            time.sleep(1.0)  # let the first job settle everywhere
            rss_loaded, fds_loaded = vm_rss_kib(self.gw.pid), open_fds(self.gw.pid)
            if args.smaps:
                with open(f"/proc/{self.gw.pid}/smaps") as f, open(args.smaps, "w") as out:
                    out.write(f.read())
        except BaseException:
            workers.stop()
            raise
        self.result.update({
            "connect_s": connect_s,
            "rss_per_miner": (rss_loaded - rss_idle) / max(connected, 1),
            "fds_per_miner": (fds_loaded - fds_idle) / max(connected, 1),
        })
        print(f"{connected} miners subscribed, authorized and notified in {connect_s:.2f} s "
              f"({args.concurrency} in flight)")
        print(f"gateway VmRSS: {rss_idle} KiB before the miners, {rss_loaded} KiB with {connected} miners "
              f"({self.result['rss_per_miner']:.1f} KiB per miner); open descriptors {fds_idle} before, "
              f"{fds_loaded} with them ({self.result['fds_per_miner']:.2f} per miner)", flush=True)
        return workers

    def tips(self):
        """The tip rounds with every miner connected (and the block finder)."""
        args = self.args
        workers = self.connect(self.miners - 1)
        finder = None
        perf = None
        dashboard = None
        tips, submits = [], []
        try:
            # The fake node's own default template has the bits 207fffff.
            finder = BlockFinder(self.port, args.bits if self.templates is not None else "207fffff", args.timeout)
            if args.perf:
                perf = subprocess.Popen(["perf", "record", "-g", "-F", "2000", "-p", str(self.gw.pid), "-o",
                                         os.path.abspath(args.perf)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self.dashboard_port is not None:
                dashboard = DashboardLoad(self.dashboard_port, args.dashboard_rps)
                dashboard_started = time.monotonic()
            for r in range(1, args.blocks + 1):
                time.sleep(args.pause)
                t0, row = measure_tip(args, self.node, self.templates, workers, r)
                tips.append(row)
                for k in range(1, args.submits + 1):
                    submits.append(measure_submit(args, self.node, finder, t0, r, k))
                    time.sleep(0.3)
        finally:
            if dashboard is not None:
                asked, failed = dashboard.stop()
                span = time.monotonic() - dashboard_started
                print(f"dashboard: {asked} requests answered in {span:.1f} s ({asked / span:.1f}/s), {failed} failed",
                      flush=True)
            if perf is not None:
                os.kill(perf.pid, signal.SIGINT)
                perf.wait(timeout=60)
            if finder is not None:
                finder.close()
            workers.stop()

        what = (f"a {self.templates.block_bytes / 1e6:.2f} MB template of "
                f"{len(self.templates.base['transactions'])} transactions" if self.templates else "the small template")
        print()
        print(f"over {len(tips)} tips with {self.miners} miners connected, {what}:")
        polled = [t for t in tips if not t["by_refresh"]] or tips
        refreshed = sum(t["by_refresh"] for t in tips)
        print("  (a) from the node's template answer (written whole) to the last miner's")
        print("      " + summary("clean (empty-block) notify", [t["tmpl_clean"] for t in tips]))
        print("      " + summary("first miner's clean notify", [t["tmpl_first"] for t in tips]))
        print("      " + summary("fan-out spread, first to last clean notify", [t["spread"] for t in tips]))
        print(f"      from the node's first getbestblockhash answer with the new hash"
              + (f" ({refreshed} tips found by the job update interval's fetch left out)" if refreshed else "")
              + ":")
        print("      " + summary("clean notify", [t["clean"] for t in polled]))
        print("      " + summary("full-template notify", [t["full"] for t in polled]))
        print("      " + summary("template request after the answer", [t["fetch_start"] for t in polled]))
        print("      " + summary("node's own serving of the template", [t["node_serve"] for t in polled]))
        print("      raw, from the tip change: " + summary("clean", [t["raw_clean"] for t in tips]) + "; "
              + summary("full", [t["raw_full"] for t in tips]))
        if submits:
            print(f"  (b) over {len(submits)} blocks, from the solving share leaving the miner to the node's "
                  "receipt of")
            print("      " + summary("the whole submitblock request", [s["whole"] for s in submits]))
            print("      " + summary("its first line", [s["first_line"] for s in submits]))
        print(f"  {tips[-1]['closed']} connections closed by the gateway during the run", flush=True)
        self.result.update({
            "tmpl_clean": med([t["tmpl_clean"] for t in tips]),
            "tmpl_clean_worst": max(t["tmpl_clean"] for t in tips),
            "poll_clean": med([t["clean"] for t in polled]),
            "submit": med([s["whole"] for s in submits]),
            "closed": tips[-1]["closed"],
        })
        return self.result

    def share_rate(self):
        """--share-miners miners flooding shares for --share-rate seconds."""
        args = self.args
        workers = self.connect(args.share_miners)
        try:
            answered, closed = workers.flood(args.share_rate, args.share_window)
        finally:
            workers.stop()
        rate = answered / args.share_rate
        print(f"{args.share_miners} miners sending mining.submit for {args.share_rate:.0f} s: {answered} answers, "
              f"{rate:,.0f} shares answered per second; {closed} connections closed by the gateway", flush=True)
        self.result.update({"share_rate": rate, "closed": closed})
        return self.result


def print_table(results):
    def get(label, key, fmt):
        r = results.get(label)
        if r is None or key not in r or r[key] is None or (isinstance(r[key], float) and math.isnan(r[key])):
            return "-"
        return fmt.format(r[key])

    big1, small6 = "1000 miners, 4 MB", "6000 miners, small"
    print()
    print("| figure | measured |")
    print("|---|---|")
    print(f"| node's template answer -> last of 1,000 miners has the clean job, 4 MB template | "
          f"{get(big1, 'tmpl_clean', '{:.1f} ms')} (worst {get(big1, 'tmpl_clean_worst', '{:.1f} ms')}) |")
    print(f"| the same, 6,000 miners, small template | {get(small6, 'tmpl_clean', '{:.1f} ms')} "
          f"(worst {get(small6, 'tmpl_clean_worst', '{:.1f} ms')}) |")
    print(f"| resident memory per idle miner | {get(big1, 'rss_per_miner', '{:.1f} KiB')} (1,000), "
          f"{get(small6, 'rss_per_miner', '{:.1f} KiB')} (6,000) |")
    print(f"| descriptors per miner | {get(big1, 'fds_per_miner', '{:.2f}')} |")
    print(f"| 1,000 miners connect, subscribe, authorize, first notify ({ARGS.concurrency} in flight) | "
          f"{get(big1, 'connect_s', '{:.2f} s')} |")
    print(f"| shares answered per second, {ARGS.share_miners} submitting miners | "
          f"{get('share rate', 'share_rate', '{:,.0f}')} |")
    print(f"| block-solving share -> node has the whole submitblock | median "
          f"{get(big1, 'submit', '{:.1f} ms')} |")
    print()
    print("| run | answer -> last clean notify | poll answer -> last clean notify | connect | KiB/miner | fds/miner "
          "| submitblock |")
    print("|---|---|---|---|---|---|---|")
    for label, r in results.items():
        if "tmpl_clean" not in r:
            continue
        print(f"| {label} | {r['tmpl_clean']:.1f} ms | {r['poll_clean']:.1f} ms | {r['connect_s']:.2f} s | "
              f"{r['rss_per_miner']:.1f} | {r['fds_per_miner']:.2f} | {r['submit']:.1f} ms |")


ARGS = None


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--gateway", default=gh.ROOT_BINARY, help="the gateway binary")
    p.add_argument("-n", "--miners", type=int, default=1000, help="miner connections, the block finder included")
    p.add_argument("--workers", type=int, default=8, help="processes the miners run in")
    p.add_argument("--blocks", type=int, default=5, help="new tips to measure")
    p.add_argument("--submits", type=int, default=2, help="block-solving shares per tip (0: none)")
    p.add_argument("--pause", type=float, default=3.5,
                   help="seconds before each tip (over 2.5: a block event that soon after a change is ignored)")
    p.add_argument("--template-txs", type=int, default=4000, help="template transactions (0: the node's default)")
    p.add_argument("--template-bytes", type=int, default=4_000_000, help="their total serialized size")
    p.add_argument("--bits", default="2100ffff", help="network bits of the template (default: any share solves)")
    p.add_argument("--work-update-seconds", type=int, default=5, help="bitcoind.work_update_seconds")
    p.add_argument("--concurrency", type=int, default=256, help="connections opened at a time (over all processes)")
    p.add_argument("--share-rate", type=float, default=0.0, metavar="SECONDS",
                   help="also run --share-miners miners flooding shares for this long")
    p.add_argument("--share-miners", type=int, default=100, help="miners of the share-rate run")
    p.add_argument("--share-window", type=int, default=512, help="unanswered shares per flooding miner")
    p.add_argument("--table", action="store_true",
                   help="the whole table: 1,000 and 6,000 miners with both templates, and the share rate")
    p.add_argument("--timeout", type=float, default=30.0, help="bound of every wait, seconds")
    p.add_argument("--debug-log", action="store_true", help="run the gateway with KOVAN_LOG=debug")
    p.add_argument("--perf", metavar="FILE", help="perf record -g the gateway into FILE during the rounds")
    p.add_argument("--workdir", help="directory for the configurations and logs (default: a temporary one)")
    p.add_argument("--smaps", metavar="FILE", help="save the gateway's /proc/<pid>/smaps with the miners connected")
    p.add_argument("--dashboard-rps", type=float, default=0.0,
                   help="turn the dashboard on and ask it for /stats.json this many times a second during the rounds")
    args = p.parse_args()
    ARGS = args

    # The fake node's threads share this interpreter: a short switch interval
    # keeps one that receives a block from waiting out another's time slice.
    sys.setswitchinterval(0.0005)
    nofile = raise_open_files_limit()
    most = max([args.miners] + ([6000] if args.table else []))
    if nofile < most + 64:
        raise SystemExit(f"the open-files limit {nofile} is too low for {most} miners")

    results = {}
    if args.table:
        plan = [(1000, args.template_txs, "1000 miners, 4 MB"), (1000, 0, "1000 miners, small"),
                (6000, args.template_txs, "6000 miners, 4 MB"), (6000, 0, "6000 miners, small")]
        for miners, txs, label in plan:
            print(f"\n== {label} ==", flush=True)
            with Run(args, miners, txs, label) as run:
                results[label] = run.tips()
        args.share_rate = args.share_rate or 5.0
    else:
        label = f"{args.miners} miners, " + ("4 MB" if args.template_txs else "small")
        with Run(args, args.miners, args.template_txs, label) as run:
            results[label] = run.tips()
    if args.share_rate > 0:
        print("\n== share rate ==", flush=True)
        with Run(args, args.share_miners, 0, "share rate", hard_bits=True) as run:
            results["share rate"] = run.share_rate()
    if args.table:
        print_table(results)


if __name__ == "__main__":
    main()

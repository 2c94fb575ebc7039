#!/usr/bin/python3
"""Load driver for the gateway (a tool, not a test).

Starts a fake node (tests/functional/framework/fake_node.py) and the built gateway,
non-pooled, both on loopback; opens N miner connections (default 1,000),
subscribes and authorizes every one, and measures with all of them connected:

  * resident memory (VmRSS of /proc/<pid>/status) before the miners connect
    and with all of them connected;
  * for each new tip (--blocks of them), how long the miners wait for their
    mining.notify of the new tip's work. The node is polled by the gateway's
    fallback poller (getbestblockhash once a second), so the main figure
    starts at the fake node's answer to the first getbestblockhash call that
    returned the new hash (the first moment the gateway can learn of it) and
    ends at the last miner's notify: of the clean empty-block job the tip
    opens with, and of the full-template job that follows it. The raw
    figure from the tip change itself (which adds the 0-1 s poll phase) is
    shown as well, with the node's own share of the template fetch;
  * with --dashboard-rps, the same with the dashboard asked for
    "/stats.json" that many times a second throughout the rounds (from a
    process of its own), to see what dashboard traffic costs the miners;
  * for --submits block-solving mining.submit per tip, the time from the
    share leaving the miner to the fake node's receipt of the whole
    submitblock request (and of its first line), over every block.

By default the node serves a ~4 MB template of 4,000 transactions
(qen_templates.py, pre-encoded once so that the node's JSON encoding is not
measured) with network bits so easy that any share solves a block. The
fake node answers submitblock with "inconclusive", so a found block does not
set off the gateway's new-block wait and every tip is moved by the driver.

    /usr/bin/python3 tools/load_driver.py --gateway build/gateway/kovan-gateway -n 1000
    ... --template-txs 0          # the fake node's empty default template
    ... --debug-log               # the gateway at KOVAN_LOG=debug (log kept with --workdir)
    ... --perf perf.data          # perf record -g of the gateway during the rounds
    ... --dashboard-rps 20        # the dashboard on, asked for "/stats.json" 20 times a second

The miners run in --workers processes (asyncio in each) so that reading
1,000 notifies does not queue behind one Python interpreter; timestamps are
CLOCK_MONOTONIC, shared by every process on the machine. Every wait is
bounded; the run ends by itself and stops everything it started by its pid.
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import pathlib
import resource
import secrets
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "functional" / "framework"))

import block_check as bc  # noqa: E402
import gateway_harness as gh  # noqa: E402
import qen_templates as qt  # noqa: E402
from fake_node import FakeNode, RawJson  # noqa: E402
from stratum_miner import StratumMiner  # noqa: E402

USER, PASSWORD = "load", "load-secret"
KEPT_TEMPLATES = 8  # served templates the node keeps for its block checks
KEPT_NOTIFIES = 64  # per miner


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


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def ms(seconds):
    return seconds * 1000.0


# -- miners (worker processes) ----------------------------------------------


class Miner(asyncio.Protocol):
    """One miner connection: subscribes and authorizes, then records every
    mining.notify as (monotonic arrival, job id, clean, previous-block
    field)."""

    def __init__(self, index, ready):
        self.index = index
        self.ready = ready  # set once subscribed, authorized and notified
        self.buf = b""
        self.transport = None
        self.notifies = []
        self.subscribed = self.authorized = False
        self.closed = False

    def connection_made(self, transport):
        self.transport = transport
        self.send({"id": 1, "method": "mining.subscribe", "params": ["kovan-load/1.0"]})
        self.send({"id": 2, "method": "mining.authorize", "params": [f"{gh.PAYOUT_ADDRESS}.m{self.index}", "x"]})

    def send(self, obj):
        self.transport.write(json.dumps(obj, separators=(",", ":")).encode() + b"\n")

    def data_received(self, data):
        now = time.monotonic()  # before any parsing: the arrival time
        self.buf += data
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("method") == "mining.notify":
                params = msg["params"]
                self.notifies.append((now, params[0], params[8], params[1]))
                del self.notifies[:-KEPT_NOTIFIES]
            elif msg.get("id") == 1:
                self.subscribed = msg.get("error") is None
            elif msg.get("id") == 2:
                self.authorized = msg.get("result") is True
            if self.subscribed and self.authorized and self.notifies and not self.ready.done():
                self.ready.set_result(True)

    def connection_lost(self, exc):
        self.closed = True
        if not self.ready.done():
            self.ready.set_exception(ConnectionError(f"miner {self.index} closed: {exc}"))

    def new_tip_work(self, since):
        """(arrival of the first clean notify at or after `since`, arrival of
        the first full-template notify on the same previous block after it);
        either may be None."""
        return new_tip_work(self.notifies, since)


def new_tip_work(notifies, since):
    clean = next((n for n in notifies if n[0] >= since and n[2]), None)
    if clean is None:
        return None, None
    full = next((n for n in notifies if n[0] >= clean[0] and n[3] == clean[3] and not n[1].startswith("N")), None)
    return clean[0], full[0] if full else None


async def worker_async(conn, port, indices, concurrency, timeout):
    loop = asyncio.get_running_loop()
    miners = []
    sem = asyncio.Semaphore(concurrency)

    async def one(i):
        async with sem:
            ready = loop.create_future()
            _, m = await asyncio.wait_for(loop.create_connection(lambda: Miner(i, ready), "127.0.0.1", port),
                                          timeout)
            miners.append(m)
            await asyncio.wait_for(ready, timeout)

    t = time.monotonic()
    try:
        await asyncio.gather(*(one(i) for i in indices))
    except Exception as e:  # reported to the driver, which stops the run
        conn.send(("error", f"{type(e).__name__}: {e}"))
        return
    conn.send(("ready", len(miners), time.monotonic() - t))

    while True:
        cmd = await loop.run_in_executor(None, conn.recv)
        if cmd[0] == "watch":
            _, since, wait = cmd
            deadline = time.monotonic() + wait
            while time.monotonic() < deadline:
                if all(m.new_tip_work(since)[1] is not None for m in miners):
                    break
                await asyncio.sleep(0.01)
            conn.send(("watch", [m.new_tip_work(since) for m in miners], sum(m.closed for m in miners)))
        elif cmd[0] == "stop":
            for m in miners:
                m.transport.close()
            conn.send(("stopped",))
            return


def worker_main(conn, port, indices, concurrency, timeout):
    raise_open_files_limit()
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the driver stops the workers
    asyncio.run(worker_async(conn, port, indices, concurrency, timeout))


class Workers:
    """The miner processes and their command pipes."""

    def __init__(self, port, count, processes, concurrency, timeout):
        ctx = multiprocessing.get_context("spawn")
        self.timeout = timeout
        self.procs, self.pipes = [], []
        for w in range(processes):
            indices = list(range(1 + w, count + 1, processes))  # miner 0 is the block finder
            if not indices:
                continue
            ours, theirs = ctx.Pipe()
            p = ctx.Process(target=worker_main, args=(theirs, port, indices, concurrency, timeout), daemon=True)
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
        replies = self._gather(self.timeout * 4)
        bad = [r[1] for r in replies if r[0] != "ready"]
        if bad:
            raise SystemExit(f"miners could not connect: {bad[0]}")
        return sum(r[1] for r in replies), max(r[2] for r in replies)

    def watch(self, since, wait):
        for pipe in self.pipes:
            pipe.send(("watch", since, wait))
        replies = self._gather(wait + self.timeout)
        return [w for r in replies for w in r[1]], sum(r[2] for r in replies)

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
        text = json.dumps(head, separators=(",", ":"))[:-1] + ',"transactions":' + self.tx_json + "}"
        with self.lock:
            if len(self.cache) > 4:
                self.cache.clear()
            self.cache[prev] = (t, text)
        return len(text)

    def __call__(self, params, call):
        with self.node.lock:
            prev, height = self.node.best_hash, self.node.height + 1
        with self.lock:
            entry = self.cache.get(prev)
        if entry is None:
            self.prepare(prev, height)
            with self.lock:
                entry = self.cache[prev]
        template, text = entry
        with self.node.lock:
            served = self.node.served_templates
            if not served or served[-1] is not template:
                served.append(template)
                del served[:-KEPT_TEMPLATES]
        return RawJson(text)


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


# -- the run -------------------------------------------------------------------


def submitblock_receipts(node, since):
    """(connected_at, headers_at, received_at), each the earliest over the
    submitblock requests whose first line arrived at or after `since`, or
    None."""
    calls = [c for c in node.calls_of("submitblock") if c.headers_at >= since]
    if not calls:
        return None
    connected = [c.connected_at for c in calls if c.connected_at is not None]
    return (min(connected) if connected else float("nan"), min(c.headers_at for c in calls),
            min(c.received_at for c in calls))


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
    first_clean = min(w[0] for w in works)
    last_clean = max(w[0] for w in works)
    last_full = max(w[1] for w in works)
    row = {
        "poll": ms(t_ans - t0),
        "clean": ms(last_clean - t_ans),
        "full": ms(last_full - t_ans),
        "raw_clean": ms(last_clean - t0),
        "raw_full": ms(last_full - t0),
        "first_clean": ms(first_clean - t_ans),
        "spread": ms(last_clean - first_clean),
        "fetch_start": ms(fetch.headers_at - t_ans) if fetch else float("nan"),
        "node_serve": ms(fetch.answered_at - fetch.received_at) if fetch and fetch.answered_at else float("nan"),
        "closed": closed,
        "by_refresh": by_refresh,
    }
    how = ("the job update interval's template fetch (no poll answer first), asked" if by_refresh
           else "poll answer")
    print(f"tip {r}: {how} {row['poll']:.0f} ms after the tip moved; from that moment the last miner's "
          f"clean notify {row['clean']:.1f} ms (first {row['first_clean']:.1f} ms, spread {row['spread']:.1f} ms), "
          f"full-template notify {row['full']:.1f} ms; from the tip change {row['raw_clean']:.1f} / "
          f"{row['raw_full']:.1f} ms; getblocktemplate asked {row['fetch_start']:.1f} ms after the answer, "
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
    connected, first_line, whole = receipt
    row = {"whole": ms(whole - sent), "first_line": ms(first_line - sent), "connected": ms(connected - sent)}
    # The node checks every copy it receives (Python, some 100 ms for 4 MB);
    # the next block waits for those checks so that it does not share the
    # node's interpreter with them.
    gh.wait_until(lambda: len(node.calls_of("submitblock")) >= 2 and all(
        c.answered_at is not None for c in node.calls_of("submitblock")), timeout=args.timeout)
    verdicts = node.block_verdicts
    ok = verdicts[-1].ok if verdicts else None
    print(f"tip {r} block {k}: submitblock received whole {row['whole']:.1f} ms after the share left "
          f"(connection accepted {row['connected']:.1f} ms, first line {row['first_line']:.1f} ms); share answer {reply.get('result')!r} "
          f"{reply.get('error')!r}; node's check of the block: {'ok' if ok else verdicts[-1].errors[:2]}",
          flush=True)
    return row


def summary(label, values):
    return f"{label}: median {statistics.median(values):.1f} ms, worst {max(values):.1f} ms"


def run(args, gw, node, templates, stratum_port, dashboard_port=None):
    rss_idle = vm_rss_kib(gw.pid)
    per_process = max(1, args.concurrency // max(args.workers, 1))
    workers = Workers(stratum_port, args.miners - 1, args.workers, per_process, args.timeout)
    finder = None
    perf = None
    dashboard = None
    try:
        t = time.monotonic()
        connected, _ = workers.wait_ready()
        # The fake node's own default template has the bits 207fffff.
        finder = BlockFinder(stratum_port, args.bits if templates is not None else "207fffff", args.timeout)
        connected += 1
        connect_s = time.monotonic() - t
        time.sleep(1.0)  # let the first job settle everywhere
        rss_loaded = vm_rss_kib(gw.pid)
        print(f"{connected} miners subscribed, authorized and notified in {connect_s:.2f} s")
        print(f"gateway VmRSS: {rss_idle} KiB before the miners, {rss_loaded} KiB with {connected} miners "
              f"({(rss_loaded - rss_idle) / max(connected, 1):.1f} KiB per miner)", flush=True)

        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-g", "-F", "2000", "-p", str(gw.pid), "-o", args.perf],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        if dashboard_port is not None:
            dashboard = DashboardLoad(dashboard_port, args.dashboard_rps)
            dashboard_started = time.monotonic()
        tips, submits = [], []
        for r in range(1, args.blocks + 1):
            time.sleep(args.pause)
            t0, row = measure_tip(args, node, templates, workers, r)
            tips.append(row)
            for k in range(1, args.submits + 1):
                submits.append(measure_submit(args, node, finder, t0, r, k))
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

    print()
    print(f"over {len(tips)} tips with {connected} miners connected"
          + (f", a {templates.block_bytes / 1e6:.2f} MB template of {len(templates.base['transactions'])} "
             f"transactions" if templates else ", the default template") + ":")
    polled = [t for t in tips if not t["by_refresh"]] or tips
    refreshed = sum(t["by_refresh"] for t in tips)
    print(f"  (a) from the node's first getbestblockhash answer with the new hash to the last miner's"
          + (f" ({refreshed} tips found by the job update interval's fetch left out)" if refreshed else ""))
    print("      " + summary("clean (empty-block) notify", [t["clean"] for t in polled]))
    print("      " + summary("full-template notify", [t["full"] for t in polled]))
    print("      " + summary("first miner's clean notify", [t["first_clean"] for t in polled]))
    print("      " + summary("fan-out spread, first to last clean notify", [t["spread"] for t in polled]))
    print("      " + summary("template request after the answer", [t["fetch_start"] for t in polled]))
    print("      " + summary("node's own serving of the template", [t["node_serve"] for t in polled]))
    print("      raw, from the tip change: " + summary("clean", [t["raw_clean"] for t in tips]) + "; "
          + summary("full", [t["raw_full"] for t in tips]))
    if submits:
        print(f"  (b) over {len(submits)} blocks, from the solving share leaving the miner to the node's receipt of")
        print("      " + summary("the whole submitblock request", [s["whole"] for s in submits]))
        print("      " + summary("its first line", [s["first_line"] for s in submits]))
        print("      " + summary("the accept of its connection (the gateway's own part)",
                                 [s["connected"] for s in submits]))
    print(f"  {tips[-1]['closed']} connections closed by the gateway during the run")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--gateway", default=gh.ROOT_BINARY, help="the gateway binary")
    p.add_argument("-n", "--miners", type=int, default=1000, help="miner connections, the block finder included")
    p.add_argument("--workers", type=int, default=4, help="processes the miners run in")
    p.add_argument("--blocks", type=int, default=5, help="new tips to measure")
    p.add_argument("--submits", type=int, default=2, help="block-solving shares per tip (0: none)")
    p.add_argument("--pause", type=float, default=3.5,
                   help="seconds before each tip (over 2.5: a block event that soon after a change is ignored)")
    p.add_argument("--template-txs", type=int, default=4000, help="template transactions (0: the node's default)")
    p.add_argument("--template-bytes", type=int, default=4_000_000, help="their total serialized size")
    p.add_argument("--bits", default="2100ffff", help="network bits of the template (default: any share solves)")
    p.add_argument("--work-update-seconds", type=int, default=5, help="bitcoind.work_update_seconds")
    p.add_argument("--concurrency", type=int, default=200, help="connections opened at a time (over all processes)")
    p.add_argument("--timeout", type=float, default=30.0, help="bound of every wait, seconds")
    p.add_argument("--debug-log", action="store_true", help="run the gateway with KOVAN_LOG=debug")
    p.add_argument("--perf", metavar="FILE", help="perf record -g the gateway into FILE during the rounds")
    p.add_argument("--workdir", help="directory for the configuration and log (default: a temporary one)")
    p.add_argument("--dashboard-rps", type=float, default=0.0,
                   help="turn the dashboard on and ask it for /stats.json this many times a second during the rounds")
    args = p.parse_args()

    # The fake node's threads share this interpreter: a short switch interval
    # keeps one that receives a block from waiting out another's time slice.
    sys.setswitchinterval(0.0005)
    nofile = raise_open_files_limit()
    if nofile < args.miners + 64:
        raise SystemExit(f"the open-files limit {nofile} is too low for {args.miners} miners")
    if args.perf:
        args.perf = os.path.abspath(args.perf)

    with tempfile.TemporaryDirectory(prefix="kovan-load-") as tmp:
        workdir = pathlib.Path(args.workdir or tmp)
        workdir.mkdir(parents=True, exist_ok=True)
        node = FakeNode(user=USER, password=PASSWORD)
        node.record_results.add("getbestblockhash")
        node.submit_result = "inconclusive"
        templates = None
        if args.template_txs > 0:
            t = time.monotonic()
            templates = TemplateServer(node, sized_txs(args.template_txs, args.template_bytes), args.bits)
            size = templates.prepare(node.best_hash, node.height + 1)
            node.set_handler("getblocktemplate", templates)
            print(f"template: {len(templates.base['transactions'])} transactions, {templates.block_bytes} bytes, "
                  f"{size} bytes of JSON (built in {time.monotonic() - t:.1f} s)", flush=True)
        node.start()
        stratum_port = gh.free_port()
        dashboard_port = gh.free_port() if args.dashboard_rps > 0 else None
        config = gh.nonpooled_config(node, stratum_port, stratum={"max_clients": args.miners + 16},
                                     bitcoind={"work_update_seconds": args.work_update_seconds},
                                     logger={"log_level_console": 2},
                                     api={"listen_port": dashboard_port or 0})
        env = {"KOVAN_LOG": "debug"} if args.debug_log else None
        gw = gh.GatewayProcess(os.path.abspath(args.gateway), workdir, config, env=env)
        try:
            gw.start()
            gw.wait_listening(timeout=args.timeout)
            run(args, gw, node, templates, stratum_port, dashboard_port)
        finally:
            gw.stop()
            node.stop()


if __name__ == "__main__":
    main()

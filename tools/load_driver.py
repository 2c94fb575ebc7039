#!/usr/bin/python3
"""Load driver for the Stratum server (a tool, not a test).

Starts a fake node (tests/functional/fake_node.py) and the built gateway,
non-pooled, both on loopback; opens N miner connections (default 1,000) with
asyncio, subscribes and authorizes every one; then moves the fake node's tip
a few times and measures, for each new block, how long every miner waits for
its mining.notify of the new job (median and worst), and the gateway's
resident memory (VmRSS of /proc/<pid>/status) before the miners connect and
with all of them connected. Prints the figures and stops everything it
started (the gateway by its pid).

    /usr/bin/python3 tools/load_driver.py --gateway build/gateway/kovan-gateway -n 1000

Two latencies are shown per block: from the moment the tip moved (this
includes the node poll that notices it, up to a second with the fallback
poller) and from the first miner's notify (the gateway's fan-out to every
connection). Every wait is bounded; the run ends by itself.
"""
import argparse
import asyncio
import json
import os
import pathlib
import resource
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "functional"))

import gateway_harness as gh  # noqa: E402
from fake_node import FakeNode  # noqa: E402

USER, PASSWORD = "load", "load-secret"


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


class Miner(asyncio.Protocol):
    """One miner connection: subscribes and authorizes, then records the
    arrival time of every mining.notify."""

    def __init__(self, index, ready):
        self.index = index
        self.ready = ready  # future set once subscribed, authorized and notified
        self.buf = b""
        self.transport = None
        self.notifies = []  # (monotonic time, job id, clean)
        self.subscribed = self.authorized = False
        self.closed = False

    def connection_made(self, transport):
        self.transport = transport
        self.send({"id": 1, "method": "mining.subscribe", "params": ["kovan-load/1.0"]})
        self.send({"id": 2, "method": "mining.authorize", "params": [f"{gh.PAYOUT_ADDRESS}.m{self.index}", "x"]})

    def send(self, obj):
        self.transport.write(json.dumps(obj, separators=(",", ":")).encode() + b"\n")

    def data_received(self, data):
        now = time.monotonic()
        self.buf += data
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("method") == "mining.notify":
                params = msg["params"]
                self.notifies.append((now, params[0], params[8]))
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

    def first_notify_after(self, t):
        for at, job_id, clean in self.notifies:
            if at >= t:
                return at, job_id, clean
        return None


async def connect_all(port, n, concurrency, timeout):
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

    await asyncio.gather(*(one(i) for i in range(n)))
    return miners


async def wait_all_notified(miners, since, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(m.first_notify_after(since) is not None for m in miners):
            return True
        await asyncio.sleep(0.005)
    return False


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


async def drive(args, gw, node, stratum_port):
    rss_idle = vm_rss_kib(gw.pid)
    t = time.monotonic()
    miners = await connect_all(stratum_port, args.miners, args.concurrency, args.timeout)
    connect_s = time.monotonic() - t
    await asyncio.sleep(1.0)  # let the first job settle everywhere
    rss_loaded = vm_rss_kib(gw.pid)
    print(f"{len(miners)} miners subscribed, authorized and notified in {connect_s:.2f} s")
    print(f"gateway VmRSS: {rss_idle} KiB before the miners, {rss_loaded} KiB with {len(miners)} miners "
          f"({(rss_loaded - rss_idle) / max(len(miners), 1):.1f} KiB per miner)")

    results = []
    for r in range(args.blocks):
        await asyncio.sleep(args.pause)
        t0 = time.monotonic()
        node.new_block()
        if not await wait_all_notified(miners, t0, args.timeout):
            missing = sum(1 for m in miners if m.first_notify_after(t0) is None)
            raise SystemExit(f"block {r + 1}: {missing} miners got no notify within {args.timeout} s")
        arrivals = [m.first_notify_after(t0) for m in miners]
        from_tip = [(a[0] - t0) * 1000 for a in arrivals]
        first = min(a[0] for a in arrivals)
        fan_out = [(a[0] - first) * 1000 for a in arrivals]
        clean = sum(1 for a in arrivals if a[2])
        results.append((from_tip, fan_out))
        print(f"block {r + 1}: from the tip change median {statistics.median(from_tip):.1f} ms, "
              f"p99 {pct(from_tip, 99):.1f} ms, worst {max(from_tip):.1f} ms; fan-out after the first miner "
              f"median {statistics.median(fan_out):.1f} ms, worst {max(fan_out):.1f} ms "
              f"({clean} of {len(arrivals)} first notifies clean)")
    closed = sum(1 for m in miners if m.closed)
    for m in miners:
        m.transport.close()
    all_fan = [v for _, f in results for v in f]
    all_tip = [v for t, _ in results for v in t]
    print(f"over {len(results)} blocks: from the tip change median {statistics.median(all_tip):.1f} ms, "
          f"worst {max(all_tip):.1f} ms; fan-out median {statistics.median(all_fan):.1f} ms, "
          f"worst {max(all_fan):.1f} ms; {closed} connections closed by the gateway during the run")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--gateway", default=gh.ROOT_BINARY, help="the gateway binary")
    p.add_argument("-n", "--miners", type=int, default=1000)
    p.add_argument("--blocks", type=int, default=3, help="new tips to measure")
    p.add_argument("--pause", type=float, default=2.0, help="seconds between tips")
    p.add_argument("--concurrency", type=int, default=200, help="connections opened at a time")
    p.add_argument("--timeout", type=float, default=30.0, help="bound of every wait, seconds")
    p.add_argument("--workdir", help="directory for the configuration and log (default: a temporary one)")
    args = p.parse_args()

    nofile = raise_open_files_limit()
    if nofile < args.miners + 64:
        raise SystemExit(f"the open-files limit {nofile} is too low for {args.miners} miners")

    with tempfile.TemporaryDirectory(prefix="kovan-load-") as tmp:
        workdir = pathlib.Path(args.workdir or tmp)
        workdir.mkdir(parents=True, exist_ok=True)
        node = FakeNode(user=USER, password=PASSWORD).start()
        stratum_port = gh.free_port()
        config = gh.nonpooled_config(node, stratum_port, stratum={"max_clients": args.miners + 16},
                                     logger={"log_level_console": 2})
        gw = gh.GatewayProcess(os.path.abspath(args.gateway), workdir, config)
        try:
            gw.start()
            gw.wait_listening(timeout=args.timeout)
            asyncio.run(drive(args, gw, node, stratum_port))
        finally:
            gw.stop()
            node.stop()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Load driver for the gateway's dashboard API (a tool, not a test).

Starts a fake node (tests/functional/framework/fake_node.py) and the built gateway,
non-pooled, both on loopback, with the dashboard on a free port, and
measures:

  * notify: how soon a block notification through "/NOTIFY" reaches the
    node as a getblocktemplate request. Each round moves the node's tip,
    then posts "/NOTIFY" on an open keep-alive connection, as a node's
    block-notify hook does; the figure runs from just before the request
    leaves to the fake node's receipt of the template request's headers
    (and, to show the node's own Python part, to the accept of its
    connection). The fallback poller is off, so only "/NOTIFY" can wake the
    template loop, and rounds are 2.6 s apart: the loop ignores a block
    event within 2.5 s of a block change;
  * throughput: requests per second of a route without a handler (404)
    from --clients keep-alive connections, each in a process of its own, for
    --seconds.

    /usr/bin/python3 tools/api_load_driver.py --gateway build/gateway/kovan-gateway
    ... --rounds 50 --clients 8 --seconds 5
    ... --only notify | --only throughput

Every wait is bounded; the run ends by itself and stops everything it
started by its pid.
"""
import argparse
import multiprocessing
import os
import pathlib
import signal
import socket
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "functional" / "framework"))

import gateway_harness as gh  # noqa: E402
from fake_node import FakeNode  # noqa: E402

USER, PASSWORD = "load", "load-secret"
QUIET_PERIOD = 2.6  # seconds after a block change before a notification counts


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def summary(label, values_ms):
    return (f"{label}: median {statistics.median(values_ms):.3f} ms, p90 {pct(values_ms, 90):.3f} ms, "
            f"worst {max(values_ms):.3f} ms over {len(values_ms)}")


class KeepAlive:
    """One keep-alive connection that sends a request and reads its reply
    (Content-Length bodies only)."""

    def __init__(self, port, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def exchange(self, data):
        self.sock.sendall(data)
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the dashboard closed the connection")
            self.buf += chunk
        head, rest = self.buf.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the dashboard closed the connection")
            rest += chunk
        self.buf = rest[length:]
        return int(head.split(b" ", 2)[1])

    def close(self):
        self.sock.close()


def measure_notify(args, node, port):
    conn = KeepAlive(port, args.timeout)
    notify = b"POST /NOTIFY HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
    to_headers, to_accept = [], []
    try:
        for r in range(1, args.rounds + 1):
            time.sleep(QUIET_PERIOD)
            node.new_block()
            fetched = len(node.calls_of("getblocktemplate"))
            t0 = time.monotonic()
            status = conn.exchange(notify)
            if status != 200:
                raise SystemExit(f"round {r}: /NOTIFY answered {status}")
            # A condition wait, not a poll: the node's threads share this
            # interpreter, and a polling loop would hold them up.
            try:
                call = node.wait_for_call("getblocktemplate", count=fetched + 1, timeout=args.timeout)[fetched]
            except TimeoutError:
                raise SystemExit(f"round {r}: no getblocktemplate within {args.timeout} s of /NOTIFY")
            to_headers.append((call.headers_at - t0) * 1000)
            if call.connected_at is not None:
                to_accept.append((call.connected_at - t0) * 1000)
            print(f"round {r}: getblocktemplate headers {to_headers[-1]:.3f} ms after /NOTIFY left"
                  + (f" (its connection accepted at {to_accept[-1]:.3f} ms)" if to_accept else ""), flush=True)
    finally:
        conn.close()
    print(summary("/NOTIFY sent -> getblocktemplate headers at the node", to_headers))
    if to_accept:
        print(summary("/NOTIFY sent -> the node's accept of the template connection", to_accept))


def throughput_client(port, seconds, timeout, start_at, out):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    request = b"GET /no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    conn = KeepAlive(port, timeout)
    while time.monotonic() < start_at:
        time.sleep(0.001)
    done, bad = 0, 0
    end = start_at + seconds
    while time.monotonic() < end:
        if conn.exchange(request) != 404:
            bad += 1
        done += 1
    conn.close()
    out.put((done, bad))


def measure_throughput(args, port):
    ctx = multiprocessing.get_context("spawn")
    out = ctx.Queue()
    start_at = time.monotonic() + 1.0
    procs = [ctx.Process(target=throughput_client, args=(port, args.seconds, args.timeout, start_at, out), daemon=True)
             for _ in range(args.clients)]
    for p in procs:
        p.start()
    results = []
    try:
        for _ in procs:
            results.append(out.get(timeout=args.seconds + args.timeout))
    finally:
        for p in procs:
            p.join(timeout=10)
            if p.is_alive():
                os.kill(p.pid, signal.SIGKILL)
                p.join(timeout=5)
    total = sum(r[0] for r in results)
    bad = sum(r[1] for r in results)
    print(f"404 route, {args.clients} keep-alive clients, {args.seconds:.0f} s: {total / args.seconds:,.0f} requests/s "
          f"({total} requests, {bad} with another status)")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--gateway", default=gh.ROOT_BINARY, help="the gateway binary")
    p.add_argument("--rounds", type=int, default=20, help="/NOTIFY rounds")
    p.add_argument("--clients", type=int, default=8, help="keep-alive clients of the throughput run")
    p.add_argument("--seconds", type=float, default=5.0, help="length of the throughput run")
    p.add_argument("--only", choices=("notify", "throughput"), help="run one measurement")
    p.add_argument("--timeout", type=float, default=10.0, help="bound of every wait, seconds")
    args = p.parse_args()
    sys.setswitchinterval(0.0005)  # the fake node's threads share this interpreter

    with tempfile.TemporaryDirectory(prefix="kovan-api-load-") as tmp:
        node = FakeNode(user=USER, password=PASSWORD).start()
        port = gh.free_port()
        config = gh.nonpooled_config(node, gh.free_port(), api={"listen_port": port},
                                     bitcoind={"notify_fallback": False, "work_update_seconds": 50},
                                     logger={"log_level_console": 2})
        gw = gh.GatewayProcess(os.path.abspath(args.gateway), pathlib.Path(tmp), config)
        try:
            gw.start()
            gw.wait_for("Stratum V1 Server Init complete", timeout=args.timeout)
            if args.only in (None, "notify"):
                measure_notify(args, node, port)
            if args.only in (None, "throughput"):
                measure_throughput(args, port)
        finally:
            gw.stop()
            node.stop()


if __name__ == "__main__":
    main()

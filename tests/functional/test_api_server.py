"""The dashboard's HTTP server on the wire: "100 Continue" only when a body
is wanted, the caps on the request line, the header block and the body
(4xx and the connection closed), half-sent requests and a thousand idle
connections that hold up neither the dashboard nor the miners, and sockets
that a started program would not inherit."""
import os
import resource
import socket

import pytest

import gateway_harness as gh
from dashboard_client import RawConnection, dashboard_gateway, request_text
from stratum_miner import StratumMiner

MARK_JSON = [("X-Tovik-Wallet", "1"), ("Content-Type", "application/json")]
O_CLOEXEC = 0o2000000


@pytest.fixture
def dash(gateway, tmp_path):
    with dashboard_gateway(gateway, tmp_path) as d:
        yield d


def test_continue_goes_out_only_when_the_body_is_read(dash):
    # The wallet routes read their body: the interim reply comes first.
    with dash.connect() as c:
        c.send(request_text("POST", "/api/wallet/none", MARK_JSON + [("Expect", "100-continue"),
                                                                     ("Content-Length", "2")]))
        assert c.interim() == "HTTP/1.1 100 Continue"
        c.send(b"{}")
        reply = c.reply()
        assert (reply.status, reply.closed) == (404, False)
        c.send(request_text("GET", "/NOTIFY"))
        assert c.reply().status == 200

    # "/NOTIFY" never reads its body, and a refused wallet call does not
    # either: the final reply comes at once and the connection ends.
    for target, headers, status in [("/NOTIFY", [], 200), ("/api/wallet/none", [], 403)]:
        with dash.connect() as c:
            c.send(request_text("POST", target, headers + [("Expect", "100-continue"), ("Content-Length", "5")]))
            reply = c.reply()
            assert (reply.status, reply.interim, reply.closed) == (status, [], True), target


OVER_CAPS = [
    (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414),
    (b"GET /" + b"a" * 70000, 414),
    (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Pad: " + b"p" * 40000 + b"\r\n\r\n", 431),
    (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(5000)) + b"\r\n", 431),
    (b"POST /NOTIFY HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n", 413),
    (b"POST /NOTIFY HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\nExpect: 100-continue\r\n\r\n", 413),
    (b"POST /NOTIFY HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\n\r\n" + b"z" * 2097152, 413),
    (b"POST /NOTIFY HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     + b"".join(b"10000\r\n" + b"c" * 0x10000 + b"\r\n" for _ in range(17)) + b"0\r\n\r\n", 413),
    (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n", 400),
]


@pytest.mark.parametrize("data,status", OVER_CAPS, ids=[f"{i}-{s}" for i, (_, s) in enumerate(OVER_CAPS)])
def test_over_the_caps_is_refused_and_closed(dash, data, status):
    with dash.connect() as c:
        try:
            c.send(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the refusal may come before the whole request is out
        reply = c.reply()
        assert reply.status == status
        assert reply.interim == []
        assert reply.closed
    # The next connection is served as usual.
    assert dash.call("GET", "/NOTIFY").status == 200


def test_a_body_of_exactly_the_cap_is_read(dash):
    body = b"{" + b" " * (1048576 - 2) + b"}"
    reply = dash.call("POST", "/api/wallet/none", MARK_JSON, body=body)
    assert (reply.status, reply.body) == (404, "not found")


def raise_open_files(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, wanted), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def test_half_sent_requests_and_idle_crowds_hold_nobody_up(gateway, tmp_path):
    if raise_open_files(1400) < 1200:
        pytest.skip("the open-files limit is too low for a thousand sockets")
    with dashboard_gateway(gateway, tmp_path) as dash:
        dash.gw.wait_listening()
        stratum_port = dash.gw.config["stratum"]["listen_port"]
        opened = []
        try:
            half_head = dash.connect()
            opened.append(half_head)
            half_head.send(b"POST /NOTIFY HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-")
            half_body = dash.connect()
            opened.append(half_body)
            half_body.send(b"POST /api/wallet/x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tovik-Wallet: 1\r\n"
                           b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":")
            for _ in range(1000):
                s = socket.create_connection(("127.0.0.1", dash.port), timeout=5)
                opened.append(s)

            reply = dash.call("GET", "/NOTIFY")
            assert (reply.status, reply.body) == (200, "OK")
            with StratumMiner(port=stratum_port, timeout=10) as miner:
                assert miner.subscribe()["error"] is None
                assert miner.wait_jobs(1, timeout=10)
            assert dash.gw.running()
        finally:
            for s in opened:
                s.close()
        # And once they are gone, still.
        assert dash.call("GET", "/NOTIFY").status == 200


def tcp_socket_fds(pid):
    """The descriptors of the process that are TCP sockets (listening or
    connected, IPv4 or IPv6)."""
    inodes = set()
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            next(f)
            inodes.update(line.split()[9] for line in f)
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            out.append(fd)
    return out


def test_every_tcp_socket_is_close_on_exec(dash):
    dash.gw.wait_listening()
    stratum_port = dash.gw.config["stratum"]["listen_port"]
    with dash.connect() as c, StratumMiner(port=stratum_port, timeout=10) as miner:
        c.send(request_text("GET", "/NOTIFY"))
        assert c.reply().status == 200  # an accepted dashboard connection stays open
        assert miner.subscribe()["error"] is None
        fds = tcp_socket_fds(dash.gw.pid)
        assert len(fds) >= 4  # two listeners, two accepted connections
        for fd in fds:
            with open(f"/proc/{dash.gw.pid}/fdinfo/{fd}") as f:
                flags = next(int(line.split()[1], 8) for line in f if line.startswith("flags:"))
            assert flags & O_CLOEXEC, f"fd {fd} is inherited by started programs"

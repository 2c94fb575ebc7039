"""The dashboard's router on the wire: the 404 and 405 rules, the frame and
cache headers of every reply, and "/NOTIFY" waking the template loop."""
import time

import pytest

import gateway_harness as gh
from dashboard_client import dashboard_gateway, request_text

FRAME = [("X-Frame-Options", "DENY"), ("Content-Security-Policy", "frame-ancestors 'none'")]


@pytest.fixture
def dash(gateway, tmp_path):
    # A long refresh interval, so that a template fetch soon after "/NOTIFY"
    # comes from the notification.
    with dashboard_gateway(gateway, tmp_path, bitcoind={"work_update_seconds": 50}) as d:
        yield d


@pytest.mark.parametrize("method,target,status,body", [
    ("HEAD", "/", 405, ""),
    ("PUT", "/NOTIFY", 405, "method not allowed"),
    ("DELETE", "/NOTIFY", 405, "method not allowed"),
    ("BREW", "/coffee", 405, "method not allowed"),
    ("OPTIONS", "*", 405, "method not allowed"),
    ("GET", "/cmd", 404, "not found"),
    ("POST", "/stats.json", 404, "not found"),
    ("GET", "/api/wallet/backup", 404, "not found"),
    ("GET", "/notify", 404, "not found"),
    ("GET", "/NOTIFY?x=1", 200, "OK"),
    ("POST", "/NOTIFY", 200, "OK"),
])
def test_method_and_path_rules_with_frame_headers(dash, method, target, status, body):
    reply = dash.call(method, target, body=b"x" if method == "POST" else b"")
    assert (reply.status, reply.body) == (status, body)
    # The frame headers come last, after the reply's own.
    own = [h for h in reply.headers if h[0] not in ("Content-Length", "Connection")]
    assert own[-2:] == FRAME, reply.headers
    if status == 200:
        assert reply.header("Content-Type") == "text/html; charset=utf-8"
        assert reply.header("Cache-Control") == "no-cache, no-store, must-revalidate"
    else:
        assert reply.header("Content-Type") == "text/plain; charset=UTF-8"
        assert reply.header("Cache-Control") is None


def test_refusals_of_the_server_itself_carry_the_frame_headers(dash):
    reply = dash.request(b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert reply.status == 414 and reply.closed
    assert [h for h in reply.headers if h[0] in ("X-Frame-Options", "Content-Security-Policy")] == FRAME


def test_notify_brings_a_template_fetch_promptly(dash):
    node, gw = dash.node, dash.gw
    gw.wait_for("Stratum V1 Server Init complete")
    # A notification within 2.5 s of a block change is ignored by design.
    start_block = gw.find("NEW NETWORK BLOCK")
    assert start_block is not None
    time.sleep(2.7)
    fetches = len(node.calls_of("getblocktemplate"))
    since = len(gw.lines())
    reply = dash.call("POST", "/NOTIFY", headers=[("Content-Type", "text/plain")], body="blockhash")
    assert (reply.status, reply.body) == (200, "OK")
    node.wait_for_call("getblocktemplate", count=fetches + 1, timeout=2.0)
    gw.wait_for("NEW NETWORK BLOCK NOTIFICATION RECEIVED", since=since, timeout=2.0)


def test_keep_alive_serves_requests_in_turn(dash):
    with dash.connect() as c:
        for target in ("/NOTIFY", "/nowhere", "/NOTIFY"):
            c.send(request_text("GET", target))
            reply = c.reply()
            assert not reply.closed
            assert reply.status == (200 if target == "/NOTIFY" else 404)

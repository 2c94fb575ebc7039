"""End to end on loopback: the Stratum listener and the miner connection of
the built gateway, non-pooled against the fake node. A failed bind ends the
process with 1, the connection limit, an IPv6 literal listen address, and
hostile request lines that end one connection and leave the gateway
serving."""
import socket

import pytest

import gateway_harness as gh
import qen_templates as qt
from fake_node import FakeNode
from stratum_miner import StratumMiner

USER = "gw"
PASSWORD = "node-secret"


@pytest.fixture
def node():
    n = FakeNode(user=USER, password=PASSWORD)
    n.template_source = qt.source(tx_count=2, seed=5, bits="1d00ffff")
    n.start()
    try:
        yield n
    finally:
        n.stop()


@pytest.fixture
def run(gateway, tmp_path):
    started = []

    def start(config):
        gw = gh.GatewayProcess(gateway, tmp_path, config)
        started.append(gw)
        return gw.start()

    try:
        yield start
    finally:
        for gw in started:
            gw.stop()


def subscribed(port, host="127.0.0.1"):
    miner = StratumMiner(host=host, port=port, timeout=10)
    assert miner.subscribe()["error"] is None
    assert miner.wait_jobs(1, timeout=10), "no job after subscribe"
    return miner


def test_taken_port_ends_the_process_with_1(node, run):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        gw = run(gh.nonpooled_config(node, port))
        line = gw.wait_for("stratum listener: ")
        assert (line.level, line.target) == ("ERROR", "kovan_gateway")
        assert line.message == f"stratum listener: 127.0.0.1:{port}: Address already in use (os error 98)"
        assert gw.proc.wait(timeout=10) == 1


def test_connection_limit_closes_extra_miners_without_a_reply(node, run):
    port = gh.free_port()
    gw = run(gh.nonpooled_config(node, port, stratum={"listen_addr": "127.0.0.1", "listen_port": port,
                                                      "max_clients": 1}))
    gw.wait_listening()
    with subscribed(port) as first:
        with StratumMiner(port=port, timeout=10) as second:
            assert second.wait_closed(timeout=10)
            assert second.received_texts() == []
        gw.wait_for("refusing a connection: 1 clients connected")
        assert first.call("mining.ping", [])["error"] == [-3, "Method not found", None]


def test_hostile_lines_end_one_connection_and_the_gateway_serves_on(node, run):
    port = gh.free_port()
    gw = run(gh.nonpooled_config(node, port))
    gw.wait_listening()
    cases = [
        ('{"id":1,"method":"mining.submit","params":' + "[" * 50_200 + "\n",
         "read buffer overrun before client command break"),
        ('{"id":1,"method":"mining.submit","params":' + "[" * 40_000 + "\n",
         "bad JSON: nesting deeper than 32 levels"),
        ("PROXY TCP4 192.0.2.1 192.0.2.2 5555 23334\r\n", "request is not a JSON object"),
        ('{"id":1,"method":"mining.subscribe"}\n', "no params"),
    ]
    for line, reason in cases:
        with StratumMiner(port=port, timeout=10) as m:
            m.send_raw(line)
            assert m.wait_closed(timeout=10), reason
            assert m.received_texts() == [], reason
        closed = gw.wait_for(f"Stratum client connection closed: {reason}")
        assert (closed.level, closed.target) == ("INFO", "kovan_gateway::stratum")
    assert gw.running()
    with subscribed(port) as m:
        assert m.extranonce2_size == 8


def test_ipv6_literal_listen_address(node, run):
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback here")
    port = gh.free_port()
    gw = run(gh.nonpooled_config(node, port, stratum={"listen_addr": "::1", "listen_port": port}))
    listening = gw.wait_listening()
    assert listening.message.endswith(f"listening on [::1]:{port}")
    with subscribed(port, host="::1") as m:
        assert m.last_job() is not None
    gw.wait_for(f"New Stratum client connected. [::1]:")


def test_wildcard_listener_reports_ipv4_peers_as_ipv4(node, run):
    port = gh.free_port()
    gw = run(gh.nonpooled_config(node, port, stratum={"listen_addr": "", "listen_port": port}))
    gw.wait_listening()
    with subscribed(port) as m:
        local_port = m.sock.getsockname()[1]
        gw.wait_for(f"New Stratum client connected. 127.0.0.1:{local_port} (")

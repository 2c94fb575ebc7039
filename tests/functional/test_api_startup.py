"""The dashboard's start-up: which HTTP services start for each combination
of ports, the lines they log, the threads they run, where they listen, and
that a service that cannot bind is logged and left off while the others
start."""
import os
import socket

import pytest

import gateway_harness as gh
from dashboard_client import PASSWORD, USER, RawConnection, request_text
from fake_node import FakeNode


def thread_names(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return names


def reachable(port, host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.settimeout(1)
        try:
            s.connect((host, port))
            return True
        except OSError:
            return False


@pytest.fixture
def node():
    n = FakeNode(user=USER, password=PASSWORD).start()
    yield n
    n.stop()


def run(binary, tmp_path, node, api):
    return gh.GatewayProcess(binary, tmp_path, gh.nonpooled_config(node, gh.free_port(), api=api))


def wait_started(gw):
    # The template thread starts after the dashboard: its first job means
    # start_api has run to its end.
    gw.wait_for("Stratum V1 Server Init complete")


def messages(gw, target="kovan_gateway::api"):
    return [line.message for line in gw.lines() if line.target == target]


def test_no_ports_no_services(gateway, tmp_path, node):
    with run(gateway, tmp_path, node, {"listen_port": 0, "miner_listen_port": 0}) as gw:
        wait_started(gw)
        assert messages(gw) == ["No API port configured. API disabled."]
        names = thread_names(gw.pid)
        for name in ("api", "api-sampler", "api-http", "api-miner"):
            assert name not in names, names


def test_dashboard_on_the_dual_stack_wildcard(gateway, tmp_path, node):
    port = gh.free_port()
    with run(gateway, tmp_path, node, {"listen_port": port, "miner_listen_port": 0}) as gw:
        wait_started(gw)
        assert messages(gw) == [f"API listening on port {port}"]
        assert {"api", "api-sampler", "api-http"} <= set(thread_names(gw.pid))
        for host in ("127.0.0.1", "::1"):
            with RawConnection(port, host) as c:
                c.send(request_text("GET", "/NOTIFY", host=host))
                assert c.reply().status == 200, host


def test_dashboard_on_a_given_address_only(gateway, tmp_path, node):
    port = gh.free_port()
    with run(gateway, tmp_path, node, {"listen_addr": "127.0.0.1", "listen_port": port, "miner_listen_port": 0}) as gw:
        wait_started(gw)
        assert reachable(port, "127.0.0.1")
        assert not reachable(port, "::1")


def test_a_taken_dashboard_port_leaves_the_miner_lookup_running(gateway, tmp_path, node):
    taken = socket.socket()
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    taken.bind(("0.0.0.0", 0))
    taken.listen()
    port = taken.getsockname()[1]
    miner_port = gh.free_port()
    try:
        with run(gateway, tmp_path, node, {"listen_port": port, "miner_listen_addr": "127.0.0.1",
                                           "miner_listen_port": miner_port}) as gw:
            wait_started(gw)
            # Both wildcard candidates were tried; the last failure is shown.
            assert messages(gw) == [
                f"could not bind the API on 0.0.0.0:{port}: Address already in use (os error 98)",
                f"Miner lookup API listening on port {miner_port}",
            ]
            warn = gw.find("could not bind the API")
            assert warn.level == "WARN"
            names = thread_names(gw.pid)
            assert "api" not in names and "api-sampler" not in names
            assert "api-miner" in names
    finally:
        taken.close()


def test_miner_lookup_alone_and_its_taken_port(gateway, tmp_path, node):
    miner_port = gh.free_port()
    with run(gateway, tmp_path, node, {"listen_port": 0, "miner_listen_addr": "127.0.0.1",
                                       "miner_listen_port": miner_port}) as gw:
        wait_started(gw)
        assert messages(gw) == ["No API port configured. API disabled.",
                                f"Miner lookup API listening on port {miner_port}"]
        with RawConnection(miner_port) as c:
            c.send(request_text("POST", "/", body="x"))
            reply = c.reply()
        # No frame headers on this service.
        assert (reply.status, reply.body, reply.header("X-Frame-Options")) == (405, "method not allowed", None)

        second = tmp_path / "second"
        second.mkdir()
        with run(gateway, second, node, {"listen_port": 0, "miner_listen_addr": "127.0.0.1",
                                         "miner_listen_port": miner_port}) as gw2:
            wait_started(gw2)
            assert messages(gw2)[-1] == (f"could not bind the miner lookup API on 127.0.0.1:{miner_port}: "
                                         "Address already in use (os error 98)")
            assert "api-miner" not in thread_names(gw2.pid)


def test_network_view_on_the_dashboard_port_starts_nothing(gateway, tmp_path, node):
    port = gh.free_port()
    with run(gateway, tmp_path, node, {"listen_port": port, "miner_listen_port": 0, "lan_view": True,
                                       "lan_view_port": port}) as gw:
        wait_started(gw)
        assert messages(gw) == [f"API listening on port {port}"]

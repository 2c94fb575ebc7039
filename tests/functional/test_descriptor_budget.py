"""At its open-files limit (prlimit on the gateway): miners beyond the
descriptor budget are refused with a warning instead of running the process
out of descriptors, and the gateway keeps following the chain, so a new tip
still reaches every connected miner."""
import os
import re
import shutil
import socket
import time

import pytest

import gateway_harness as gh
import qen_templates as qt
from fake_node import FakeNode
from stratum_miner import StratumMiner

USER = "gw"
PASSWORD = "node-secret"
HARD_BITS = "1d00ffff"
OPEN_FILES = 300

pytestmark = pytest.mark.skipif(shutil.which("prlimit") is None, reason="prlimit (util-linux) is not installed")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def closed_by_peer(sock, timeout=5.0):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, socket.timeout):
        return False


def test_miners_past_the_budget_are_refused_and_the_chain_is_still_followed(gateway, tmp_path):
    node = FakeNode(user=USER, password=PASSWORD).start()
    node.template_source = qt.source(tx_count=2, seed=11, bits=HARD_BITS)
    port = gh.free_port()
    gw = gh.GatewayProcess(gateway, tmp_path, gh.nonpooled_config(node, port),
                           prefix=["prlimit", f"--nofile={OPEN_FILES}:{OPEN_FILES}", "--"])
    miners, extra = [], []
    try:
        gw.start()
        line = gw.wait_for(re.compile(r"^The open-files limit of \d+ leaves room for \d+ miners"))
        limit, budget = map(int, re.match(r"The open-files limit of (\d+) leaves room for (\d+)", line.message).groups())
        assert (limit, line.level) == (OPEN_FILES, "INFO")
        assert 0 < budget < OPEN_FILES // 2
        gw.wait_listening()

        for i in range(budget):
            m = StratumMiner(port=port, timeout=10)
            miners.append(m)
            assert m.subscribe()["error"] is None
            m.authorize(f"rig{i}")
        assert all(m.wait_jobs(1, timeout=10) for m in miners)

        # Past the budget: accepted and closed at once, with one warning.
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            extra.append(s)
            assert closed_by_peer(s)
        warning = gw.wait_for("Refusing stratum connections beyond")
        assert warning.level == "WARN"
        assert warning.message == (f"Refusing stratum connections beyond {budget} miners: the open-files limit of "
                                   f"{OPEN_FILES} leaves no room for more (1 refused)")
        assert len(gw.find_all("Refusing stratum connections beyond")) == 1
        assert open_descriptors(gw.pid) <= OPEN_FILES

        # The fallback poller and the template loop still reach the node: a
        # new tip reaches every connected miner as a clean job.
        time.sleep(3)  # block events within 2.5 s of the last tip change are ignored
        old = {m.last_job().prev_hash for m in miners}
        tip = node.new_block()
        gw.wait_for(f"NEW NETWORK BLOCK: {tip}")
        assert gh.wait_until(lambda: all(any(j.clean and j.prev_hash not in old for j in m.jobs) for m in miners),
                             timeout=15)
        assert not any(m.closed for m in miners)
        assert gw.find("accept failed") is None
        assert gw.find("Could not fetch new template") is None
    finally:
        for s in extra:
            s.close()
        for m in miners:
            m.close()
        gw.stop()
        node.stop()

"""The built gateway with its dashboard on, mining non-pooled on the ground
share's template against a FakeNode, with test miners connected: what the
live page tests and the screenshot script point a browser at.

    with LiveDashboard(binary, workdir) as live:
        live.first_miner(username)   # the ground share accepted, its repeat rejected
        live.add_miner(username, user_agent="...")
        browser.open(live.url)
        live.node.go_down()          # the fake node, to script
        live.status()                # the status JSON as the gateway serves it

The first miner must connect before any other: the ground share holds only
for the first client id of a fresh gateway. Standard library only; every
wait is bounded, and the gateway, the node and the miners are stopped on
leaving (the gateway by its pid).
"""
import contextlib
import json
import time

import ground_share
from dashboard_client import dashboard_gateway
from stratum_miner import StratumMiner

# The gateway adds a hashrate sample at start and then one every minute.
SAMPLE_EVERY = 60.0


class LiveDashboard:
    def __init__(self, binary, workdir, **sections):
        self.binary = binary
        self.workdir = workdir
        self.fixture = json.loads(ground_share.FIXTURE.read_text())
        self.sections = {**self.fixture["sections"], **sections}
        self.node = None
        self.dash = None
        self.miners = []
        self.started_at = None  # monotonic, once the dashboard listens
        self._stack = contextlib.ExitStack()

    # -- life cycle --------------------------------------------------------

    def start(self):
        try:
            self.node = ground_share.make_node(self.fixture["template"])
            self._stack.callback(self.node.stop)
            self.dash = self._stack.enter_context(
                dashboard_gateway(self.binary, self.workdir, node=self.node, **self.sections))
            self.started_at = time.monotonic()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        self._stack.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.dash.port}/"

    @property
    def stratum_port(self):
        return self.dash.gw.config["stratum"]["listen_port"]

    @property
    def gw(self):
        return self.dash.gw

    # -- miners ------------------------------------------------------------

    def first_miner(self, username):
        """The gateway's first miner: subscribed, authorized as `username`,
        its ground share accepted and the same share again rejected as a
        duplicate."""
        miner, job = ground_share.first_job(self.gw, self.stratum_port)
        self._stack.callback(miner.close)
        self.miners.append(miner)
        if ground_share.job_fields(miner, job) != self.fixture["job"]:
            raise AssertionError("the first job differs from the ground share's: "
                                 "re-run tests/functional/ground_share.py")
        if miner.authorize(username)["result"] is not True:
            raise AssertionError("the first miner was not authorized:\n" + self.gw.tail())
        en2, nonce = self.fixture["extranonce2"], self.fixture["nonce"]
        if miner.submit(username, job.job_id, en2, job.ntime, nonce)["result"] is not True:
            raise AssertionError("the ground share was refused:\n" + self.gw.tail())
        if miner.submit(username, job.job_id, en2, job.ntime, nonce)["result"] is not None:
            raise AssertionError("the repeated ground share was not refused")
        return miner

    def add_miner(self, username, user_agent="kovan-test-miner/1.0"):
        """A further miner, subscribed and authorized, with its first job."""
        miner = StratumMiner(port=self.stratum_port, timeout=10)
        self._stack.callback(miner.close)
        self.miners.append(miner)
        if miner.subscribe(user_agent=user_agent)["error"] is not None:
            raise AssertionError("subscribe failed:\n" + self.gw.tail())
        if miner.authorize(username)["result"] is not True:
            raise AssertionError(f"{username!r} was not authorized:\n" + self.gw.tail())
        if not miner.wait_jobs(1, timeout=10):
            raise AssertionError("no job for the miner:\n" + self.gw.tail())
        return miner

    @staticmethod
    def reject_one(miner, username):
        """Submits a share above the target, which the gateway rejects."""
        job = miner.last_job()
        en2, ntime, nonce, _ = miner.share_missing_target(job)
        return miner.submit(username, job.job_id, en2, ntime, nonce)

    # -- the status JSON -----------------------------------------------------

    def status(self):
        reply = self.dash.call("GET", "/stats.json")
        if reply.status != 200:
            raise AssertionError(f"stats.json answered {reply.status}")
        return json.loads(reply.body)

    def wait_for_samples(self, count, timeout=None):
        """Waits (bounded by the sampling period) until the hashrate history
        holds `count` samples; returns the status."""
        if timeout is None:
            timeout = SAMPLE_EVERY * (count - 1) + 15.0
        deadline = time.monotonic() + timeout
        while True:
            s = self.status()
            if len(s["hashrate"]["history"]) >= count:
                return s
            if time.monotonic() >= deadline:
                raise AssertionError(f"fewer than {count} hashrate samples after {timeout} s")
            time.sleep(0.5)

    def seconds_until_sample(self, index):
        """Seconds from now until sample `index` (0: the one taken at start)
        should exist, at least 0."""
        return max(0.0, self.started_at + SAMPLE_EVERY * index - time.monotonic())


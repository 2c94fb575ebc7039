"""End to end on loopback: the built gateway against a fake node that serves
each refused template in turn (the table of qen_templates.refusals).

For every refusal: the gateway logs its exact line on the template target
at the right level -- missing or malformed data and too many transactions at
error level on every fetch; the refusal messages at error level once per
distinct text and at debug level while the same text repeats -- and no job
comes of it. Then a good template brings the work back.

Three gateways carry the whole table, each started once and switched from
template to template through its fake node:
- "fresh" has never seen a good template: its Stratum listener must not
  start;
- "serving" had a good template and a subscribed miner first: the miner must
  receive no notify for a refused template;
- a pooled one, for the refusal that only a pool's long payout script can
  cause.
Both non-pooled gateways run every case side by side, so a case costs about
two of the loop's one-second retries.
"""
import re
import threading

import pytest

import gateway_harness as gh
import qen_templates as qt
from fake_node import FakeNode
from fake_pool import FakePool
from stratum_miner import StratumMiner

USER = "gw"
PASSWORD = "node-secret"
PREV = "0000000000000000000317c1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5"
HEIGHT = 201
TARGET = "kovan_gateway::template"
WAIT = 15.0

GOOD = qt.make_template(PREV, HEIGHT, tx_count=2, seed=11, bits="1d00ffff")
REFUSALS = qt.refusals(PREV, HEIGHT)
NODE_CASES = [r for r in REFUSALS if not r.needs_long_payout]
POOL_CASES = [r for r in REFUSALS if r.needs_long_payout]

# The refusals of the "Message" kind: reported once per distinct text.
MESSAGE_TEXTS = {qt.MISSING_FEE, qt.REDUCED_DATA}
# Every message a refusal can log, to pick refusal lines (right or wrong)
# out of the log.
REFUSAL_LINE = re.compile(r"^(template refused: |Missing data from GBT JSON|ORVEL Gateway does not support)")

PUBLISHED = re.compile(r"^Updating (priority|standard) stratum job for block \d+: ")
READY = re.compile(r"^Stratum job (\w+) ready \(")

# A 35-byte pay-to-public-key script: one byte over the reduced_data limit.
LONG_PAYOUT_SCRIPT = bytes([33, 0x02]) + bytes(range(1, 33)) + b"\xac"


class Served:
    """The fake node's template source: serves the template of the current
    label and records the label of every fetch, so that each refusal line
    can be matched to the fetch that caused it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.entries = {}  # label -> (template, Refusal or None for a good one)
        self.fetches = []
        self.current = None

    def switch(self, label, template, refusal=None):
        with self.lock:
            self.entries[label] = (template, refusal)
            self.current = label

    def __call__(self, node, params):
        with self.lock:
            self.fetches.append(self.current)
            return self.entries[self.current][0]

    def count(self, label):
        with self.lock:
            return self.fetches.count(label)

    def snapshot(self):
        with self.lock:
            return list(self.fetches)

    def expected_lines(self, fetches):
        """(level, target, message) of the refusal line each fetch must give,
        in fetch order: a refusal message repeats at debug level until a
        template parses."""
        out = []
        last_message = None
        for label in fetches:
            refusal = self.entries[label][1]
            if refusal is None:
                last_message = None
                continue
            level = "ERROR"
            if refusal.text in MESSAGE_TEXTS:
                level = "DEBUG" if refusal.text == last_message else "ERROR"
                last_message = refusal.text
            out.append((level, TARGET, refusal.log_line))
        return out


class Side:
    """One gateway with its own fake node (and pool, when pooled)."""

    def __init__(self, name, workdir, pool=None):
        self.name = name
        self.served = Served()
        self.node = FakeNode(port=gh.free_port(), user=USER, password=PASSWORD, height=HEIGHT - 1)
        self.node.best_hash = PREV
        self.node.headers = {PREV: HEIGHT - 1}
        self.node.template_source = self.served
        self.pool = pool
        self.port = gh.free_port()
        sections = {}
        if pool is not None:
            sections["orvel"] = {"pool_host": "127.0.0.1", "pool_port": pool.port, "pool_pubkey": pool.pubkey_text,
                                 "protocol_v3": pool.v3, "pooled_mining_only": False, "protocol_global_timeout": 60}
            sections["stratum"] = {"vardiff_min": 1}
        self.gw = gh.GatewayProcess(gh.ROOT_BINARY, workdir, gh.nonpooled_config(self.node, self.port, **sections))
        self.miner = None
        self.since = 0   # log index after the last publication before the refusals
        self.jobs = 0    # notifies the miner had then
        self.coinbaser_requests = 0

    def start(self, label, template, refusal=None):
        self.served.switch(label, template, refusal)
        self.node.start()
        if self.pool is not None:
            self.pool.start()
        self.gw.start()
        return self

    def stop(self):
        if self.miner is not None:
            self.miner.close()
        self.gw.stop()
        if self.pool is not None:
            self.pool.close()
        self.node.stop()

    def fail(self, what):
        raise AssertionError(f"{self.name}: {what}\n{self.gw.tail()}")

    def connect_miner(self):
        self.gw.wait_listening()
        self.miner = StratumMiner(port=self.port, timeout=10)
        assert self.miner.subscribe()["error"] is None
        assert self.miner.authorize("rig1")["result"] is True
        if not self.miner.wait_jobs(1, timeout=WAIT):
            self.fail("no job after subscribe")

    def pool_requests(self):
        return sum(len(c.coinbaser_requests) for c in self.pool.connections) if self.pool else 0

    def wait_fetches(self, label, count):
        if not gh.wait_until(lambda: self.served.count(label) >= count, timeout=WAIT):
            self.fail(f"{count} fetches of {label!r} did not come within {WAIT} s")

    def refusal_lines(self):
        return [(line.level, line.target, line.message) for line in self.gw.lines()
                if REFUSAL_LINE.search(line.message)]

    def check_refusal_lines(self):
        """Every fetch of a refused template so far gave exactly its line at
        its level, and nothing else did."""
        def settled():
            before = self.served.snapshot()
            lines = self.refusal_lines()
            return before == self.served.snapshot() and len(lines) >= len(self.served.expected_lines(before))

        if not gh.wait_until(settled, timeout=WAIT):
            self.fail("the refusal lines fall behind the refused fetches")
        fetches = self.served.snapshot()
        lines = self.refusal_lines()
        expected = self.served.expected_lines(fetches)
        # A fetch in flight may have logged its line after the snapshot.
        assert lines[:len(expected)] == expected, (self.name, fetches)

    def settle_publications(self):
        """Waits until every publication logged so far reached the miner, then
        marks the log, the miner's notifies and the pool's coinbaser requests:
        after a refused fetch no publication may follow."""
        def settled():
            lines = self.gw.lines()
            published = [line for line in lines if PUBLISHED.search(line.message)]
            ready = [READY.search(line.message).group(1) for line in lines if READY.search(line.message)]
            # A pooled publication whose template a newer one replaced while
            # its coinbaser waited ends without a ready line.
            superseded = [line for line in lines if "superseded template" in line.message]
            if len(ready) + len(superseded) < len(published):
                return False
            if self.miner is not None and ready and ready[-1] not in self.miner.last_job().job_id:
                return False
            self.since = len(lines)
            return True

        if not gh.wait_until(settled, timeout=WAIT):
            self.fail("the publications before the refusal did not settle")
        self.jobs = len(self.miner.jobs) if self.miner is not None else 0
        self.coinbaser_requests = self.pool_requests()

    def check_no_job(self):
        if self.miner is None:
            # No good template yet: no job, and no Stratum listener.
            assert self.gw.find(PUBLISHED) is None, self.gw.find(PUBLISHED)
            assert self.gw.find("Stratum V1 Server Init complete") is None
            assert not gh.can_connect(self.port)
        else:
            assert self.gw.find(PUBLISHED, since=self.since) is None, self.gw.find(PUBLISHED, since=self.since)
            assert len(self.miner.jobs) == self.jobs, self.miner.jobs[self.jobs:]
            assert not self.miner.closed
        assert self.pool_requests() == self.coinbaser_requests
        assert self.gw.running()

    def serve_refusal(self, label, refusal):
        """Switches the node to a refused template."""
        self.served.switch(label, refusal.template, refusal)

    def check_refused(self, label):
        self.wait_fetches(label, 1)
        self.settle_publications()
        # At least two fetches: a line on every one, or the repeat at debug.
        self.wait_fetches(label, 2)
        self.check_refusal_lines()
        self.check_no_job()


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """The "fresh" and the "serving" non-pooled gateways, shared by the cases
    of this module and stopped (by pid) at its end."""
    sides = []
    try:
        fresh = Side("fresh", tmp_path_factory.mktemp("fresh"))
        sides.append(fresh)
        fresh.start("start", REFUSALS[0].template, REFUSALS[0])
        serving = Side("serving", tmp_path_factory.mktemp("serving"))
        sides.append(serving)
        serving.start("good", GOOD)
        serving.connect_miner()
        fresh.wait_fetches("start", 1)
        yield sides
    finally:
        for side in sides:
            side.stop()


def refused_in_turn(sides, label, refusal):
    for side in sides:
        side.serve_refusal(label, refusal)
    for side in sides:
        side.check_refused(label)


@pytest.mark.parametrize("refusal", NODE_CASES, ids=[r.name for r in NODE_CASES])
def test_refused_template_is_logged_and_yields_no_job(pair, refusal):
    fresh, _ = pair
    if fresh.miner is not None:
        pytest.fail("the fresh gateway already had a good template: run the cases before the recovery test")
    refused_in_turn(pair, refusal.name, refusal)


def test_good_template_after_the_refusals_brings_the_work_back(pair):
    fresh, serving = pair
    for side in pair:
        side.served.switch("good", GOOD)

    # The fresh gateway's first good template: a new tip, a priority job,
    # and only now the listener.
    tip = fresh.gw.wait_for(f"NEW NETWORK BLOCK: {PREV} ({HEIGHT})")
    first = fresh.gw.wait_for(PUBLISHED, since=tip.index)
    assert first.message.startswith(f"Updating priority stratum job for block {HEIGHT}: ")
    fresh.connect_miner()
    assert fresh.miner.last_job().clean

    # The serving gateway goes on on the same tip: a standard job, notified.
    line = serving.gw.wait_for(PUBLISHED, since=serving.since)
    assert line.message.startswith(f"Updating standard stratum job for block {HEIGHT}: ")
    if not serving.miner.wait_jobs(serving.jobs + 1, timeout=WAIT):
        serving.fail("no notify after the good template")
    assert not serving.miner.jobs[serving.jobs].clean
    assert serving.gw.find(f"NEW NETWORK BLOCK: {PREV}", since=serving.since) is None

    # A template that parsed in between makes a refusal message that was
    # already reported new again: at error level once more.
    again = next(r for r in NODE_CASES if r.text == qt.MISSING_FEE)
    refused_in_turn(pair, "fee refused again", again)
    for side in pair:
        levels = [lv for lv, _, msg in side.refusal_lines() if msg == again.log_line]
        assert levels.count("ERROR") >= 2, (side.name, levels)


@pytest.mark.parametrize("refusal", POOL_CASES, ids=[r.name for r in POOL_CASES])
def test_pools_payout_script_over_the_reduced_data_limit(refusal, tmp_path):
    def payout_line(height):
        return (f"Pool payout output script is {len(LONG_PAYOUT_SCRIPT)} bytes, but the node enforces the "
                f"reduced_data rule for block {height}, which limits a non-OP_RETURN coinbase output script to 34 "
                f"bytes. Serving no work for this block.")

    def payout_lines(height):
        return [(line.level, line.target) for line in side.gw.find_all(payout_line(height))]

    side = Side("pooled", tmp_path, pool=FakePool(v3=False, payout_script=LONG_PAYOUT_SCRIPT))
    try:
        # Before any good template: refused, no listener, no split request.
        side.start(refusal.name, refusal.template, refusal)
        side.check_refused(refusal.name)
        assert payout_lines(HEIGHT) == [("ERROR", TARGET)], "once per height"

        # A good template (without the rule) gets the pool's split and a job.
        side.served.switch("good", GOOD)
        side.connect_miner()
        assert side.pool_requests() >= 1

        # Refused again at the next height: the parse forgot the last
        # refusal, so its line is at error level again, and the height is new.
        later = qt.refusals(PREV, HEIGHT + 1)[-1]
        assert later.needs_long_payout
        side.serve_refusal("next height", later)
        side.check_refused("next height")
        assert payout_lines(HEIGHT) == [("ERROR", TARGET)]
        assert payout_lines(HEIGHT + 1) == [("ERROR", TARGET)]

        # And the good template brings pooled work back.
        side.served.switch("good again", GOOD)
        side.gw.wait_for(PUBLISHED, since=side.since)
        if not side.miner.wait_jobs(side.jobs + 1, timeout=WAIT):
            side.fail("no notify after the good template")
        assert side.pool_requests() > side.coinbaser_requests
    finally:
        side.stop()

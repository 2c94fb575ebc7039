"""End to end on loopback, non-pooled: the built gateway against the fake
node and the test miner. Start-up order and the listener's late start, the
jobs of a new tip, a found block reaching every node, the share answers,
and the node going away and coming back."""
import json
import re
import time

import pytest

import block_check as bc
import gateway_harness as gh
import ground_share
import qen_templates as qt
from fake_node import FakeNode
from stratum_miner import StratumMiner, bits_for_exponent

USER = "gw"
PASSWORD = "node-secret"
HARD_BITS = "1d00ffff"  # no share of these tests is a block
EASY_BITS = "207fffff"  # every other share is a block

STALE_PREVBLK = [21, "stale-prevblk", None]
HIGH_HASH = [23, "high-hash", None]
DUPLICATE = [22, "duplicate", None]
UNKNOWN_WORK = [20, "unknown-work", None]


@pytest.fixture
def started():
    """Starts fake nodes and gateways and always stops them (gateways by
    pid) at the end of the test."""
    nodes, gateways = [], []

    class Started:
        def node(self, start=True, **kw):
            kw.setdefault("user", USER)
            kw.setdefault("password", PASSWORD)
            n = FakeNode(**kw)
            nodes.append(n)
            return n.start() if start else n

        def track(self, n):
            nodes.append(n)
            return n

        def gateway(self, binary, workdir, config):
            gw = gh.GatewayProcess(binary, workdir, config)
            gateways.append(gw)
            return gw.start()

    try:
        yield Started()
    finally:
        for gw in gateways:
            gw.stop()
        for n in nodes:
            n.stop()


def miner_for(port):
    miner = StratumMiner(port=port, timeout=10)
    assert miner.subscribe()["error"] is None
    assert miner.authorize("rig1")["result"] is True
    assert miner.wait_jobs(1, timeout=10), "no job after subscribe"
    return miner


def submit(miner, job, share):
    en2, ntime, nonce, _ = share
    return miner.submit("rig1", job.job_id, en2, ntime, nonce)


def error_of(reply):
    """The error array of a rejected share's reply (whose result is null)."""
    assert reply["error"] is None or reply["result"] is None, reply
    return reply["error"]


def test_startup_order_and_listener_after_first_good_template(started, gateway, tmp_path):
    # The node is not up yet, then in its initial sync, then serving.
    node = started.node(start=False, port=gh.free_port())
    node.template_source = qt.source(tx_count=2, seed=3, bits=HARD_BITS)
    port = gh.free_port()
    gw = started.gateway(gateway, tmp_path, gh.nonpooled_config(node, port))

    down = gw.wait_for(f"Could not fetch new template from {node.url}! (")
    assert (down.level, down.target) == ("ERROR", "kovan_gateway::template")
    assert not gh.can_connect(port)

    node.set_initial_download(True)
    node.start()
    sync = gw.wait_for("The node is still in its initial sync; stratum work starts as soon as it finishes.")
    assert sync.level == "INFO"
    assert not gh.can_connect(port)

    node.set_initial_download(False)
    gw.wait_for(f"Template fetch from {node.url} is working again.")
    listening = gw.wait_listening()
    assert listening.message.endswith(f"listening on 127.0.0.1:{port}")
    assert gh.can_connect(port)

    lines = gw.lines()
    assert all(line.well_formed for line in lines), [line.raw for line in lines if not line.well_formed]
    first = lines[0]
    assert re.fullmatch(r"kovan-gateway \S.* starting", first.message), first
    assert (first.level, first.target) == ("INFO", "kovan_gateway")

    def index(needle):
        found = gw.find(needle)
        assert found is not None, needle
        return found.index

    order = [
        "NON-POOLED MINING: orvel.pool_host is empty; every block pays mining.pool_address",
        f"Could not fetch new template from {node.url}! (",
        "The node is still in its initial sync",
        "is working again.",
        f"NEW NETWORK BLOCK: {node.best_hash} (101)",
        re.compile(r"^Updating priority stratum job for block 101: 3\.125\d+ BTC, 2 txns, \d+ bytes$"),
        re.compile(r"^Stratum job \w{14} ready \(full\)"),
        "Stratum V1 Server Init complete",
    ]
    positions = [index(n) for n in order]
    assert positions == sorted(positions), list(zip(order, positions))
    assert len(gw.find_all("is working again.")) == 1

    # Non-pooled: no identity is made and nothing of the pool link runs.
    assert not (tmp_path / "orvel_gateway_identity.key").exists()
    assert gw.find("ORVEL gateway identity") is None
    assert PASSWORD not in gw.text()


def test_new_tip_sends_empty_block_job_then_full_job_and_old_jobs_go_stale(started, gateway, tmp_path):
    node = started.node()
    node.template_source = qt.source(tx_count=3, seed=5, bits=HARD_BITS)
    port = gh.free_port()
    gw = started.gateway(gateway, tmp_path, gh.nonpooled_config(node, port))
    gw.wait_listening()

    with miner_for(port) as miner:
        old = miner.last_job()
        # After subscribe: the full job, clean, in the chain's notify form.
        assert len(old.job_id) == 16 and old.job_id.endswith("01") and old.clean
        assert (old.merkle_branch, old.version) == ([], "")
        assert old.nbits == f"{bits_for_exponent(old.exponent):08x}"

        # Block events within 2.5 s of the last new tip are ignored; let
        # the poller's event for the new tip count.
        time.sleep(3)
        seen = len(miner.jobs)
        new_tip = node.new_block()
        gw.wait_for(f"NEW NETWORK BLOCK: {new_tip} (102)")
        assert miner.wait_jobs(seen + 2, timeout=10), miner.jobs
        empty, full = miner.jobs[seen], miner.jobs[seen + 1]
        # Two publications, two jobs: the empty-block variant of the first,
        # then the next one in full.
        assert len(empty.job_id) == 17 and empty.job_id[0] == "N" and empty.job_id.endswith("ff") and empty.clean
        assert full.job_id.endswith("01") and not full.clean
        assert empty.prev_hash == full.prev_hash != old.prev_hash
        assert empty.coinb1 != full.coinb1  # the coinbase alone vs. with the transactions

        # The new block marked every earlier job stale; the check comes
        # before the hash is judged.
        assert error_of(submit(miner, old, miner.share_missing_target(old))) == STALE_PREVBLK
        # Current jobs judge the hash: both variants answer high-hash.
        assert error_of(submit(miner, full, miner.share_missing_target(full))) == HIGH_HASH
        assert error_of(submit(miner, empty, miner.share_missing_target(empty))) == HIGH_HASH
        # A job id the ring does not hold.
        en2, ntime, nonce, _ = miner.share_missing_target(full)
        assert error_of(miner.submit("rig1", "00000000" + full.job_id[8:], en2, ntime, nonce)) == UNKNOWN_WORK
        assert not miner.closed


def test_found_block_goes_upstream_redundantly_and_to_every_extra_node(started, gateway, tmp_path):
    upstream = started.node()
    upstream.template_source = qt.source(tx_count=3, seed=9, bits=EASY_BITS)
    upstream.reject_invalid_blocks = True
    upstream.advance_on_submit = True  # a good block becomes the node's tip
    extras = [started.node(user="e1", password="p1"), started.node(user="e2", password="p2")]
    urls = [f"http://e1:p1@127.0.0.1:{extras[0].port}/", "ftp://not-a-node", f"http://e2:p2@127.0.0.1:{extras[1].port}"]
    port = gh.free_port()
    # Without the fallback poller and with a long refresh, only the block
    # event that an accepted block posts can bring the next block's work.
    config = gh.nonpooled_config(upstream, port, extra_block_submissions={"urls": urls},
                                 bitcoind={"notify_fallback": False, "work_update_seconds": 60},
                                 orvel={"protocol_global_timeout": 130})
    gw = started.gateway(gateway, tmp_path, config)
    gw.wait_listening()
    bad_url = gw.find('extra_block_submissions url "ftp://not-a-node" is not http[s]://[user:pass@]host:port; ignored')
    assert bad_url is not None and bad_url.level == "WARN"

    with miner_for(port) as miner:
        job = miner.last_job()
        network = bc.target_from_bits(int(EASY_BITS, 16))
        en2 = miner.extranonce2_text(5)
        # A block solution that misses the miner's share target: submitted
        # all the same, and then answered as a share.
        for n in range(1 << 12):
            h = miner.share_hash(job, en2, job.ntime, f"{n:016x}")
            if int.from_bytes(h, "big") <= network:
                break
        nonce = f"{n:016x}"
        # Block events within 2.5 s of the last new tip are ignored.
        time.sleep(3)
        seen = len(miner.jobs)
        reply = miner.submit("rig1", job.job_id, en2, job.ntime, nonce)
        # The block goes to the node before the share is judged; the node
        # takes it as its tip and the accepted block wakes the template loop,
        # which may publish the next block's job (marking this one stale)
        # before the miner's thread reaches the checks.
        assert error_of(reply) in (HIGH_HASH, STALE_PREVBLK)

        # The accepted block wakes the template loop, which finds the
        # node's new tip and sends the next block's work at once.
        gw.wait_for("NEW NETWORK BLOCK NOTIFICATION RECEIVED")
        assert miner.wait_for(lambda: any(j.job_id.startswith("N") for j in miner.jobs[seen:]), timeout=10)
        assert next(j for j in miner.jobs[seen:] if j.job_id.startswith("N")).prev_hash != job.prev_hash

    # Upstream from the miner's thread and again over the redundant
    # connection; once to each extra node.
    assert gh.wait_until(lambda: len(upstream.submitted_blocks) >= 2 and all(e.submitted_blocks for e in extras))
    assert gh.wait_until(lambda: len(upstream.precious) >= 2 and all(e.precious for e in extras))
    block_hex = upstream.submitted_blocks[0]
    assert upstream.submitted_blocks == [block_hex, block_hex]
    assert [e.submitted_blocks for e in extras] == [[block_hex], [block_hex]]

    # Each submission is followed by preciousblock with the block's hash.
    for node in [upstream, *extras]:
        methods = [c.method for c in node.calls if c.method in ("submitblock", "preciousblock")]
        assert methods.count("submitblock") == methods.count("preciousblock"), methods
        assert all(methods[:i + 1].count("preciousblock") <= methods[:i + 1].count("submitblock")
                   for i in range(len(methods))), methods
        assert node.precious == [h.hex()] * methods.count("preciousblock")

    # The node's own check: header layout, merkle root, witness commitment,
    # the template's transactions, and the proof of work is the miner's hash.
    for verdict in upstream.block_verdicts:
        assert verdict.errors == []
        assert verdict.pow_hash == h.hex()
        assert verdict.variant == "full" and len(verdict.template["transactions"]) == 3
    # Every coin of the block pays the configured address.
    r = bc.Reader(bytes.fromhex(block_hex), bc.HEADER_SIZE)
    r.compact()
    coinbase = bc.parse_tx(r)
    value = upstream.block_verdicts[0].template["coinbasevalue"]
    assert [v for v, s in coinbase.outputs if s == gh.PAYOUT_SCRIPT] == [value]
    assert sum(v for v, _ in coinbase.outputs) == value

    assert len(gw.find_all(f"******** BLOCK FOUND - {h.hex()} ********")) == 3
    for label in ("upstream node", "upstream node (redundant)", "extra node 0", "extra node 1"):
        gw.wait_for(f"Block {h.hex()} submitted to {label} successfully!")
    for secret in (PASSWORD, "p1", "p2"):
        assert f":{secret}@" not in gw.text() and f'"{secret}"' not in gw.text()


def test_accepted_share_then_duplicate(started, gateway, tmp_path):
    fixture = json.loads(ground_share.FIXTURE.read_text())
    node = started.track(ground_share.make_node(fixture["template"]))
    port = gh.free_port()
    gw = started.gateway(gateway, tmp_path, gh.nonpooled_config(node, port, **fixture["sections"]))
    miner, job = ground_share.first_job(gw, port)
    with miner:
        if ground_share.job_fields(miner, job) != fixture["job"]:
            pytest.fail("the first job differs from the ground share's: re-run tests/functional/framework/ground_share.py")
        assert miner.authorize("rig1")["result"] is True
        en2, nonce = fixture["extranonce2"], fixture["nonce"]
        assert miner.share_hash(job, en2, job.ntime, nonce).hex() == fixture["hash"]

        accepted = miner.submit("rig1", job.job_id, en2, job.ntime, nonce)
        assert (accepted["error"], accepted["result"]) == (None, True)
        assert error_of(miner.submit("rig1", job.job_id, en2, job.ntime, nonce)) == DUPLICATE
        # The 8-digit form of a nonce under 2^32 is the same share.
        if nonce.endswith("00000000"):
            short = int.from_bytes(bytes.fromhex(nonce)[:4], "little")
            assert error_of(miner.submit("rig1", job.job_id, en2, job.ntime, f"{short:08x}")) == DUPLICATE
        # No block: the network target is far below the share's hash.
        assert node.calls_of("submitblock") == []


def test_node_down_and_back_while_serving(started, gateway, tmp_path):
    node = started.node()
    node.template_source = qt.source(tx_count=1, seed=13, bits=HARD_BITS)
    port = gh.free_port()
    gw = started.gateway(gateway, tmp_path, gh.nonpooled_config(node, port))
    gw.wait_listening()

    with miner_for(port) as miner:
        # The node drops every request (the template refresh is due within
        # work_update_seconds = 5).
        node.add_fault("*", close=True)
        down = gw.wait_for(f"Could not fetch new template from {node.url}! (")
        assert (down.level, down.target) == ("ERROR", "kovan_gateway::template")

        seen = len(miner.jobs)
        node.clear_overrides()
        back = gw.wait_for(f"Template fetch from {node.url} is working again.", since=down.index)
        assert back.level == "INFO"
        # Work goes on on the same tip: a standard (not clean) job.
        assert miner.wait_jobs(seen + 1, timeout=10)
        assert not miner.jobs[-1].clean
        assert not miner.closed
    assert len(gw.find_all("is working again.")) == 1


def test_no_job_is_reported_after_25_seconds(started, gateway, tmp_path):
    # The node answers, but never with a template.
    node = started.node()
    node.add_fault("getblocktemplate", error=(-1, "no template today"))
    port = gh.free_port()
    gw = started.gateway(gateway, tmp_path, gh.nonpooled_config(node, port))

    line = gw.wait_for("Did not see an initial stratum job after", timeout=40)
    assert line.message == "Did not see an initial stratum job after ~25 seconds. Is your node properly setup?"
    assert (line.level, line.target) == ("ERROR", "kovan_gateway")
    assert not gh.can_connect(port)
    # The template loop said why, once at error level and then at debug.
    fetch_errors = gw.find_all(f"Could not fetch new template from {node.url}! (")
    assert [e.level for e in fetch_errors[:2]] == ["ERROR", "DEBUG"]


def test_request_ids_are_echoed_exactly_as_sent(started, gateway, tmp_path):
    # JSON numbers beyond 64 bits (and with an exponent) come back as the
    # miner wrote them, not as a rounded float.
    node = started.node()
    node.template_source = qt.source(tx_count=1, seed=4, bits=HARD_BITS)
    port = gh.free_port()
    gw = started.gateway(gateway, tmp_path, gh.nonpooled_config(node, port))
    gw.wait_listening()
    miner = StratumMiner(port=port, timeout=10)
    try:
        for raw_id in ("18446744073709551616", "-9223372036854775809", "1.0e+30", '"x"'):
            miner.send_raw('{"id":%s,"method":"mining.extranonce.subscribe","params":[]}\n' % raw_id)
            assert miner.wait_for(lambda: any(f'"id":{raw_id},' in t for t in miner.received_texts()), 10), (
                raw_id, miner.received_texts())
    finally:
        miner.close()

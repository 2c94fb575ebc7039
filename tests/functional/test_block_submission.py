"""End to end on loopback: the gateway mines non-pooled against the fake
node and a test miner finds a block on the full job and then on the
empty-block job of a new tip. The fake node checks every submitted block on
its own (header, coinbase, merkle root, witness commitment, proof of work);
each block also reaches the extra node, and its submission request is saved
in mining.save_submitblocks_dir."""
import json

import pytest

import block_check as bc
import gateway_harness as gh
import qen_templates as qt
from fake_node import FakeNode
from stratum_miner import StratumMiner

BITS = "207fffff"


@pytest.fixture
def nodes():
    upstream = FakeNode(user="gw", password="secret").start()
    extra = FakeNode(user="x", password="y").start()
    upstream.template_source = qt.source(tx_count=3, seed=11, bits=BITS)
    upstream.reject_invalid_blocks = True
    try:
        yield upstream, extra
    finally:
        upstream.stop()
        extra.stop()


@pytest.fixture
def gateway_proc(gateway, tmp_path, nodes):
    upstream, extra = nodes
    port = gh.free_port()
    saved = tmp_path / "blocks"
    saved.mkdir()
    config = gh.nonpooled_config(upstream, port, mining={"save_submitblocks_dir": str(saved)},
                                 extra_block_submissions={"urls": [f"http://x:y@127.0.0.1:{extra.port}/"]})
    with gh.GatewayProcess(gateway, tmp_path, config) as gw:
        gw.wait_listening()
        yield gw, port, saved


def mine_block(miner, job):
    """A share on the job whose hash meets the template's network target."""
    target = bc.target_from_bits(int(BITS, 16))
    en2 = miner.extranonce2_text(7)
    for n in range(1 << 12):
        nonce = f"{n:016x}"
        h = miner.share_hash(job, en2, job.ntime, nonce)
        if int.from_bytes(h, "big") <= target:
            return en2, nonce, h
    raise AssertionError("no nonce met the network target")


def submit_and_check(upstream, extra, miner, job, saved):
    before_up = len(upstream.block_verdicts)
    before_extra = len(extra.submitted_blocks)
    en2, nonce, h = mine_block(miner, job)
    miner.submit("rig1", job.job_id, en2, job.ntime, nonce)  # the share itself may be high-hash

    # The miner's thread submits once, the "submitblock" thread again.
    assert gh.wait_until(lambda: len(upstream.block_verdicts) >= before_up + 2)
    assert gh.wait_until(lambda: len(extra.submitted_blocks) >= before_extra + 1)
    for verdict in upstream.block_verdicts[before_up:]:
        assert verdict.errors == []
        # The node's proof of work is the miner's share hash.
        assert verdict.pow_hash == h.hex()
    block_hex = upstream.submitted_blocks[-1]
    assert upstream.submitted_blocks[before_up:] == [block_hex, block_hex]
    assert extra.submitted_blocks[-1] == block_hex

    # preciousblock follows every submission, with the hash text.
    assert gh.wait_until(lambda: upstream.precious.count(h.hex()) == 2 and extra.precious.count(h.hex()) == 1)

    request = json.loads((saved / f"orvel_submitblock_{h.hex()}.json").read_text())
    assert request == {"jsonrpc": "1.0", "id": h.hex(), "method": "submitblock", "params": [block_hex]}
    return upstream.block_verdicts[-1], h


def test_blocks_on_full_and_empty_jobs_reach_every_node_valid(nodes, gateway_proc):
    upstream, extra = nodes
    gw, port, saved = gateway_proc

    with StratumMiner(port=port, timeout=10) as miner:
        assert miner.subscribe()["error"] is None
        miner.authorize("rig1")
        assert miner.wait_jobs(1, timeout=15)
        job = miner.last_job()
        assert not job.job_id.startswith("N")
        verdict, h = submit_and_check(upstream, extra, miner, job, saved)
        assert verdict.variant == "full"
        assert len(verdict.template["transactions"]) == 3

        # A new tip (the fallback poller sees it within a second): the clean
        # job goes out first as the empty-block variant.
        seen = len(miner.jobs)
        upstream.new_block()
        assert miner.wait_for(lambda: any(j.job_id.startswith("N") for j in miner.jobs[seen:]), timeout=15)
        empty_job = next(j for j in miner.jobs[seen:] if j.job_id.startswith("N"))
        assert empty_job.clean
        verdict, _ = submit_and_check(upstream, extra, miner, empty_job, saved)
        assert verdict.variant == "empty"

    log = gw.text()
    assert f"Block {h.hex()} submitted to upstream node successfully!" in log
    assert "secret" not in log

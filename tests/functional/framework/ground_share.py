#!/usr/bin/env python3
"""A ground share for the end-to-end tests: one share that the gateway
accepts at difficulty 1 on the first full job a fresh non-pooled gateway
serves its first miner.

An accepted share needs a hash at or below 2^224 (about 2^32 BLAKE2b
hashes), far too many to search inside a test, so this script searches once
and stores the find in fixtures/nonpooled_share.json. It runs the gateway
on a fixed template and configuration, connects the first miner, takes the
notified job and searches nonces on every core with the share hashing of
stratum_miner.py (independent of the gateway's code), then checks that the
gateway accepts the find.

Re-run it whenever the coinbase or the job format changes (the test then
fails with "re-run tests/functional/framework/ground_share.py"):

    /usr/bin/python3 tests/functional/framework/ground_share.py [path/to/kovan-gateway]

The search takes a few minutes on an idle machine (about 2^32 hashes). The job is the same in every run because the
template, the configuration, the job number (1: the full job that follows
the new-block job 0 at start), the coinbase id and the client id (1) are.
"""
import argparse
import hashlib
import json
import multiprocessing
import pathlib
import sys
import tempfile

import gateway_harness as gh
import qen_templates as qt
from fake_node import FakeNode
from stratum_miner import StratumMiner, coinbase_bytes, log2_floor, pow_header

HERE = pathlib.Path(__file__).resolve().parent
FIXTURE = HERE / "fixtures" / "nonpooled_share.json"

PREV_HASH = "000000000000000000012f6d9e3c0a8b5b7e4d2c1a09f8e7d6c5b4a392817065"
HEIGHT = 101
CURTIME = 1_700_000_600
BITS = "1c00ffff"  # a network target far below the share target: no block
USER = "grind"
PASSWORD = "grind-pass"

# What job building and the share checks read, besides the harness's
# defaults: difficulty 1 for every miner, and nothing that refreshes the job
# on its own before the miner has it.
SECTIONS = {
    "bitcoind": {"work_update_seconds": 120, "notify_fallback": False},
    "stratum": {"vardiff_min": 1},
    "mining": {"coinbase_tag_primary": "kovan-e2e", "coinbase_tag_secondary": "ground", "coinbase_unique_id": 4242},
    "orvel": {"protocol_global_timeout": 130},  # must exceed work_update_seconds + 5
}


def template():
    return qt.make_template(PREV_HASH, HEIGHT, tx_count=2, seed=21, curtime=CURTIME, bits=BITS)


def make_node(tmpl):
    """A fake node whose tip is the template's previous block."""
    node = FakeNode(user=USER, password=PASSWORD, height=HEIGHT - 1)
    node.best_hash = tmpl["previousblockhash"]
    node.headers = {node.best_hash: HEIGHT - 1}
    node.set_template(tmpl)
    return node.start()


def config(node, stratum_port):
    return gh.nonpooled_config(node, stratum_port, **SECTIONS)


def first_job(gw, stratum_port):
    """Connects the gateway's first miner and returns it with its first job."""
    gw.wait_listening()
    miner = StratumMiner(port=stratum_port, timeout=10)
    if miner.subscribe()["error"] is not None or not miner.wait_jobs(1, timeout=10):
        raise RuntimeError("no job for the first miner:\n" + gw.tail())
    return miner, miner.last_job()


def job_fields(miner, job):
    return {"coinb1": job.coinb1, "coinb2": job.coinb2, "prev_hash": job.prev_hash, "ntime": job.ntime,
            "difficulty": job.difficulty, "extranonce1": miner.extranonce1}


def _search(args):
    """Nonces [start, start + count) of the 80-byte header around the nonce
    field; the first whose hash is at or below 2^224, or None."""
    before, after, start, count = args
    header = bytearray(before + b"\0" * 8 + after)
    blake = hashlib.blake2b
    for n in range(start, start + count):
        header[32:40] = n.to_bytes(8, "little")
        h = blake(header, digest_size=32).digest()
        if h[0] == 0 and h[1] == 0 and h[2] == 0 and h[3] == 0:
            return n, h
    return None


def grind(fields, extranonce2):
    cb = coinbase_bytes(fields["coinb1"], fields["extranonce1"], extranonce2, fields["coinb2"])
    header = pow_header(fields["prev_hash"], cb, "00" * 8, fields["ntime"])
    chunk = 1 << 22
    with multiprocessing.Pool() as pool:
        for found in pool.imap(_search, ((header[:32], header[40:], i * chunk, chunk) for i in range(1 << 18))):
            if found is not None:
                pool.terminate()
                return found
    raise RuntimeError("nothing found")


def serve_first_job(binary, tmpl, use):
    """Runs a fresh node and gateway on the template, hands the first miner
    and its first job to use(miner, job) and returns its result; stops
    everything afterwards."""
    node = make_node(tmpl)
    port = gh.free_port()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            with gh.GatewayProcess(binary, pathlib.Path(tmp), config(node, port)) as gw:
                miner, job = first_job(gw, port)
                with miner:
                    return use(miner, job, gw)
    finally:
        node.stop()


def main(argv):
    parser = argparse.ArgumentParser(description="search the ground share of the end-to-end tests")
    parser.add_argument("binary", nargs="?", default=gh.ROOT_BINARY)
    parser.add_argument("--nonce", help="skip the search and check this nonce (16 hex digits)")
    args = parser.parse_args(argv[1:])
    tmpl = template()

    def fields_of(miner, job, gw):
        if log2_floor(job.difficulty) != 0:
            raise RuntimeError(f"the miner got difficulty {job.difficulty}, not 1")
        return job_fields(miner, job), miner.extranonce2_text(0)

    # The job does not depend on the run: take it from one gateway, search
    # with the gateway stopped (a share older than the stale window would
    # be refused anyway), then check the find on a fresh one.
    fields, extranonce2 = serve_first_job(args.binary, tmpl, fields_of)
    if args.nonce:
        nonce = args.nonce
    else:
        print(f"searching on {multiprocessing.cpu_count()} cores ...", file=sys.stderr)
        n, _ = grind(fields, extranonce2)
        nonce = n.to_bytes(8, "little").hex()
        print(f"found nonce {nonce}", file=sys.stderr)

    def check(miner, job, gw):
        if job_fields(miner, job) != fields:
            raise RuntimeError("the first job differs between two runs")
        reply = miner.submit("grinder", job.job_id, extranonce2, job.ntime, nonce)
        if reply.get("result") is not True:
            raise RuntimeError(f"the gateway did not accept the find: {reply}\n{gw.tail()}")
        return miner.share_hash(job, extranonce2, job.ntime, nonce)

    h = serve_first_job(args.binary, tmpl, check)
    fixture = {
        "about": ("A share the gateway accepts on its first full job; made by "
                  "tests/functional/framework/ground_share.py."),
        "sections": SECTIONS,
        "template": tmpl,
        "job": fields,
        "extranonce2": extranonce2,
        "nonce": nonce,
        "hash": h.hex(),
    }
    FIXTURE.write_text(json.dumps(fixture, indent=2) + "\n")
    print(f"wrote {FIXTURE}: hash {h.hex()}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

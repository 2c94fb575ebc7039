"""End to end on loopback, pooled: the built gateway against the fake node,
the fake ORVEL pool (fake_pool.py, an independent Python model of the wire
format) and the test miner. Start-up's wait for the pool, jobs built from
the pool's split, shares forwarded with their sections the first time a job
is used, the pool's answers, both watchdogs, reconnecting with back-off,
refusing and disconnecting miners while the pool is away under
orvel.pooled_mining_only, and every kind of validation request.

Found shares come cheap here: the templates carry the easy network target
207fffff, so about every other nonce solves a block, and a block solution
on a pooled job is forwarded to the pool whatever its share difficulty.

The session's fixed times (30 s without an accepted share, the 5 to 20 s
back-off) are shortened through the KOVAN_TEST_ORVEL_TIMING environment
variable (see gateway/src/orvel/session.h); the silence watchdog through
orvel.protocol_global_timeout.
"""
import re
import time

import pytest

import gateway_harness as gh
import orvel_codec as oc
import qen_templates as qt
from fake_node import FakeNode
from fake_pool import FakePool
from stratum_miner import StratumMiner

USER = "gw"
PASSWORD = "node-secret"
PREV_HASH = "00000000000000000002a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6"
HEIGHT = 201
SPLIT_SCRIPT = bytes.fromhex("0014") + bytes(range(20))
FAST = "no_share_accepted=2000,share_run_gap=1500,backoff_base=200,backoff_jitter=0"


def network_target(bits_text):
    bits = int(bits_text, 16)
    return (bits & 0xFFFFFF) << (8 * ((bits >> 24) - 3))


@pytest.fixture
def pooled(gateway, tmp_path):
    """Starts a fake node, a fake pool and the gateway between them; always
    stops all three (the gateway by its pid) and closes every miner."""
    things = {"node": None, "pool": None, "gw": None, "miners": []}

    class Pooled:
        def start(self, pool=None, orvel=None, env=None, template=None, **sections):
            node = FakeNode(user=USER, password=PASSWORD, height=HEIGHT - 1)
            things["node"] = node
            tmpl = template or qt.make_template(PREV_HASH, HEIGHT, tx_count=3, seed=5)
            node.best_hash = tmpl["previousblockhash"]
            node.headers = {node.best_hash: HEIGHT - 1}
            node.set_template(tmpl)
            node.start()
            self.node, self.template = node, tmpl
            self.pool = pool or FakePool(v3=False)
            things["pool"] = self.pool
            self.pool.start()
            self.stratum_port = gh.free_port()
            orvel_section = {"pool_host": "127.0.0.1", "pool_port": self.pool.port,
                             "pool_pubkey": self.pool.pubkey_text, "protocol_v3": self.pool.v3,
                             "pooled_mining_only": False, "protocol_global_timeout": 60}
            orvel_section.update(orvel or {})
            sections.setdefault("stratum", {}).setdefault("vardiff_min", 1)
            config = gh.nonpooled_config(node, self.stratum_port, orvel=orvel_section, **sections)
            self.workdir = tmp_path
            self.gw = gh.GatewayProcess(gateway, tmp_path, config, env=env)
            things["gw"] = self.gw
            self.gw.start()
            return self

        def miner(self, username="rig1"):
            self.gw.wait_listening()
            miner = StratumMiner(port=self.stratum_port, timeout=10)
            things["miners"].append(miner)
            assert miner.subscribe()["error"] is None
            assert miner.authorize(username)["result"] is True
            assert miner.wait_jobs(1, timeout=15), "no job after subscribe:\n" + self.gw.tail()
            return miner

        def connection(self, index=0, timeout=15):
            """The index-th established pool connection."""
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                established = [c for c in self.pool.connections if c.channel is not None]
                if len(established) > index:
                    return established[index]
                time.sleep(0.02)
            raise AssertionError(f"no pool connection {index}:\n" + self.gw.tail())

        def identity_sign_public(self):
            return (self.workdir / "orvel_gateway_identity.key").read_bytes()[:32]

    try:
        yield Pooled()
    finally:
        for m in things["miners"]:
            m.close()
        if things["gw"] is not None:
            things["gw"].stop()
        if things["pool"] is not None:
            things["pool"].close()
        if things["node"] is not None:
            things["node"].stop()


def block_share(miner, job, bits, start=0):
    """A share on `job` whose hash meets the network target (extranonce2,
    ntime, nonce); with 207fffff about every other nonce does."""
    target = network_target(bits)
    en2 = miner.extranonce2_text(0)
    for n in range(start, start + 4096):
        nonce = f"{n:016x}"
        if int.from_bytes(miner.share_hash(job, en2, job.ntime, nonce), "big") <= target:
            return en2, job.ntime, nonce, n
    raise AssertionError("no block share in 4096 nonces")


def submit_block_share(miner, job, bits, start=0, username="rig1"):
    en2, ntime, nonce, n = block_share(miner, job, bits, start)
    miner.submit(username, job.job_id, en2, ntime, nonce)
    return n


def test_pooled_startup_and_jobs_built_from_the_pool_split(pooled):
    pool = FakePool(v3=False, split_outputs=[(12_345, SPLIT_SCRIPT)], split_id=7, min_diff=1000)
    p = pooled.start(pool=pool)
    gw = p.gw
    gw.wait_for("connecting to ORVEL pool 127.0.0.1:%d" % pool.port)
    gw.wait_for("ORVEL Server MOTD: Welcome to the fake pool")
    gw.wait_for("pool minimum difficulty 1000 is not a power of two; using 1024")
    gw.wait_for("ORVEL pool configuration: prime_id 0x00001234, tag Fake Pool, min diff 1024, payout script "
                + pool.payout_script.hex())
    conn = p.connection()
    assert conn.hello.agent.startswith(b"kovan-gateway/")
    assert conn.hello.extension is None, "a version-1 gateway offers no resume record"
    assert conn.hello.identity_sign == p.identity_sign_public()
    identity = gw.find("ORVEL gateway identity: " + p.identity_sign_public().hex())
    assert identity is not None and re.fullmatch(r"ORVEL gateway identity: [0-9a-f]{128}", identity.message)

    sats, prev = conn.wait_coinbaser_request()
    assert sats == p.template["coinbasevalue"]
    assert prev == bytes.fromhex(p.template["previousblockhash"])[::-1], "internal byte order"

    miner = p.miner()
    job = miner.last_job()
    assert job.difficulty >= 1024, "pooled jobs never go below the pool's minimum"
    # The pool sees the job's coinbase with the first share on it: it pays
    # the pool's script and carries the split and the pool's tag.
    submit_block_share(miner, job, p.template["bits"])
    share = conn.wait_share(0)
    _, coinb1, coinb2 = share["coinbase"]
    coinbase = coinb1 + bytes(12) + coinb2
    assert pool.payout_script in coinbase
    assert (12_345).to_bytes(8, "little") + bytes([len(SPLIT_SCRIPT)]) + SPLIT_SCRIPT in coinbase
    assert b"Fake Pool" in coinbase
    assert share["job"]["split_id"] == 7
    assert share["job"]["coinbasevalue"] == p.template["coinbasevalue"]
    assert gw.find("Waiting for the ORVEL pool connection (15s)") is None


def test_shares_carry_sections_once_and_the_answers_count(pooled):
    p = pooled.start(logger={"log_level_console": 1})
    conn = p.connection()
    conn.share_answers.extend([(oc.SHARE_ACCEPTED, 0, None), (oc.SHARE_TENTATIVE, 0, 0xFF),
                               (oc.SHARE_REJECTED, 21, None), (oc.SHARE_REJECTED, 35, 3)])
    miner = p.miner()
    job = miner.last_job()
    bits = p.template["bits"]

    n = submit_block_share(miner, job, bits)
    first = conn.wait_share(0)
    assert first["block"] and first["job"] is not None and first["coinbase"] is not None
    assert first["job"]["height"] == HEIGHT
    assert first["job"]["prev_hash"] == bytes.fromhex(PREV_HASH)[::-1]
    assert first["job"]["tx_count"] == 3
    assert first["coinbase"][0] == 0x01, "the full coinbase"
    assert first["username"] == b"rig1"
    extranonce = bytes.fromhex(miner.extranonce1 + miner.extranonce2_text(0))
    assert len(extranonce) == 16 and extranonce[:4] == bytes(4)
    assert first["extranonce_tail"] == extranonce[4:], "the pool gets the 12 bytes after the four zero bytes"

    n = submit_block_share(miner, job, bits, n + 1)
    second = conn.wait_share(1)
    assert second["job"] is None and second["coinbase"] is None, "a job's data goes once per session"
    for i in (2, 3):
        n = submit_block_share(miner, job, bits, n + 1)
        conn.wait_share(i)

    p.gw.wait_for("ORVEL share rejected: ")
    p.gw.wait_for("reason code 35 (not one this build names)")
    assert p.gw.find(f"ORVEL share accepted: job {first['slot']} nonce ") is not None
    assert p.gw.find(" diff 1024 (tentatively)") is not None, "0xFF credits the pool's minimum"
    assert p.gw.find(": HighHash (21)") is not None
    assert p.gw.find("ORVEL share: slot %d coinbase 1 diff 2^10 user rig1 BLOCK" % first["slot"]) is not None


def test_no_share_accepted_watchdog_reconnects_with_back_off(pooled):
    p = pooled.start(pool=FakePool(v3=False, answer_shares=False), env={"KOVAN_TEST_ORVEL_TIMING": FAST})
    conn = p.connection()
    p.gw.wait_for("KOVAN_TEST_ORVEL_TIMING is set")
    miner = p.miner()
    job = miner.last_job()
    n = -1
    deadline = time.monotonic() + 15
    while p.gw.find("no share accepted for 2s") is None and time.monotonic() < deadline:
        n = submit_block_share(miner, job, p.template["bits"], n + 1)
        time.sleep(0.3)
    p.gw.wait_for("ORVEL connection ended: no share accepted for 2s")
    p.gw.wait_for("reconnecting to the pool in 0.2s")
    assert p.connection(1) is not conn
    assert conn.wait_closed(5)


def test_silent_pool_ends_the_session_after_the_no_message_timeout(pooled):
    # The pool sends its configuration and then nothing at all (it does not
    # even answer the coinbaser requests).
    p = pooled.start(pool=FakePool(v3=False, answer_coinbaser=False), orvel={"protocol_global_timeout": 10},
                     env={"KOVAN_TEST_ORVEL_TIMING": FAST})
    p.connection()
    line = p.gw.wait_for("ORVEL connection ended: no message from the pool for 10s", timeout=25)
    configured = p.gw.find("ORVEL pool configuration:")
    assert configured is not None and configured.index < line.index
    p.gw.wait_for("reconnecting to the pool in 0.2s", since=line.index)
    p.connection(1)


def test_pool_that_never_answers_the_hello_and_the_startup_wait(pooled):
    p = pooled.start(pool=FakePool(v3=False, behaviour="silent"),
                     orvel={"pooled_mining_only": True, "protocol_global_timeout": 10},
                     env={"KOVAN_TEST_ORVEL_TIMING": FAST})
    gw = p.gw
    gw.wait_for("Waiting for the ORVEL pool connection (1s)")
    gw.wait_for("Waiting for the ORVEL pool connection (15s)", timeout=25)
    gw.wait_for("Could not connect to the ORVEL pool within 15 seconds; orvel.pooled_mining_only is set, so no work "
                "is served until it connects")
    assert gw.find("Waiting for the ORVEL pool connection (16s)") is None
    gw.wait_for("ORVEL connection ended: io: read exceeded its deadline", timeout=25)


def test_pooled_mining_only_refuses_then_disconnects_miners_and_lets_them_back(pooled):
    p = pooled.start(orvel={"pooled_mining_only": True}, env={"KOVAN_TEST_ORVEL_TIMING": FAST})
    conn = p.connection()
    miner = p.miner()
    # The pool goes away: new connections are answered, then closed at once.
    p.pool.behaviour = "close"
    conn.close()
    p.gw.wait_for("ORVEL connection ended: ")
    p.gw.wait_for("The ORVEL pool is unreachable and orvel.pooled_mining_only is set: disconnecting stratum "
                  "clients until it is reached again")
    p.gw.wait_for("Disconnecting all stratum clients")
    assert miner.wait_closed(10), "connected miners are sent away after two failed connections"
    refused = StratumMiner(port=p.stratum_port, timeout=5)
    assert refused.wait_closed(5), "new miners are refused while the pool is away"
    refused.close()
    p.gw.wait_for("Refusing stratum connections while the pool is unreachable")
    assert len(p.gw.find_all("Disconnecting all stratum clients")) == 1
    # The pool comes back: miners get in again.
    p.pool.behaviour = "normal"
    p.connection(1)
    assert gh.wait_until(lambda: p.gw.find("ORVEL pool configuration:", since=0) is not None)
    back = None
    deadline = time.monotonic() + 15
    while back is None and time.monotonic() < deadline:
        try:
            back = p.miner("rig2")
        except Exception:  # refused or not yet served: try again
            time.sleep(0.2)
    assert back is not None, "miners are let in once the pool is back:\n" + p.gw.tail()


def test_pool_block_notification_flood_costs_no_work_and_no_block(pooled):
    # 2,000 block notifications from the pool right after a new tip: all of
    # them fall in the quiet period, so none may lead to a fetch or a job,
    # and a block found a second later on the job the miner had is
    # submitted, not answered unknown-work.
    p = pooled.start()
    conn = p.connection()
    miner = p.miner()
    job = miner.last_job()
    requests = len(conn.coinbaser_requests)
    fetches = len(p.node.calls_of("getblocktemplate"))
    for _ in range(2000):
        conn.send_blocknotify()
    time.sleep(1)
    en2, ntime, nonce, _ = block_share(miner, job, p.template["bits"])
    reply = miner.submit("rig1", job.job_id, en2, ntime, nonce)
    # Below the pool's share difficulty it is a high hash for the miner, but
    # a block all the same: the node gets it.
    assert reply["error"] is None or reply["error"][0] != 20, reply
    assert p.node.wait_for_call("submitblock")
    assert len(conn.coinbaser_requests) - requests <= 1, "the flood made jobs"
    assert len(p.node.calls_of("getblocktemplate")) - fetches <= 2, "the flood made fetches"


def test_unpayable_pool_configuration_is_refused_and_new_tips_still_get_work(pooled):
    p = pooled.start()
    conn = p.connection()
    miner = p.miner()
    old = miner.last_job()
    # A 65-byte payout script decodes (the format allows 83) but no coinbase
    # here can pay it: refused, and mining goes on as without a
    # configuration.
    conn.send_config_v1(payout_script=b"\x51" * 65)
    p.gw.wait_for("pool configuration with a payout script of 65 bytes refused")
    # A new tip: the fallback poller sees it and the miners get unpooled work
    # on it at once.
    tmpl = qt.make_template("00000000000000000003" + "ab" * 22, HEIGHT + 1, tx_count=1, seed=9)
    p.node.set_template(tmpl)
    p.node.new_block(tmpl["previousblockhash"])
    p.gw.wait_for(f"NEW NETWORK BLOCK: {tmpl['previousblockhash']} ({HEIGHT + 1})", timeout=15)
    p.gw.wait_for(re.compile(rf"^Stratum job \w{{14}} ready \(full\): height {HEIGHT + 1}, 0 coinbaser outputs, "
                             r"not pooled"))
    assert miner.wait_for(lambda: miner.last_job().prev_hash != old.prev_hash, 10), "no job on the new tip"
    assert p.gw.find("could not build") is None


def test_validation_requests_of_every_kind(pooled):
    parent_block = bytes(range(256)) * 3
    p = pooled.start()
    p.node.blocks[PREV_HASH] = parent_block.hex()
    conn = p.connection()
    miner = p.miner()
    submit_block_share(miner, miner.last_job(), p.template["bits"])
    slot = conn.wait_share(0)["slot"]
    txs = [bytes.fromhex(t["data"]) for t in p.template["transactions"]]
    wtxids = [bytes.fromhex(t["hash"])[::-1] for t in p.template["transactions"]]

    conn.send_validation_request(0x10, slot)
    reply = conn.wait_validation_reply()
    key = oc.short_id_key(p.identity_sign_public(), p.pool.keys.sign_public)
    assert (reply["type"], reply["slot"], reply["status"]) == (0x90, slot, 0x01)
    assert reply["ids"] == [oc.short_id(key, w) for w in wtxids]
    assert reply["fold"] == oc.fold_wtxids(wtxids)

    conn.send_validation_request(0x12, slot)
    reply = conn.wait_validation_reply()
    assert (reply["type"], reply["status"], reply["transactions"]) == (0x92, 0x01, txs)

    conn.send_mining(oc.encode_index_request(slot, [2, 0, 2]))
    reply = conn.wait_validation_reply()
    assert (reply["type"], reply["status"], reply["transactions"]) == (0x91, 0x01, [txs[2], txs[0], txs[2]])
    conn.send_mining(oc.encode_index_request(slot, [3]))
    assert conn.wait_validation_reply()["status"] == 0xF4

    prev_internal = bytes.fromhex(PREV_HASH)[::-1]
    conn.send_validation_request(0x14, slot, prev_internal)
    reply = conn.wait_validation_reply()
    assert (reply["type"], reply["slot"], reply["status"], reply["block"]) == (0x94, slot, 0x01, parent_block)
    conn.send_validation_request(0x14, slot, prev_internal[::-1])
    assert conn.wait_validation_reply()["status"] == 0xF0, "the display order is not the job's hash"

    conn.send_validation_request(0x12, 255)
    reply = conn.wait_validation_reply()
    assert (reply["slot"], reply["status"]) == (255, 0xF0), "an empty slot is echoed"
    p.gw.wait_for("pool requested the parent block of job %d: Success, %d bytes" % (slot, len(parent_block)))

    # A block notification from the pool makes the gateway fetch a template.
    before = len(p.node.calls_of("getblocktemplate"))
    conn.send_blocknotify()
    assert gh.wait_until(lambda: len(p.node.calls_of("getblocktemplate")) > before)


def test_version_three_session(pooled):
    pool = FakePool(v3=True)
    p = pooled.start(pool=pool, env={"KOVAN_TEST_ORVEL_TIMING": FAST})
    first = p.connection()
    assert first.hello.extension == b"", "no resume record yet"
    p.gw.wait_for("ORVEL pool anti-block-withholding: enabled")
    key = bytes(range(16))
    first.send_abw_assignment(3, key, active=True)
    # The next connection offers the resume record of the last configuration.
    first.close()
    second = p.connection(1)
    assert second.hello.extension == pool.resume
    # A version-1 configuration ends a version-3 session.
    second.send_config_v1()
    p.gw.wait_for("ORVEL connection ended: ORVEL v3 with anti-block-withholding is required; pool configuration "
                  "rejected")


def test_broken_pool_frames_end_the_session(pooled):
    p = pooled.start(env={"KOVAN_TEST_ORVEL_TIMING": FAST})
    p.connection(0).send_garbage()
    p.gw.wait_for("ORVEL connection ended: io: could not decrypt cmd 5: could not decrypt channel message")
    p.connection(1).send_config_v1(min_diff=2048, signer=oc.KeySet.random())
    p.gw.wait_for("ORVEL connection ended: io: could not decrypt cmd 5: signature verification failed")
    p.connection(2).close_mid_frame()
    p.gw.wait_for("ORVEL connection ended: io: connection closed mid-read")
    p.connection(3).send_config_v1(min_diff=4096, signed=False)
    p.gw.wait_for("pool configuration was not signed; ignored")
    assert p.gw.find("min diff 4096") is None


def test_fake_pool_extras_against_the_model_gateway():
    """The fake pool's misbehaviour on demand, against the Python model of
    the gateway's end (no binary needed)."""
    import fake_pool

    with FakePool(v3=True) as pool:
        gw = fake_pool.ModelGateway(pool.port, pool.keys, extension=b"")
        conn = pool.wait_connection()
        header, plain = gw.receive()
        assert header.is_signed and plain[0] == oc.KIND_POOL_CONFIGURATION
        conn.send_config_v1(tag=b"other", signer=oc.KeySet.random())
        with pytest.raises(oc.CodecError):
            gw.receive()
        gw.close()

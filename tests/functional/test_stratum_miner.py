"""Self-tests of the Stratum test miner: its hashing helpers against fixed
values and its line handling against a tiny scripted server on loopback."""
import json
import socket
import threading

import pytest

import stratum_miner as sm


@pytest.mark.parametrize("e,bits", [(0, 0x1D00FFFF), (1, 0x1C7FFFFF), (8, 0x1C00FFFF), (14, 0x1B03FFFF),
                                    (16, 0x1B00FFFF), (223, 0x01010000), (224, 0), (255, 0)])
def test_bits_for_exponent(e, bits):
    assert sm.bits_for_exponent(e) == bits


@pytest.mark.parametrize("text,word", [("5f5e1000", bytes.fromhex("00105e5f00000000")),
                                       ("0011223344556677", bytes.fromhex("0011223344556677"))])
def test_miner_word(text, word):
    assert sm.miner_word(text) == word


def test_miner_word_rejects_other_lengths():
    with pytest.raises(ValueError):
        sm.miner_word("123")


def test_merkle_root_folds_left():
    leaf = bytes(32)
    b = "11" * 32
    assert sm.merkle_root(leaf, []) == leaf
    assert sm.merkle_root(leaf, [b]) == sm.sha256d(leaf + bytes.fromhex(b))


def test_share_hash_layout():
    # The 51-byte coinbase field, its P and the 80-byte header, built by hand.
    commitment = bytes(range(32))
    job = sm.Job(["00112233445566778899aabbccddeeff01", "ab" * 32, "000000" + commitment.hex(), "", [], "",
                  "1b03ffff", "0011223344556677", True], 16384, 0.0)
    en1, en2 = "00000000b10cf00c", "0102030405060708"
    cb = sm.coinbase_bytes(job.coinb1, en1, en2, job.coinb2)
    assert cb == bytes(3) + commitment + bytes(4) + bytes.fromhex("b10cf00c") + bytes.fromhex(en2)
    p = sm.blake2b_256(bytes(4) + commitment + cb[35:])
    header = bytes.fromhex("ab" * 32) + bytes.fromhex("0000000000000007") + bytes.fromhex(job.ntime) + p
    expected = sm.blake2b_256(header)
    assert sm.share_hash(job, en1, en2, job.ntime, "0000000000000007") == expected
    # 4-byte mode: coinb1 and coinb2 carry the zero halves instead.
    job4 = sm.Job(["x" * 16, "ab" * 32, "000000" + commitment.hex() + "00000000", "00000000", [], "",
                   "1b03ffff", job.ntime, True], 16384, 0.0)
    assert sm.share_hash(job4, "b10cf00c", "01020304", job.ntime, "0000000000000007") == sm.share_hash(
        job, "00000000b10cf00c", "0102030400000000", job.ntime, "0000000000000007")


class ScriptedServer:
    """Accepts one connection, answers each request line with `answer(obj)`
    (a list of lines to send) and records what it read."""

    def __init__(self, answer):
        self.answer = answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.listener.settimeout(5)
        conn, _ = self.listener.accept()
        conn.settimeout(5)
        with conn:
            buf = b""
            while True:
                try:
                    chunk = conn.recv(4096)
                except OSError:
                    return
                if not chunk:
                    return
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    obj = json.loads(line)
                    self.received.append(obj)
                    for out in self.answer(obj):
                        if out is None:
                            return
                        conn.sendall(out.encode() + b"\n")

    def close(self):
        self.listener.close()
        self.thread.join(timeout=5)


def test_miner_follows_difficulty_and_jobs():
    def answer(req):
        if req["method"] == "mining.subscribe":
            return ['{"error":null,"id":%s,"result":[[["mining.notify","b10cf00c1"],'
                    '["mining.set_difficulty","b10cf00c2"]],"00000000b10cf00c",8]}' % json.dumps(req["id"]),
                    '{"id":null,"method":"mining.set_difficulty","params":[16384]}',
                    '{"id":null,"method":"mining.notify","params":["6553f10000c0de01","%s","000000%s","",[],"",'
                    '"1b03ffff","0011223344556677",true]}' % ("00" * 32, "11" * 32),
                    '{"id":null,"method":"mining.set_difficulty","params":[32768]}',
                    '{"id":null,"method":"mining.notify","params":["6553f10001c0df01","%s","000000%s","",[],"",'
                    '"1b01ffff","0011223344556677",false]}' % ("00" * 32, "22" * 32)]
        if req["method"] == "mining.submit":
            return ['{"error":[23,"high-hash",null],"id":%s,"result":null}' % json.dumps(req["id"]), None]
        return ['{"error":[-3,"Method not found",null],"id":%s,"result":null}' % json.dumps(req["id"])]

    server = ScriptedServer(answer)
    try:
        with sm.StratumMiner(port=server.port) as m:
            reply = m.subscribe()
            assert reply["error"] is None
            assert (m.extranonce1, m.extranonce2_size) == ("00000000b10cf00c", 8)
            assert m.wait_jobs(2)
            assert [j.difficulty for j in m.jobs] == [16384, 32768]
            assert m.difficulty_for("6553f10000c0de01") == 16384
            assert m.jobs[0].clean is True and m.jobs[1].clean is False
            assert m.call("mining.foo", [])["error"] == [-3, "Method not found", None]
            job = m.jobs[0]
            en2, ntime, nonce, _ = m.share_missing_target(job)
            assert m.submit("addr.w", job.job_id, en2, ntime, nonce)["error"][0] == 23
            assert m.wait_closed()
            assert len(m.received_texts()) == 7
            with pytest.raises(sm.StratumError):
                m.call("mining.authorize", ["x", "y"], timeout=0.5)
    finally:
        server.close()

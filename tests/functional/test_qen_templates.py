"""Self-tests of the template generator: its templates are what a node would
serve (ids, weights and the witness commitment agree with the raw
transactions), they are deterministic, and each refusal template differs
from a valid one in the one way it names."""
import http.client
import json
import struct

import qen_templates as qt
from fake_node import FakeNode

PREV = "00000000000000000003" + "ab" * 22


def read_cs(b, i):
    n = b[i]
    if n < 0xFD:
        return n, i + 1
    w = {0xFD: 2, 0xFE: 4, 0xFF: 8}[n]
    return int.from_bytes(b[i + 1:i + 1 + w], "little"), i + 1 + w


def strip_witness(raw):
    """The transaction without its witness, read field by field."""
    i = 4
    segwit = raw[4] == 0 and raw[5] == 1
    if segwit:
        i = 6
    start = i
    n_in, i = read_cs(raw, i)
    for _ in range(n_in):
        i += 36
        n, i = read_cs(raw, i)
        i += n + 4
    n_out, i = read_cs(raw, i)
    for _ in range(n_out):
        i += 8
        n, i = read_cs(raw, i)
        i += n
    body = raw[start:i]
    if segwit:
        for _ in range(n_in):
            items, i = read_cs(raw, i)
            for _ in range(items):
                n, i = read_cs(raw, i)
                i += n
    assert len(raw) == i + 4, "trailing bytes"
    return raw[:4] + body + raw[i:], segwit


def test_templates_agree_with_their_raw_transactions():
    for name, count in qt.SIZES.items():
        t = qt.make_template(PREV, 101, tx_count=count, curtime=1_700_000_000)
        assert len(t["transactions"]) == count, name
        wtxids = [b"\x00" * 32]
        fees = 0
        kinds = set()
        for e in t["transactions"]:
            raw = bytes.fromhex(e["data"])
            base, segwit = strip_witness(raw)
            kinds.add(segwit)
            assert e["txid"] == qt.sha256d(base)[::-1].hex()
            assert e["hash"] == qt.sha256d(raw)[::-1].hex()
            assert e["weight"] == 3 * len(base) + len(raw)
            assert (e["txid"] != e["hash"]) == segwit
            wtxids.append(qt.sha256d(raw))
            fees += e["fee"]
        if count >= 2:
            assert kinds == {True, False}, "both kinds present"
        root = qt.merkle_root(wtxids)
        assert t["default_witness_commitment"] == (b"\x6a\x24\xaa\x21\xa9\xed" + qt.sha256d(root + b"\x00" * 32)).hex()
        assert t["coinbasevalue"] == qt.SUBSIDY + fees
        assert 38 <= len(t["default_witness_commitment"]) <= 95


def test_deterministic_and_seeded():
    a = qt.make_template(PREV, 101, tx_count=17, seed=3, curtime=5)
    assert a == qt.make_template(PREV, 101, tx_count=17, seed=3, curtime=5)
    assert a != qt.make_template(PREV, 101, tx_count=17, seed=4, curtime=5)
    padded = qt.make_template(PREV, 101, tx_count=2, pad=300, curtime=5)
    assert all(len(e["data"]) > 600 for e in padded["transactions"])
    json.dumps(a)  # plain JSON values only


def test_one_refusal_per_case_each_otherwise_valid():
    base = qt.make_template(PREV, 101, tx_count=2, curtime=7)
    rs = qt.refusals(PREV, 101, curtime=7)
    names = [r.name for r in rs]
    assert len(names) == len(set(names))
    texts = {r.text for r in rs}
    for key in ("height", "coinbasevalue", "mintime", "sigoplimit", "curtime", "sizelimit", "weightlimit",
                "version", "bits", "previousblockhash", "default_witness_commitment", "transactions", "txid",
                "hash", "data"):
        assert qt.MISSING.format(key) in texts, key
    assert {qt.TOO_MANY, qt.MISSING_FEE, qt.REDUCED_DATA} <= texts
    for r in rs:
        if r.text in (qt.MISSING_FEE, qt.REDUCED_DATA):
            assert r.log_line == "template refused: " + r.text
        else:
            assert r.log_line == r.text
        if r.name != "too many transactions":
            changed = {k for k in set(base) | set(r.template) if json.dumps(base.get(k)) != json.dumps(r.template.get(k))}
            assert len(changed) == 1, (r.name, changed)
    too_many = next(r for r in rs if r.text == qt.TOO_MANY)
    assert len(too_many.template["transactions"]) == qt.MAX_TRANSACTIONS + 1
    assert [r.needs_long_payout for r in rs].count(True) == 1


def test_plugs_into_the_fake_node():
    with FakeNode() as node:
        node.template_source = qt.source(tx_count=3, seed=9)
        conn = http.client.HTTPConnection("127.0.0.1", node.port, timeout=10)
        body = {"jsonrpc": "1.0", "id": "t", "method": "getblocktemplate", "params": [{"rules": ["segwit"]}]}
        conn.request("POST", "/", body=json.dumps(body), headers={"Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
        conn.close()
        t = reply["result"]
        assert t["previousblockhash"] == node.best_hash
        assert t["height"] == node.height + 1
        assert len(t["transactions"]) == 3
        assert struct.pack("<I", 2) == bytes.fromhex(t["transactions"][0]["data"])[:4]

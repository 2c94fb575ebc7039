"""The fake node's block check: a block mined here from a template passes,
and each kind of damage is named."""
import struct

import pytest

import block_check as bc
import qen_templates as qt
from fake_node import FakeNode

PREV = "00" * 4 + "ab" * 28
PAYOUT = b"\x00\x14" + b"\x11" * 20


def push_height(height):
    if 1 <= height <= 16:
        return bytes([0x50 + height])
    raw = height.to_bytes((height.bit_length() + 7) // 8, "little")
    if raw[-1] & 0x80:
        raw += b"\x00"
    return bytes([len(raw)]) + raw


def coinbase(template, value, commitment=True, script_extra=b"\x0bkovan-test\x00"):
    script = push_height(template["height"]) + script_extra
    outs = [(value, PAYOUT)]
    if commitment:
        outs.append((0, bytes.fromhex(template["default_witness_commitment"])))
    return (struct.pack("<I", 1) + b"\x01" + b"\x00" * 32 + b"\xff" * 4 + qt.compact_size(len(script)) + script +
            b"\xff" * 4 + qt.compact_size(len(outs)) +
            b"".join(struct.pack("<Q", v) + qt.compact_size(len(s)) + s for v, s in outs) + b"\x00" * 4)


def mine(template, empty=False, value=None, bits=None, grind=True):
    """A block on the template, ground until its proof of work meets the
    target (half the hashes do at the templates' easy bits)."""
    txs = [] if empty else [bytes.fromhex(t["data"]) for t in template["transactions"]]
    fees = sum(t["fee"] for t in template["transactions"])
    if value is None:
        value = template["coinbasevalue"] - (fees if empty else 0)
    cb = coinbase(template, value, commitment=not empty)
    ids = [qt.sha256d(cb)] + ([] if empty else [txid for txid, _ in qt.transactions_of(template)])
    root = qt.merkle_root(ids)
    bits = int(template["bits"], 16) if bits is None else bits
    for nonce in range(1 << 16):
        header = b"".join([
            struct.pack("<I", template["version"] | 0x80000000),
            bytes.fromhex(template["previousblockhash"])[::-1],
            root,
            struct.pack("<II", template["curtime"], bits),
            struct.pack("<Q", nonce),                  # nonce
            b"\x00" * 4,                               # miner time, high word
            b"\x00" * 4 + b"\x00\x00\x00\x07" + b"\x00" * 8,  # extranonce
            struct.pack("<I", 1_700_000_123),          # miner time, low word
            struct.pack("<H", len(ids)),
            b"\x00\x00",                               # flags, mask bits
            b"\x00" * 16,                              # proof-of-work key
            struct.pack("<I", template["height"]),
            b"\x00" * 32,                              # hook value
        ])
        assert len(header) == 164
        if not grind or int.from_bytes(bc.pow_hash(bc.parse_node_header(header)), "big") <= bc.target_from_bits(bits):
            break
    return header + qt.compact_size(len(ids)) + cb + b"".join(txs)


@pytest.fixture
def template():
    return qt.make_template(PREV, 1000, tx_count=5, seed=3, curtime=1_700_000_000)


@pytest.mark.parametrize("empty", [False, True])
def test_mined_block_passes(template, empty):
    v = bc.check_block(mine(template, empty=empty), [template])
    assert v.errors == []
    assert v.ok and v.variant == ("empty" if empty else "full") and v.template == template
    assert len(v.pow_hash) == 64


def test_pow_hash_follows_the_header_layout():
    # Changing the miner's high time word moves only the 80-byte header,
    # changing the template time moves the hook too: both change the hash.
    t = qt.make_template(PREV, 5, tx_count=0, curtime=1_700_000_000)
    h = bc.parse_node_header(mine(t, grind=False)[:164])
    base = bc.pow_hash(h)
    h.ntime_hi = b"\x01\x00\x00\x00"
    assert bc.pow_hash(h) != base
    assert bc.prevblock_commitment(h.prev_hash)[:6] == b"\x00" * 6
    assert bc.target_from_bits(0x1D00FFFF) == 0xFFFF << 208
    assert bc.target_from_bits(0x04923456) is None  # sign bit


def damage(raw, offset, byte):
    b = bytearray(raw)
    b[offset] ^= byte
    return bytes(b)


def test_damage_is_named(template):
    good = mine(template)
    hard = mine(template, bits=0x1D00FFFF, grind=False)
    overpaid = mine(template, value=template["coinbasevalue"] + 1)
    datas = [bytes.fromhex(t["data"]) for t in template["transactions"]]
    legacy_tx = len(good) - sum(len(d) for d in datas[1:])  # the second transaction is not segwit
    assert bytes.fromhex(template["transactions"][1]["data"])[4] != 0
    cases = [
        ("flipped transaction byte", damage(good, legacy_tx + 10, 0x01), "merkle root does not match"),
        ("same, against the template", damage(good, legacy_tx + 10, 0x01), "transactions differ"),
        ("flipped witness byte", damage(good, len(good) - 10, 0x01), "witness commitment does not match"),
        ("truncated", good[:-3], "truncated"),
        ("trailing bytes", good + b"\x00", "bytes after the last transaction"),
        ("hard bits", hard, "high-hash"),
        ("bits not the template's", hard, "bits 1d00ffff"),
        ("overpaid coinbase", overpaid, "coinbase pays"),
        ("header count", damage(good, 108, 0x01), "header counts"),
        ("flags", damage(good, 110, 0x04), "header flags"),
    ]
    for name, raw, needle in cases:
        v = bc.check_block(raw, [template])
        assert not v.ok, name
        assert any(needle in e for e in v.errors), (name, v.errors)
    other = dict(template, previousblockhash="11" * 32)
    assert "not that of any template" in bc.check_block(good, [other]).errors[-1]


def test_empty_block_may_pay_only_the_subsidy(template):
    v = bc.check_block(mine(template, empty=True, value=template["coinbasevalue"]), [template])
    assert any("coinbase pays" in e for e in v.errors)


def test_fake_node_records_verdicts_and_rejects_when_asked(template):
    import json
    import urllib.request

    def submit(node, raw):
        body = json.dumps({"jsonrpc": "1.0", "id": "t", "method": "submitblock", "params": [raw.hex()]}).encode()
        with urllib.request.urlopen(urllib.request.Request(node.url, body), timeout=10) as r:
            return json.loads(r.read())["result"]

    def gbt(node):
        body = json.dumps({"jsonrpc": "1.0", "id": "t", "method": "getblocktemplate",
                           "params": [{"rules": ["segwit", "blake2b"]}]}).encode()
        with urllib.request.urlopen(urllib.request.Request(node.url, body), timeout=10) as r:
            return json.loads(r.read())["result"]

    with FakeNode() as node:
        node.set_template(template)
        assert gbt(node) == template
        assert submit(node, mine(template)) is None
        assert node.block_verdicts[-1].ok
        assert submit(node, damage(mine(template), 200, 1)) is None
        assert not node.block_verdicts[-1].ok
        node.reject_invalid_blocks = True
        bad = damage(mine(template), 200, 1)  # inside the coinbase's null input
        assert submit(node, bad) == "coinbase does not spend the one null input"
        assert len(node.submitted_blocks) == 3

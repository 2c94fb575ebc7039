"""Block templates for the fake node: deterministic getblocktemplate answers
of several sizes, with legacy and segwit transactions whose ids, weights and
witness commitment are computed for real, and one template per refusal the
gateway makes, with the exact text it logs.

Standard library only; importable by any functional test:

    import qen_templates as qt
    node.template_source = qt.source(tx_count=200, seed=7)   # follows the node's tip
    node.set_template(qt.make_template(prev, 101, tx_count=3))
    for r in qt.refusals(prev, 101):                          # one per refusal
        node.set_template(r.template); ... r.text, r.log_line ...

Hashes in the templates are hexadecimal in display order (bytes reversed),
as the node writes them; helpers that take or return bytes use internal
order.
"""
import copy
import hashlib
import struct
import time
from dataclasses import dataclass, field

import qen_chain
# The hashing helpers stay reachable here too (qt.sha256d, qt.merkle_root).
from qen_chain import WITNESS_MAGIC, TxIds, compact_size, merkle_root, sha256d  # noqa: F401

SUBSIDY = 312_500_000
MAX_TRANSACTIONS = 16383

# Sizes the tests use by name: transaction counts.
SIZES = {"empty": 0, "one": 1, "two": 2, "three": 3, "odd": 17, "medium": 200, "large": 2500}


def display(h):
    """Internal-order bytes to the node's hex text."""
    return h[::-1].hex()


class _Stream:
    """Deterministic bytes from a seed (SHA-256 in counter mode)."""

    def __init__(self, *seed):
        self.key = repr(seed).encode()
        self.n = 0
        self.buf = b""

    def take(self, k):
        while len(self.buf) < k:
            self.buf += hashlib.sha256(self.key + struct.pack("<Q", self.n)).digest()
            self.n += 1
        out, self.buf = self.buf[:k], self.buf[k:]
        return out

    def int(self, lo, hi):
        return lo + int.from_bytes(self.take(8), "little") % (hi - lo + 1)


@dataclass
class Tx(TxIds):
    """One template transaction with its serialized forms."""
    base: bytes      # without witness: the txid is its sha256d
    full: bytes      # with witness when segwit, else equal to base
    fee: int
    sigops: int
    segwit: bool

    @property
    def weight(self):
        return len(self.base) * 3 + len(self.full)

    def entry(self):
        return {
            "data": self.full.hex(),
            "txid": display(self.txid),
            "hash": display(self.wtxid),
            "depends": [],
            "fee": self.fee,
            "sigops": self.sigops,
            "weight": self.weight,
        }


def make_tx(seed, index, segwit, pad=0):
    """A plausible one-input transaction: pays a P2WPKH output and change,
    plus an OP_RETURN output of `pad` bytes when asked."""
    s = _Stream("tx", seed, index)
    version = struct.pack("<I", 2)
    prevout = s.take(32) + struct.pack("<I", s.int(0, 3))
    if segwit:
        script_sig = b""
    else:
        script_sig = bytes([71]) + s.take(71) + bytes([33]) + b"\x02" + s.take(32)
    vin = compact_size(1) + prevout + compact_size(len(script_sig)) + script_sig + b"\xfd\xff\xff\xff"
    outs = [
        (s.int(10_000, 5_000_000), b"\x00\x14" + s.take(20)),
        (s.int(10_000, 5_000_000), b"\x76\xa9\x14" + s.take(20) + b"\x88\xac"),
    ]
    if pad:
        data = s.take(pad)
        if len(data) < 76:
            push = bytes([len(data)])
        elif len(data) <= 255:
            push = b"\x4c" + bytes([len(data)])
        else:
            push = b"\x4d" + struct.pack("<H", len(data))
        outs.append((0, b"\x6a" + push + data))
    vout = compact_size(len(outs)) + b"".join(struct.pack("<Q", v) + compact_size(len(sc)) + sc for v, sc in outs)
    locktime = struct.pack("<I", 0)
    base = version + vin + vout + locktime
    if segwit:
        witness = compact_size(2) + bytes([71]) + s.take(71) + bytes([33]) + b"\x03" + s.take(32)
        full = version + b"\x00\x01" + vin + vout + witness + locktime
        sigops = 1 + 4  # the witness key spend, and the P2PKH output scaled by 4
    else:
        full = base
        sigops = 4 + 4
    fee = s.int(200, 50_000)
    return Tx(base, full, fee, sigops, segwit)


def make_txs(tx_count, seed=1, segwit_every=2, pad=0):
    """`tx_count` transactions; every `segwit_every`-th one (from the first)
    is segwit (0: none)."""
    return [make_tx(seed, i, segwit_every > 0 and i % segwit_every == 0, pad) for i in range(tx_count)]


def witness_commitment_script(txs):
    """The default_witness_commitment script for these transactions: the
    coinbase's witness id is all zero and the reserved value is 32 zeros."""
    return qen_chain.witness_commitment_script(t.wtxid for t in txs)


def make_template(prev_hash, height, tx_count=3, seed=1, segwit_every=2, pad=0, curtime=None, bits="207fffff",
                  rules=("csv", "!segwit", "taproot", "!blake2b"), txs=None, coinbasevalue=None):
    """A complete getblocktemplate answer. `prev_hash` is the previous block
    hash text (display order); the coinbase value is the subsidy and the
    fees unless given."""
    if txs is None:
        txs = make_txs(tx_count, seed, segwit_every, pad)
    now = int(time.time()) if curtime is None else curtime
    fees = sum(t.fee for t in txs)
    return {
        "capabilities": ["proposal"],
        "version": 0x20000000,
        "rules": list(rules),
        "vbavailable": {},
        "vbrequired": 0,
        "previousblockhash": prev_hash,
        "transactions": [t.entry() for t in txs],
        "coinbaseaux": {},
        "coinbasevalue": SUBSIDY + fees if coinbasevalue is None else coinbasevalue,
        "longpollid": prev_hash + str(height),
        "target": "7fffff" + "00" * 29,
        "mintime": now - 600,
        "mutable": ["time", "transactions", "prevblock"],
        "noncerange": "00000000ffffffff",
        "sigoplimit": 80000,
        "sizelimit": 4000000,
        "weightlimit": 4000000,
        "curtime": now,
        "bits": bits,
        "height": height,
        "default_witness_commitment": witness_commitment_script(txs).hex(),
    }


def source(tx_count=3, seed=1, segwit_every=2, pad=0, **kw):
    """A template source for FakeNode.template_source that follows the
    node's tip: the previous block is the node's best hash, the height one
    above its height."""
    txs = make_txs(tx_count, seed, segwit_every, pad)

    def serve(node, params):
        with node.lock:
            prev, height = node.best_hash, node.height + 1
        return make_template(prev, height, txs=txs, **kw)

    return serve


def transactions_of(template):
    """(txid, raw bytes) of a template's transactions, internal order."""
    return [(bytes.fromhex(t["txid"])[::-1], bytes.fromhex(t["data"])) for t in template["transactions"]]


# -- refusals ---------------------------------------------------------------

MISSING = "Missing data from GBT JSON ({})"
TOO_MANY = "ORVEL Gateway does not support blocks with more than 16383 transactions"
MISSING_FEE = "Missing or unknown fee in a GBT transaction; the coinbase value cannot be derived without it"
REDUCED_DATA = "payout script over the reduced_data limit"


@dataclass
class Refusal:
    name: str
    template: dict
    text: str         # the refusal's display text (what LastNodeError and the dashboard show)
    log_line: str     # the error line the template loop logs for it
    needs_long_payout: bool = False  # refused only while the payout script is over 34 bytes
    extra: dict = field(default_factory=dict)


def _set(key, value):
    def f(t):
        t[key] = value
    return f


def _drop(key):
    def f(t):
        t.pop(key, None)
    return f


def _tx_set(key, value):
    def f(t):
        t["transactions"][0][key] = value
    return f


def _tx_drop(key):
    def f(t):
        t["transactions"][0].pop(key, None)
    return f


def _add_rule(rule):
    def f(t):
        t["rules"] = list(t.get("rules", [])) + [rule]
    return f


def _too_many(t):
    one = make_tx(99, 0, False)
    t["transactions"] = [one.entry()] * (MAX_TRANSACTIONS + 1)


_CASES = [
    ("height missing", _drop("height"), MISSING.format("height")),
    ("height as text", _set("height", "101"), MISSING.format("height")),
    ("height fraction", _set("height", 101.0), MISSING.format("height")),
    ("coinbasevalue zero", _set("coinbasevalue", 0), MISSING.format("coinbasevalue")),
    ("mintime missing", _drop("mintime"), MISSING.format("mintime")),
    ("sigoplimit negative", _set("sigoplimit", -1), MISSING.format("sigoplimit")),
    ("curtime zero", _set("curtime", 0), MISSING.format("curtime")),
    ("sizelimit exponent", _set("sizelimit", 4e6), MISSING.format("sizelimit")),
    ("weightlimit missing", _drop("weightlimit"), MISSING.format("weightlimit")),
    ("version text", _set("version", "536870912"), MISSING.format("version")),
    ("bits seven characters", _set("bits", "207ffff"), MISSING.format("bits")),
    ("bits not hex", _set("bits", "207fffzz"), MISSING.format("bits")),
    ("previousblockhash short", lambda t: t.update(previousblockhash=t["previousblockhash"][:63]),
     MISSING.format("previousblockhash")),
    ("default_witness_commitment short", _set("default_witness_commitment", "6a" * 18 + "0"),
     MISSING.format("default_witness_commitment")),
    ("transactions missing", _drop("transactions"), MISSING.format("transactions")),
    ("too many transactions", _too_many, TOO_MANY),
    ("txid bad", _tx_set("txid", "zz" * 32), MISSING.format("txid")),
    ("hash missing", _tx_drop("hash"), MISSING.format("hash")),
    ("fee missing", _tx_drop("fee"), MISSING_FEE),
    ("fee negative", _tx_set("fee", -1), MISSING_FEE),
    ("data odd", _tx_set("data", "abc"), MISSING.format("data")),
]


def refusals(prev_hash, height, curtime=None):
    """One template per refusal, each otherwise valid, with its texts. The
    reduced_data refusal is last and applies only to a payout script over 34
    bytes (a pool's script; no configured address gives one)."""
    base = make_template(prev_hash, height, tx_count=2, curtime=curtime)
    out = []
    for name, mutate, text in _CASES:
        t = copy.deepcopy(base)
        mutate(t)
        line = "template refused: " + text if text == MISSING_FEE else text
        out.append(Refusal(name, t, text, line))
    t = copy.deepcopy(base)
    _add_rule("reduced_data")(t)
    out.append(Refusal("reduced_data with a long payout script", t, REDUCED_DATA, "template refused: " + REDUCED_DATA,
                       needs_long_payout=True))
    return out


def without_blake2b_rule(prev_hash, height, **kw):
    """A valid template whose rules lack "!blake2b": parsed, but the gateway
    serves no work for it."""
    return make_template(prev_hash, height, rules=("csv", "!segwit", "taproot"), **kw)

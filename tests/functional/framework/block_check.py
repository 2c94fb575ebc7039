"""An independent check of a block as the gateway submits it to the node,
written from the chain's formats alone (standard library only, no code
shared with the gateway):

- the 164-byte node block header: version with bit 31, previous block,
  merkle root, time, bits, nonce, miner time, extranonce, transaction
  count, flags, mask bits, proof-of-work key, height, hook value;
- the transaction count, the coinbase (one null input, a BIP34 height
  push, a scriptSig of at most 100 bytes, outputs within the allowed
  value) and every other transaction, which must be the template's, in
  order;
- the merkle root over the transaction ids and the witness commitment
  over the witness ids;
- the proof of work: BLAKE2b-256 of the 80-byte header (previous-block
  commitment, nonce, miner time, the commitment P over the merge-mining
  hook), compared big-endian with the target of the bits.

    verdict = check_block(raw_bytes, served_templates)
    verdict.ok, verdict.errors, verdict.pow_hash, verdict.variant
"""
import struct
from dataclasses import dataclass, field

from qen_chain import WITNESS_PREFIX, TxIds, blake2b_256, merkle_root, tagged_hash, witness_commitment_script

HEADER_SIZE = 164
MAX_COINBASE_SCRIPT = 100

TAG_HEADER = b"Bitcoin block header 1"
TAG_HOOK = b"Merge-mining hook"
TAG_KEY = b"Bitcoin block hash PoW XOR key"
TAG_PREVBLOCK = b"Bitcoin prevblock header, hashed"


def target_from_bits(bits):
    """The 256-bit target of compact bits, or None when it does not decode."""
    exponent = bits >> 24
    mantissa = bits & 0x007FFFFF
    if bits & 0x00800000 and mantissa:
        return None
    target = mantissa >> (8 * (3 - exponent)) if exponent <= 3 else mantissa << (8 * (exponent - 3))
    return target if target < (1 << 256) else None


class Truncated(Exception):
    pass


class Reader:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise Truncated(f"needs {n} bytes at offset {self.pos}, has {len(self.data) - self.pos}")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def compact(self):
        n = self.u8()
        if n == 0xFD:
            return self.u16()
        if n == 0xFE:
            return self.u32()
        if n == 0xFF:
            return self.u64()
        return n

    def left(self):
        return len(self.data) - self.pos


@dataclass
class NodeHeader:
    version: int
    prev_hash: bytes  # internal order
    merkle_root: bytes
    time: int
    bits: int
    nonce: bytes
    ntime_hi: bytes
    extranonce: bytes
    ntime_lo: bytes
    tx_count: int
    flags: int
    mask_bits: int
    pow_key: bytes
    height: int
    hook_value: bytes


def parse_node_header(raw):
    r = Reader(raw)
    return NodeHeader(
        version=r.u32(), prev_hash=r.take(32), merkle_root=r.take(32), time=r.u32(), bits=r.u32(),
        nonce=r.take(8), ntime_hi=r.take(4), extranonce=r.take(16), ntime_lo=r.take(4), tx_count=r.u16(),
        flags=r.u8(), mask_bits=r.u8(), pow_key=r.take(16), height=r.u32(), hook_value=r.take(32))


def prevblock_commitment(prev_hash):
    c = tagged_hash(TAG_PREVBLOCK, prev_hash[::-1])
    return b"\x00" * 6 + c[6:]


def pow_hash(h):
    """The proof-of-work hash of a node header of kind 0 (flags 0)."""
    record = (struct.pack("<I", h.version | 0x80000000) + h.prev_hash[::-1] + struct.pack("<I", h.height) +
              h.merkle_root + struct.pack("<I", h.time) + b"\x00" + struct.pack("<I", h.bits) +
              struct.pack("<I", h.tx_count) + bytes([h.flags, h.mask_bits]) + tagged_hash(TAG_KEY, h.pow_key))
    assert len(record) == 119
    h1 = tagged_hash(TAG_HEADER, record)
    h2 = tagged_hash(TAG_HOOK, h1 + b"\x00" * 32 + h.hook_value)
    p = blake2b_256(b"\x00" * 4 + h2 + h.extranonce)
    header80 = prevblock_commitment(h.prev_hash) + h.nonce + h.ntime_lo + h.ntime_hi + p
    assert len(header80) == 80
    return blake2b_256(header80)


@dataclass
class Tx(TxIds):
    base: bytes  # without witness; the txid is its sha256d
    full: bytes  # as serialized in the block
    inputs: list  # (prevout 36 bytes, script, sequence)
    outputs: list  # (value, script)
    segwit: bool


def parse_tx(r):
    start = r.pos
    version = r.take(4)
    segwit = r.left() >= 2 and r.data[r.pos] == 0 and r.data[r.pos + 1] == 1
    if segwit:
        r.take(2)
    body = r.pos
    inputs = []
    for _ in range(r.compact()):
        prevout = r.take(36)
        script = r.take(r.compact())
        inputs.append((prevout, script, r.u32()))
    outputs = []
    for _ in range(r.compact()):
        value = r.u64()
        outputs.append((value, r.take(r.compact())))
    body_end = r.pos
    if segwit:
        for _ in inputs:
            for _ in range(r.compact()):
                r.take(r.compact())
    locktime = r.take(4)
    full = r.data[start:r.pos]
    base = version + r.data[body:body_end] + locktime
    return Tx(base, full, inputs, outputs, segwit)


def bip34_height(script):
    """The height pushed first by a coinbase scriptSig, or None."""
    if not script:
        return None
    op = script[0]
    if op == 0:
        return 0
    if 0x51 <= op <= 0x60:
        return op - 0x50
    if 1 <= op <= 8 and len(script) > op:
        return int.from_bytes(script[1:1 + op], "little")
    return None


@dataclass
class Verdict:
    ok: bool = False
    errors: list = field(default_factory=list)
    pow_hash: str = ""  # 64 hex digits in the order the hash function gives them
    variant: str = ""  # "full" or "empty"
    height: int = 0
    template: dict = None

    def __bool__(self):
        return self.ok


def _template_errors(header, coinbase, txs, template):
    """What does not match one served template."""
    errors = []
    if header.version != (template["version"] | 0x80000000) & 0xFFFFFFFF:
        errors.append(f"version {header.version:#x}, template {template['version']:#x} with bit 31")
    if header.bits != int(template["bits"], 16):
        errors.append(f"bits {header.bits:08x}, template {template['bits']}")
    if header.time != template["curtime"] & 0xFFFFFFFF:
        errors.append(f"time {header.time}, template curtime {template['curtime']}")
    if header.height != template["height"]:
        errors.append(f"header height {header.height}, template {template['height']}")
    tmpl_txs = [bytes.fromhex(t["data"]) for t in template["transactions"]]
    fees = sum(t["fee"] for t in template["transactions"])
    if txs:
        if [t.full for t in txs] != tmpl_txs:
            errors.append("transactions differ from the template's")
        allowed = template["coinbasevalue"]
    else:
        allowed = template["coinbasevalue"] - fees
    paid = sum(v for v, _ in coinbase.outputs)
    if paid > allowed:
        errors.append(f"coinbase pays {paid}, more than the {allowed} allowed")
    if bip34_height(coinbase.inputs[0][1]) != template["height"]:
        errors.append("coinbase scriptSig does not begin with the template height")
    return errors


def check_block(raw, templates=()):
    """Checks one submitted block against the templates the node served
    (newest last). The verdict names every problem found."""
    v = Verdict()
    try:
        if len(raw) < HEADER_SIZE + 1:
            v.errors.append(f"block of {len(raw)} bytes is shorter than a header and a count")
            return v
        header = parse_node_header(raw[:HEADER_SIZE])
        v.height = header.height
        r = Reader(raw, HEADER_SIZE)
        count = r.compact()
        txs = [parse_tx(r) for _ in range(count)]
        if r.left():
            v.errors.append(f"{r.left()} bytes after the last transaction")
    except Truncated as e:
        v.errors.append(f"truncated: {e}")
        return v
    if count == 0:
        v.errors.append("no coinbase")
        return v
    coinbase, others = txs[0], txs[1:]
    v.variant = "full" if others else "empty"

    # Header fields the gateway fills itself.
    if count != header.tx_count:
        v.errors.append(f"header counts {header.tx_count} transactions, the block has {count}")
    if not header.version & 0x80000000:
        v.errors.append("header version lacks bit 31")
    if header.flags != 0:
        v.errors.append(f"header flags {header.flags}, expected 0")
    if header.mask_bits != 0 or header.pow_key != b"\x00" * 16 or header.hook_value != b"\x00" * 32:
        v.errors.append("mask bits, proof-of-work key or hook value not zero")

    # The coinbase.
    if coinbase.segwit:
        v.errors.append("coinbase carries a witness")
    if len(coinbase.inputs) != 1 or coinbase.inputs[0][0] != b"\x00" * 32 + b"\xff" * 4:
        v.errors.append("coinbase does not spend the one null input")
    elif not 2 <= len(coinbase.inputs[0][1]) <= MAX_COINBASE_SCRIPT:
        v.errors.append(f"coinbase scriptSig of {len(coinbase.inputs[0][1])} bytes")
    elif bip34_height(coinbase.inputs[0][1]) != header.height:
        v.errors.append("coinbase scriptSig does not begin with the header height")

    # Merkle root and witness commitment.
    if merkle_root([t.txid for t in txs]) != header.merkle_root:
        v.errors.append("merkle root does not match the transactions")
    commitments = [s for _, s in coinbase.outputs if len(s) >= 38 and s[:6] == WITNESS_PREFIX]
    if commitments:
        if commitments[-1][:38] != witness_commitment_script(t.wtxid for t in others):
            v.errors.append("witness commitment does not match the transactions")
    elif any(t.segwit for t in others):
        v.errors.append("segwit transactions without a witness commitment")

    # Proof of work.
    digest = pow_hash(header) if header.flags == 0 else None
    v.pow_hash = digest.hex() if digest else ""
    target = target_from_bits(header.bits)
    if target is None:
        v.errors.append(f"bits {header.bits:08x} do not decode")
    elif digest is None or int.from_bytes(digest, "big") > target:
        v.errors.append("high-hash: proof of work above the target of the bits")

    # The template the block was built from: one served for its previous
    # block that matches in every field (the newest first).
    prev_text = header.prev_hash[::-1].hex()
    candidates = [t for t in reversed(list(templates)) if t["previousblockhash"].lower() == prev_text]
    if not candidates:
        v.errors.append(f"previous block {prev_text} is not that of any template the node served")
    else:
        best = None
        for t in candidates:
            errs = _template_errors(header, coinbase, others, t)
            if not errs:
                v.template = t
                best = []
                break
            if best is None or len(errs) < len(best):
                best = errs
        v.errors.extend(best)
    v.ok = not v.errors
    return v

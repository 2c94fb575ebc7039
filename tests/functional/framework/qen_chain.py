"""Chain primitives the functional tests' own models share: the template
builder (qen_templates.py), the block check (block_check.py), the fake node
and the test miner. Written from the chain's formats alone, standard library
only and with no code shared with the gateway, so that what these models
build and check stays an outside view of the gateway's C++.

Hashes are bytes in internal order.
"""
import hashlib
import struct

# The witness commitment output's script starts with OP_RETURN, a 36-byte
# push and these four bytes.
WITNESS_MAGIC = bytes.fromhex("aa21a9ed")
WITNESS_PREFIX = b"\x6a\x24" + WITNESS_MAGIC


def sha256(b):
    return hashlib.sha256(b).digest()


def sha256d(b):
    return sha256(sha256(b))


def tagged_hash(tag, data):
    """SHA-256 of the tag's SHA-256 twice and the data (BIP340's form)."""
    t = sha256(tag)
    return sha256(t + t + data)


def blake2b_256(b):
    return hashlib.blake2b(b, digest_size=32).digest()


def compact_size(n):
    if n <= 252:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def merkle_root(hashes):
    """Bitcoin's merkle root (odd levels repeat their last entry); 32 zero
    bytes for no hashes."""
    level = list(hashes)
    if not level:
        return b"\x00" * 32
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [sha256d(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def witness_commitment_script(wtxids):
    """The witness commitment output script for a block whose transactions
    after the coinbase have these witness ids: the coinbase's own counts as
    all zero, and the reserved value is 32 zero bytes."""
    root = merkle_root([b"\x00" * 32] + list(wtxids))
    return WITNESS_PREFIX + sha256d(root + b"\x00" * 32)


class TxIds:
    """The ids of a transaction that keeps `base` (serialized without its
    witness) and `full` (serialized as in a block)."""

    @property
    def txid(self):
        return sha256d(self.base)

    @property
    def wtxid(self):
        return sha256d(self.full)

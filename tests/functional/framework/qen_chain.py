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


# -- segwit addresses (BIP173 / BIP350) --------------------------------------

BECH32_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
_BECH32_CONST = {"bech32": 1, "bech32m": 0x2BC830A3}


def _bech32_polymod(values):
    gen = (0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3)
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            if (top >> i) & 1:
                chk ^= gen[i]
    return chk


def _hrp_expand(hrp):
    return [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]


def _regroup(data, frombits, tobits, pad):
    acc = bits = 0
    out = []
    maxv = (1 << tobits) - 1
    for value in data:
        acc = (acc << frombits) | value
        bits += frombits
        while bits >= tobits:
            bits -= tobits
            out.append((acc >> bits) & maxv)
    if pad and bits:
        out.append((acc << (tobits - bits)) & maxv)
    elif not pad and (bits >= frombits or (acc << (tobits - bits)) & maxv):
        return None
    return out


def segwit_address(version, program, hrp="bc"):
    """The address of a witness program: Bech32 for version 0, Bech32m
    above."""
    data = [version] + _regroup(program, 8, 5, True)
    const = _BECH32_CONST["bech32" if version == 0 else "bech32m"]
    pm = _bech32_polymod(_hrp_expand(hrp) + data + [0] * 6) ^ const
    return hrp + "1" + "".join(BECH32_CHARSET[d] for d in data + [(pm >> 5 * (5 - i)) & 31 for i in range(6)])


def decode_segwit_address(text, hrp="bc"):
    """(version, program bytes) of a valid segwit address, else None."""
    if not isinstance(text, str) or text.lower() != text and text.upper() != text:
        return None
    text = text.lower()
    pos = text.rfind("1")
    if text[:pos] != hrp or pos + 7 > len(text) or len(text) > 90:
        return None
    if any(c not in BECH32_CHARSET for c in text[pos + 1:]):
        return None
    data = [BECH32_CHARSET.find(c) for c in text[pos + 1:]]
    const = _bech32_polymod(_hrp_expand(hrp) + data)
    if not data or const not in _BECH32_CONST.values():
        return None
    version = data[0]
    program = _regroup(data[1:-6], 5, 8, False)
    if program is None or version > 16 or not 2 <= len(program) <= 40:
        return None
    if version == 0 and len(program) not in (20, 32):
        return None
    if const != _BECH32_CONST["bech32" if version == 0 else "bech32m"]:
        return None
    return version, bytes(program)


def segwit_script(version, program):
    """The output script of a witness program."""
    return bytes([0x50 + version if version else 0, len(program)]) + bytes(program)


def script_address(script, hrp="bc"):
    """The segwit address an output script pays, or None for any other."""
    if 4 <= len(script) <= 42 and script[1] == len(script) - 2 and (script[0] == 0 or 0x51 <= script[0] <= 0x60):
        return segwit_address(0 if script[0] == 0 else script[0] - 0x50, script[2:], hrp)
    return None

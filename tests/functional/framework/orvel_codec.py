"""A second, independent model of the ORVEL pool link's wire format, for the
fake pool and for the known-answer vectors of the C++ unit tests.

It covers both ends of a connection: the masked frame headers, the channel
nonces, the gateway's sealed and signed hello and the pool's response, the
encrypted channel frames, and every mining message in both directions
(coinbaser request and response, share submission and response, pool
configurations, migration requests, anti-block-withholding messages,
validation requests and replies with their short ids and fold).

Built on PyNaCl, hashlib and qen_chain.py only; run with /usr/bin/python3.
The fixed protocol values are read from core/src/kovan_constants.h (frames)
and gateway/src/orvel/constants.h (validation replies) so that the two
implementations cannot drift apart silently.
"""
import hashlib
import pathlib
import re
import struct

import nacl.bindings as nb
from nacl.public import PrivateKey, SealedBox
from nacl.signing import SigningKey, VerifyKey

from qen_chain import tagged_hash

ROOT = pathlib.Path(__file__).resolve().parents[3]
M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF

MAX_CMD_LEN = (1 << 22) - 1
MAX_CHANNEL_PLAINTEXT = MAX_CMD_LEN - 16

FRAME_HELLO = 1
FRAME_HELLO_RESPONSE = 2
FRAME_MINING = 5
FRAME_SERVER_MESSAGE = 7


class CodecError(Exception):
    """A message that does not decode."""


# ---------------------------------------------------------------------------
# Fixed protocol values


def _read_constants():
    text = (ROOT / "core" / "src" / "kovan_constants.h").read_text() + (
        ROOT / "gateway" / "src" / "orvel" / "constants.h"
    ).read_text()

    def u32(name):
        m = re.search(r"\b%s\s*=\s*(0x[0-9a-fA-F]+|\d+)" % name, text)
        if not m:
            raise RuntimeError("constant %s not found" % name)
        return int(m.group(1), 0)

    def array(name, size):
        m = re.search(r"\b%s\[%d\]\s*=\s*\{([^}]*)\}" % (name, size), text)
        if not m:
            raise RuntimeError("constant %s not found" % name)
        values = [int(v, 0) for v in m.group(1).replace("\n", " ").split(",") if v.strip()]
        if len(values) != size:
            raise RuntimeError("constant %s has %d bytes" % (name, len(values)))
        return bytes(values)

    return {
        "mask_seed": u32("kOrvelMaskSeed"),
        "initial_mask": u32("kOrvelInitialMask"),
        "nonce_offset": u32("kOrvelNonceOffset"),
        "block_addend": u32("kOrvelBlockAddend"),
        "nonce_split": u32("kOrvelNonceSplit"),
        "short_id_key_mask": array("kOrvelShortIdKeyMask", 16),
        "fold_start": array("kOrvelWtxidFoldStart", 32),
    }


CONSTANTS = _read_constants()
MASK_SEED = CONSTANTS["mask_seed"]
INITIAL_MASK = CONSTANTS["initial_mask"]
NONCE_OFFSET = CONSTANTS["nonce_offset"]
BLOCK_ADDEND = CONSTANTS["block_addend"]
NONCE_SPLIT = CONSTANTS["nonce_split"]
SHORT_ID_KEY_MASK = CONSTANTS["short_id_key_mask"]
FOLD_START = CONSTANTS["fold_start"]


# ---------------------------------------------------------------------------
# Little helpers


def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v & M32)


def u64(v):
    return struct.pack("<Q", v & M64)


class Reader:
    """Reads little-endian fields; running short raises CodecError naming
    the field."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def left(self):
        return len(self.data) - self.pos

    def take(self, n, field="field"):
        if n < 0 or self.left() < n:
            raise CodecError("truncated: " + field)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def byte(self, field="byte"):
        return self.take(1, field)[0]

    def u16(self, field="u16"):
        return struct.unpack("<H", self.take(2, field))[0]

    def u32(self, field="u32"):
        return struct.unpack("<I", self.take(4, field))[0]

    def u64(self, field="u64"):
        return struct.unpack("<Q", self.take(8, field))[0]

    def rest(self):
        return self.take(self.left())


def strip_kind(payload, kind):
    """Decoders accept their payload with or without the kind byte."""
    payload = bytes(payload)
    if payload[:1] == bytes([kind]):
        return payload[1:]
    return payload


def lossy_text(raw):
    return bytes(raw).decode("utf-8", errors="replace")


# ---------------------------------------------------------------------------
# MurmurHash3 (x86, 32-bit), the header mask and the nonce derivation


def _rotl(x, r):
    return ((x << r) | (x >> (32 - r))) & M32


def murmur3_32(data, seed, addend=0):
    """MurmurHash3_x86_32 of any byte string. `addend` is added to each
    block after its first multiplication (0 gives the standard hash)."""
    c1, c2 = 0xCC9E2D51, 0x1B873593
    data = bytes(data)
    h = seed & M32
    nblocks = len(data) // 4
    for i in range(nblocks):
        k = int.from_bytes(data[4 * i:4 * i + 4], "little")
        k = (k * c1) & M32
        k = (k + addend) & M32
        k = _rotl(k, 15)
        k = (k * c2) & M32
        h ^= k
        h = _rotl(h, 13)
        h = (h * 5 + 0xE6546B64) & M32
    tail = data[4 * nblocks:]
    k = 0
    if len(tail) >= 3:
        k ^= tail[2] << 16
    if len(tail) >= 2:
        k ^= tail[1] << 8
    if len(tail) >= 1:
        k ^= tail[0]
        k = (k * c1) & M32
        k = _rotl(k, 15)
        k = (k * c2) & M32
        h ^= k
    h ^= len(data)
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & M32
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & M32
    h ^= h >> 16
    return h


def mask_step(x):
    """M(x): the next header mask after x."""
    return murmur3_32(u32(x), MASK_SEED)


def nonce_hash(y):
    """H(y): M with the block addend."""
    return murmur3_32(u32(y), MASK_SEED, BLOCK_ADDEND)


def derive_channel_nonces(session_value, connection_sign_public):
    """Returns (gateway receive nonce, gateway send nonce), 24 bytes each.
    The pool sends with the first and receives with the second."""
    k = int.from_bytes(bytes(connection_sign_public)[7:11], "little")
    words = [nonce_hash(((session_value + NONCE_OFFSET) & M32) ^ k)]
    for _ in range(5):
        words.append(nonce_hash(~words[-1] & M32))
    receive = b"".join(u32(w) for w in words)
    send = b"".join(u32(w ^ NONCE_SPLIT) for w in words)
    return receive, send


def nonce_plus_one(nonce):
    value = (int.from_bytes(nonce, "little") + 1) % (1 << 192)
    return value.to_bytes(24, "little")


# ---------------------------------------------------------------------------
# Headers


class Header:
    def __init__(self, cmd_len=0, reserved=0, is_signed=False, is_encrypted_pubkey=False,
                 is_encrypted_channel=False, proto_cmd=0):
        self.cmd_len = cmd_len
        self.reserved = reserved
        self.is_signed = bool(is_signed)
        self.is_encrypted_pubkey = bool(is_encrypted_pubkey)
        self.is_encrypted_channel = bool(is_encrypted_channel)
        self.proto_cmd = proto_cmd

    def word(self):
        if not 0 <= self.cmd_len <= MAX_CMD_LEN:
            raise ValueError("cmd_len out of range")
        return (self.cmd_len | (self.reserved & 3) << 22 | int(self.is_signed) << 24
                | int(self.is_encrypted_pubkey) << 25 | int(self.is_encrypted_channel) << 26
                | (self.proto_cmd & 0x1F) << 27)

    @classmethod
    def from_word(cls, w):
        return cls(w & MAX_CMD_LEN, (w >> 22) & 3, (w >> 24) & 1, (w >> 25) & 1, (w >> 26) & 1, w >> 27)

    def debug_text(self):
        b = lambda v: "true" if v else "false"  # noqa: E731
        return ("Header { cmd_len: %d, reserved: %d, is_signed: %s, is_encrypted_pubkey: %s, "
                "is_encrypted_channel: %s, proto_cmd: %d }"
                % (self.cmd_len, self.reserved, b(self.is_signed), b(self.is_encrypted_pubkey),
                   b(self.is_encrypted_channel), self.proto_cmd))

    def __eq__(self, other):
        return isinstance(other, Header) and self.word() == other.word()

    def __repr__(self):
        return self.debug_text()


# ---------------------------------------------------------------------------
# Key sets


class KeySet:
    """An Ed25519 signing pair and an X25519 box pair."""

    def __init__(self, sign_seed, box_secret):
        self.signing = SigningKey(bytes(sign_seed))
        self.sign_public = bytes(self.signing.verify_key)
        self.sign_secret = bytes(sign_seed) + self.sign_public  # libsodium form
        self.box_private = PrivateKey(bytes(box_secret))
        self.box_secret = bytes(box_secret)
        self.box_public = bytes(self.box_private.public_key)

    @classmethod
    def random(cls):
        import os
        return cls(os.urandom(32), os.urandom(32))

    def file_bytes(self):
        """The 160-byte key file layout."""
        return self.sign_public + self.sign_secret + self.box_public + self.box_secret

    def pubkey_text(self):
        """The 128-character form of orvel.pool_pubkey."""
        return (self.sign_public + self.box_public).hex()


def sign(keys, message):
    return keys.signing.sign(bytes(message)).signature


def verify(sign_public, message, signature):
    try:
        VerifyKey(bytes(sign_public)).verify(bytes(message), bytes(signature))
        return True
    except Exception:  # nacl.exceptions.BadSignatureError
        return False


def seal_with(recipient_public, message, ephemeral_secret):
    """crypto_box_seal with a chosen one-time secret: the ephemeral public
    key, then crypto_box under the nonce BLAKE2b-192(epk || recipient)."""
    epk = nb.crypto_scalarmult_base(bytes(ephemeral_secret))
    nonce = hashlib.blake2b(epk + bytes(recipient_public), digest_size=24).digest()
    return epk + nb.crypto_box(bytes(message), nonce, bytes(recipient_public), bytes(ephemeral_secret))


def unseal(keys, sealed):
    return SealedBox(keys.box_private).decrypt(bytes(sealed))


def hello_padding_len(r0):
    return r0 + 1 if r0 < 200 else r0 - 199


# ---------------------------------------------------------------------------
# The gateway's hello (both the building and the pool's reading of it)


def hello_message(identity, connection, agent, session_value, r0, r1, extension=None):
    """The signed hello message. `extension` is None (absent), b"" (present,
    no resume record) or the 40-byte resume record."""
    body = (identity.sign_public + identity.box_public + connection.sign_public + connection.box_public
            + bytes(agent) + b"\x00\xfe" + u32(session_value))
    if extension is not None:
        body += b"OKV\x01"
        if len(extension) == 0:
            body += b"\x00"
        else:
            if len(extension) != 40:
                raise ValueError("a resume record has 40 bytes")
            body += b"\x01" + bytes(extension)
    body += bytes([r1]) * hello_padding_len(r0)
    return body + sign(identity, body)


def hello_frame(identity, connection, pool_box_public, agent, session_value, r0, r1, ephemeral_secret,
                extension=None):
    payload = seal_with(pool_box_public, hello_message(identity, connection, agent, session_value, r0, r1,
                                                       extension), ephemeral_secret)
    header = Header(len(payload), 0, True, True, False, FRAME_HELLO)
    return u32(header.word() ^ INITIAL_MASK) + payload


class Hello:
    """What the pool reads from a hello."""

    def __init__(self):
        self.identity_sign = b""
        self.identity_box = b""
        self.connection_sign = b""
        self.connection_box = b""
        self.agent = b""
        self.session_value = 0
        self.extension = None  # None, b"" or the 40-byte record
        self.padding = b""


def parse_hello_frame(frame, pool_keys):
    """Unmasks, unseals and checks a hello; returns a Hello or raises
    CodecError."""
    frame = bytes(frame)
    if len(frame) < 4:
        raise CodecError("hello truncated")
    header = Header.from_word(int.from_bytes(frame[:4], "little") ^ INITIAL_MASK)
    if header.proto_cmd != FRAME_HELLO or not header.is_signed or not header.is_encrypted_pubkey:
        raise CodecError("unexpected hello header: " + header.debug_text())
    payload = frame[4:4 + header.cmd_len]
    if len(payload) != header.cmd_len:
        raise CodecError("hello truncated")
    try:
        msg = unseal(pool_keys, payload)
    except Exception as e:
        raise CodecError("hello does not unseal: %s" % e)
    if len(msg) < 128 + 2 + 4 + 1 + 64:
        raise CodecError("hello too short")
    body, signature = msg[:-64], msg[-64:]
    if not verify(body[:32], body, signature):
        raise CodecError("hello signature does not verify")
    h = Hello()
    h.identity_sign, h.identity_box = body[0:32], body[32:64]
    h.connection_sign, h.connection_box = body[64:96], body[96:128]
    end = body.find(b"\x00\xfe", 128)
    if end < 0:
        raise CodecError("hello agent not terminated")
    h.agent = body[128:end]
    r = Reader(body[end + 2:])
    h.session_value = r.u32("session value")
    rest = r.rest()
    if rest[:4] == b"OKV\x01":
        if len(rest) < 5 or rest[4] not in (0, 1):
            raise CodecError("bad hello extension")
        if rest[4] == 0:
            h.extension, rest = b"", rest[5:]
        else:
            if len(rest) < 45:
                raise CodecError("hello resume record truncated")
            h.extension, rest = rest[5:45], rest[45:]
    if not 1 <= len(rest) <= 200 or rest != bytes([rest[0]]) * len(rest):
        raise CodecError("bad hello padding")
    h.padding = rest
    return h


# ---------------------------------------------------------------------------
# The pool's response


def response_message(pool_identity, hello, pool_session, motd=b"", extra=b""):
    """The signed response plaintext: the four echoed keys, the pool's
    session keys, the message of the day (NUL-terminated when `extra`
    follows) and the pool's long-term signature."""
    body = (hello.identity_sign + hello.identity_box + hello.connection_sign + hello.connection_box
            + pool_session.sign_public + pool_session.box_public + bytes(motd))
    if extra:
        body += b"\x00" + bytes(extra)
    return body + sign(pool_identity, body)


def response_frame(pool_identity, hello, pool_session, ephemeral_secret, motd=b"", extra=b"",
                   header=None, plaintext=None):
    """The complete response frame, masked with M(NOT session value).
    `header` and `plaintext` let tests send something wrong."""
    if plaintext is None:
        plaintext = response_message(pool_identity, hello, pool_session, motd, extra)
    payload = seal_with(hello.connection_box, plaintext, ephemeral_secret)
    if header is None:
        header = Header(len(payload), 0, True, True, False, FRAME_HELLO_RESPONSE)
    mask = mask_step(~hello.session_value & M32)
    return u32(header.word() ^ mask) + payload


# ---------------------------------------------------------------------------
# The channel, from either end


class Channel:
    """One direction pair of an established connection. Build it with
    gateway_channel() or pool_channel()."""

    def __init__(self, key, send_nonce, receive_nonce, send_mask, receive_mask, sign_keys=None,
                 peer_sign_public=None):
        self.key = bytes(key)
        self.send_nonce = send_nonce
        self.receive_nonce = receive_nonce
        self.send_mask = send_mask
        self.receive_mask = receive_mask
        self.sign_keys = sign_keys  # signs outbound frames when asked
        self.peer_sign_public = peer_sign_public

    def seal(self, proto_cmd, plaintext, signed=False):
        plaintext = bytes(plaintext)
        if signed:
            plaintext += sign(self.sign_keys, plaintext)
        box = nb.crypto_secretbox(plaintext, self.send_nonce, self.key)
        self.send_nonce = nonce_plus_one(self.send_nonce)
        header = Header(len(box), 0, signed, False, True, proto_cmd)
        word = header.word() ^ self.send_mask
        self.send_mask = mask_step(self.send_mask)
        return u32(word) + box

    def decode_header(self, raw4):
        header = Header.from_word(int.from_bytes(bytes(raw4), "little") ^ self.receive_mask)
        self.receive_mask = mask_step(self.receive_mask)
        return header

    def open(self, header, payload):
        if not header.is_encrypted_channel or header.is_encrypted_pubkey:
            raise CodecError("not a channel frame: " + header.debug_text())
        try:
            plain = nb.crypto_secretbox_open(bytes(payload), self.receive_nonce, self.key)
        except Exception:
            raise CodecError("could not decrypt channel message")
        self.receive_nonce = nonce_plus_one(self.receive_nonce)
        if header.is_signed:
            if len(plain) < 64 or not verify(self.peer_sign_public, plain[:-64], plain[-64:]):
                raise CodecError("bad signature")
            plain = plain[:-64]
        return plain

    def split_frames(self, data):
        """Decodes every whole frame in `data`; returns ([(header, plaintext)],
        leftover bytes). The masks only move for whole frames."""
        out = []
        data = bytes(data)
        while len(data) >= 4:
            header = Header.from_word(int.from_bytes(data[:4], "little") ^ self.receive_mask)
            if len(data) < 4 + header.cmd_len:
                break
            self.receive_mask = mask_step(self.receive_mask)
            out.append((header, self.open(header, data[4:4 + header.cmd_len])))
            data = data[4 + header.cmd_len:]
        return out, data


def channel_key(box_public, box_secret):
    return nb.crypto_box_beforenm(bytes(box_public), bytes(box_secret))


def gateway_channel(identity_unused, connection, session_value, pool_session_box_public,
                    pool_session_sign_public):
    receive, send = derive_channel_nonces(session_value, connection.sign_public)
    # The response header used M(NOT session value); the pool's channel
    # frames go on from there.
    return Channel(channel_key(pool_session_box_public, connection.box_secret), send, receive,
                   mask_step(session_value), mask_step(mask_step(~session_value & M32)), None,
                   pool_session_sign_public)


def pool_channel(hello, pool_session):
    receive, send = derive_channel_nonces(hello.session_value, hello.connection_sign)
    # The pool sends with the gateway's receive nonce and mask, and the reverse.
    return Channel(channel_key(hello.connection_box, pool_session.box_secret), receive, send,
                   mask_step(mask_step(~hello.session_value & M32)), mask_step(hello.session_value),
                   pool_session, None)


# ---------------------------------------------------------------------------
# Mining kinds

KIND_COINBASER_REQUEST = 0x10
KIND_COINBASER_RESPONSE = 0x11
KIND_SHARE = 0x27
KIND_VALIDATION = 0x50
KIND_SHARE_RESPONSE = 0x8F
KIND_POOL_CONFIGURATION = 0x99
KIND_MIGRATION = 0xA4
KIND_ABW_RECEIPT = 0xA5
KIND_ABW_ACTIVATION = 0xA6
KIND_ABW_IGNORED = 0xA7
KIND_ABW_ASSIGNMENT = 0xA8
KIND_ABW_REVEAL = 0xA9
KIND_BLOCKNOTIFY = 0xF9

REJECT_REASONS = {
    10: "BadJobId", 11: "BadCoinbaseId", 12: "BadExtranonceSize", 13: "BadTarget", 14: "BadUsername",
    15: "BadCoinbaserId", 16: "BadMerkleCount", 17: "CoinbaseTooLarge", 18: "CoinbaseMissing",
    19: "TargetMismatch", 20: "HashNotZero", 21: "HighHash", 22: "CoinbaseIdMismatch", 23: "BadNtime",
    24: "BadVersion", 25: "StaleBlock", 26: "BadCoinbase", 27: "BadCoinbaseOutputs", 28: "MissingPoolTag",
    29: "DuplicateWork", 30: "Other", 40: "BadBlake2bSection", 41: "HeaderFieldMismatch",
    42: "HeaderMerkleMismatch", 43: "NoSplit", 44: "BadAbwSlot",
}

SHARE_ACCEPTED = 0x50
SHARE_TENTATIVE = 0x55
SHARE_REJECTED = 0x66


# ---- coinbaser request (gateway to pool)

def encode_coinbaser_request(sats, prev_hash):
    if len(prev_hash) != 32:
        raise ValueError("prev_hash has 32 bytes")
    return bytes([KIND_COINBASER_REQUEST]) + u64(sats) + bytes(prev_hash) + b"\xfe"


def decode_coinbaser_request(payload):
    """Returns (sats, prev_hash); bytes after the 0xFE (the random tail) are
    ignored."""
    payload = bytes(payload)
    if len(payload) < 42 or payload[0] != KIND_COINBASER_REQUEST or payload[41] != 0xFE:
        raise CodecError("malformed coinbaser request")
    return struct.unpack("<Q", payload[1:9])[0], payload[9:41]


# ---- coinbaser response (pool to gateway)

def encode_coinbaser_response(total, split_id, outputs, n=None, trailing=b""):
    """outputs: [(value, script)]. `n` overrides the body length field."""
    body = bytes([split_id])
    for value, script in outputs:
        body += u64(value) + u8(len(script)) + bytes(script)
    if n is None:
        n = len(body)
    return bytes([KIND_COINBASER_RESPONSE]) + u64(total) + u32(n) + body + bytes(trailing)


def decode_coinbaser_response(payload):
    """Returns {"total", "id", "outputs": [(script, value)]}, or None when
    malformed."""
    p = strip_kind(payload, KIND_COINBASER_RESPONSE)
    if len(p) < 12:
        return None
    total = struct.unpack("<Q", p[0:8])[0]
    n = struct.unpack("<I", p[8:12])[0]
    if not 1 <= n <= 32767 or len(p) < 12 + n:
        return None
    split_id = p[12]
    body = p[13:12 + n]
    outputs, pos, running = [], 0, 0
    while pos < len(body):
        if len(body) - pos < 8:
            return None
        value = struct.unpack("<Q", body[pos:pos + 8])[0]
        if min(running + value, M64) > total:
            break
        pos += 8
        if pos >= len(body):
            return None
        length = body[pos]
        pos += 1
        if not 2 <= length <= 64 or len(body) - pos < length:
            return None
        outputs.append((body[pos:pos + length], value))
        pos += length
        running += value
        if len(outputs) == 512:
            break
    return {"total": total, "id": split_id, "outputs": outputs}


# ---- share submission (gateway to pool)

def encode_share_submission(slot, selection, block, n_job, q_job, exponent, miner_time, nonce, version,
                            extranonce_tail, username, template_time, job=None, coinbase=None,
                            abw_slot=None, time_flag=0):
    """miner_time and nonce are the 8-byte share values in the order of
    section 0x03. `job` is a dict with prev_hash, marker_offset, bits,
    split_id, height, coinbasevalue, tx_count, total_weight, total_bytes,
    total_sigops, merkle_branch; `coinbase` is (coinb1, coinb2)."""
    if len(miner_time) != 8 or len(nonce) != 8 or len(extranonce_tail) != 12:
        raise ValueError("bad share field length")
    flags = int(bool(block)) | int(bool(n_job)) << 1 | int(bool(q_job)) << 2 | 0x08
    out = bytes([KIND_SHARE, slot, selection, flags, exponent])
    out += bytes(miner_time[:4]) + bytes(nonce[:4]) + u32(version | 0x80000000)
    out += bytes([12]) + bytes(extranonce_tail)
    out += bytes(username) + b"\x00" + bytes([time_flag, 0, 0, 0])
    if job is not None:
        out += b"\x01" + bytes(job["prev_hash"]) + u16(job["marker_offset"]) + u32(job["bits"])
        out += u8(job["split_id"]) + u32(job["height"]) + u64(job["coinbasevalue"]) + u32(job["tx_count"])
        out += u32(job["total_weight"]) + u32(job["total_bytes"]) + u32(job["total_sigops"])
        out += u8(len(job["merkle_branch"])) + b"".join(bytes(h) for h in job["merkle_branch"])
    if coinbase is not None:
        coinb1, coinb2 = coinbase
        out += b"\x02" + u8(selection) + u16(len(coinb1)) + u16(len(coinb2)) + bytes(coinb1) + bytes(coinb2)
    out += b"\x03\x01" + bytes(miner_time) + bytes(nonce)
    out += b"\x04" + u32(template_time)
    if abw_slot is not None:
        out += b"\x05" + u8(abw_slot)
    return out + b"\xfe"


def decode_share_submission(payload):
    """The pool's reading of a share; the random tail after the final 0xFE
    is ignored. Returns a dict."""
    r = Reader(payload)
    if r.byte("kind") != KIND_SHARE:
        raise CodecError("not a share")
    s = {"slot": r.byte("slot"), "selection": r.byte("selection")}
    flags = r.byte("flags")
    if flags & 0xF8 != 0x08:
        raise CodecError("bad share flags %#x" % flags)
    s.update(block=bool(flags & 1), n_job=bool(flags & 2), q_job=bool(flags & 4))
    s["exponent"] = r.byte("exponent")
    s["miner_time_lo"] = r.take(4, "miner time")
    s["nonce_lo"] = r.take(4, "nonce")
    s["version"] = r.u32("version")
    if r.byte("extranonce length") != 12:
        raise CodecError("bad extranonce length")
    s["extranonce_tail"] = r.take(12, "extranonce")
    rest = r.data[r.pos:]
    end = rest.find(b"\x00")
    if end < 0:
        raise CodecError("username not terminated")
    s["username"] = rest[:end]
    r.pos += end + 1
    s["time_flag"] = r.take(4, "time flag")
    s["job"] = s["coinbase"] = s["abw_slot"] = None
    while True:
        section = r.byte("section")
        if section == 0xFE:
            break
        if section == 0x01:
            job = {"prev_hash": r.take(32, "prev hash"), "marker_offset": r.u16("marker"), "bits": r.u32("bits"),
                   "split_id": r.byte("split id"), "height": r.u32("height"), "coinbasevalue": r.u64("value"),
                   "tx_count": r.u32("tx count"), "total_weight": r.u32("weight"),
                   "total_bytes": r.u32("bytes"), "total_sigops": r.u32("sigops")}
            b = r.byte("branch count")
            job["merkle_branch"] = [r.take(32, "branch") for _ in range(b)]
            s["job"] = job
        elif section == 0x02:
            sel = r.byte("coinbase selection")
            l1, l2 = r.u16("coinb1 length"), r.u16("coinb2 length")
            s["coinbase"] = (sel, r.take(l1, "coinb1"), r.take(l2, "coinb2"))
        elif section == 0x03:
            if r.byte("time section version") != 0x01:
                raise CodecError("bad time section")
            s["miner_time"] = r.take(8, "miner time")
            s["nonce"] = r.take(8, "nonce")
        elif section == 0x04:
            s["template_time"] = r.u32("template time")
        elif section == 0x05:
            s["abw_slot"] = r.byte("abw slot")
        else:
            raise CodecError("unknown share section %#x" % section)
    s["tail"] = r.rest()
    return s


# ---- share response (pool to gateway)

def encode_share_response(status, nonce, job_byte, exponent, reason=0, abw=None, trailing=b""):
    """abw: (slot, 32 bytes) for the optional section."""
    out = bytes([KIND_SHARE_RESPONSE, status]) + u16(reason) + u32(nonce) + bytes([job_byte, exponent])
    if abw is not None:
        out += b"\x06" + u8(abw[0]) + bytes(abw[1]) + b"\xfe"
    return out + bytes(trailing)


def decode_share_response(payload):
    p = strip_kind(payload, KIND_SHARE_RESPONSE)
    if len(p) < 3 or p[0] not in (SHARE_ACCEPTED, SHARE_TENTATIVE, SHARE_REJECTED):
        return None
    out = {"status": p[0], "reason": None, "code": None}
    if p[0] == SHARE_REJECTED:
        code = struct.unpack("<H", p[1:3])[0]
        out["code"] = code
        out["reason"] = REJECT_REASONS.get(code)
    if len(p) < 9:
        return None
    out["nonce"] = struct.unpack("<I", p[3:7])[0]
    out["job"] = p[7]
    out["exponent"] = p[8]
    out["abw"] = None
    if len(p) == 44 and p[9] == 0x06 and p[10] <= 15 and p[43] == 0xFE:
        out["abw"] = (p[10], p[11:43])
    return out


# ---- pool configuration (pool to gateway)

def encode_pool_configuration_v1(payout_script, prime_id, tag, min_diff, trailing=b""):
    return (bytes([KIND_POOL_CONFIGURATION, 0x01, len(payout_script)]) + bytes(payout_script) + u32(prime_id)
            + u8(len(tag)) + bytes(tag) + u64(min_diff) + b"\x00\xfe" + bytes(trailing))


def encode_pool_configuration_v3(payout_script, prime_id, resume, tag, min_diff, abw_disabled=False,
                                 trailer=True, disabled_byte=None, trailing=b""):
    if len(resume) != 40:
        raise ValueError("a resume record has 40 bytes")
    flag = int(bool(abw_disabled)) if disabled_byte is None else disabled_byte
    out = (bytes([KIND_POOL_CONFIGURATION, 0x03, len(payout_script)]) + bytes(payout_script) + u64(prime_id)
           + bytes(resume) + u8(len(tag)) + bytes(tag) + u64(min_diff) + bytes([flag]) + b"\xfe")
    if trailer:
        out += b"OTW\x01"
    return out + bytes(trailing)


def decode_pool_configuration(payload):
    """Either form; returns a dict with "version", or None when malformed."""
    p = strip_kind(payload, KIND_POOL_CONFIGURATION)
    try:
        r = Reader(p)
        version = r.byte("version")
        if version not in (1, 3):
            return None
        length = r.byte("script length")
        if length > 83:
            return None
        out = {"version": version, "payout_script": r.take(length, "script")}
        if version == 1:
            out["prime_id"] = r.u32("prime id")
        else:
            out["prime_id"] = r.u64("prime id")
            out["resume"] = r.take(40, "resume")
        tlen = r.byte("tag length")
        if tlen > 81:
            return None
        out["tag"] = r.take(tlen, "tag")
        out["min_diff"] = r.u64("min diff")
        flag = r.byte("flag")
        if version == 3:
            if flag not in (0, 1):
                return None
            out["abw_disabled"] = bool(flag)
        if r.byte("terminator") != 0xFE:
            return None
        if version == 3:
            out["trailer"] = r.left() >= 4 and r.data[r.pos:r.pos + 4] == b"OTW\x01"
        return out
    except CodecError:
        return None


# ---- migration request (pool to gateway)

def encode_migration_return():
    return bytes([KIND_MIGRATION, 0x00, 0x01, 0xFE])


def encode_migration_target(host, port, sign_key, box_key):
    return (bytes([KIND_MIGRATION, 0x00, 0x00]) + u16(len(host)) + bytes(host) + u16(port) + bytes(sign_key)
            + bytes(box_key) + b"\xfe")


def decode_migration_request(payload):
    """Returns "return", (host, port, sign_key, box_key), or None."""
    p = strip_kind(payload, KIND_MIGRATION)
    if len(p) < 2 or p[0] != 0x00:
        return None
    if p[1] == 0x01:
        return "return" if p == b"\x00\x01\xfe" else None
    if p[1] != 0x00 or len(p) < 4:
        return None
    h = struct.unpack("<H", p[2:4])[0]
    if not 1 <= h <= 1023 or len(p) != 71 + h:
        return None
    host = p[4:4 + h]
    if b"\x00" in host:
        return None
    pos = 4 + h
    port = struct.unpack("<H", p[pos:pos + 2])[0]
    if port == 0 or p[-1] != 0xFE:
        return None
    return host, port, p[pos + 2:pos + 34], p[pos + 34:pos + 66]


# ---- anti-block-withholding messages (pool to gateway)

def encode_abw_receipt(slot, pow_hash, revision=0):
    return bytes([KIND_ABW_RECEIPT, revision, slot]) + bytes(pow_hash) + b"\xfe"


def encode_abw_activation(slot, revision=0):
    return bytes([KIND_ABW_ACTIVATION, revision, slot, 0xFE])


def encode_abw_assignment(slot, key_hash, active, revision=0, flags=None):
    f = int(bool(active)) if flags is None else flags
    return bytes([KIND_ABW_ASSIGNMENT, revision, f, slot]) + bytes(key_hash) + b"\xfe"


def encode_abw_reveal(slot, xor_key, revision=0):
    return bytes([KIND_ABW_REVEAL, revision, slot]) + bytes(xor_key) + b"\xfe"


def decode_abw(kind, payload):
    """Decodes one ABW message; returns a dict, or raises CodecError with
    the gateway's error text."""
    r = Reader(strip_kind(payload, kind))

    def need(n, field):
        if r.left() < n:
            raise CodecError("truncated ABW message: " + field)
        return r.take(n)

    revision = need(1, "revision")[0]
    if revision != 0:
        raise CodecError("bad ABW revision %d" % revision)
    out = {}
    if kind == KIND_ABW_ASSIGNMENT:
        flags = need(1, "flags")[0]
        if flags > 1:
            raise CodecError("unknown ABW flags %#x" % flags)
        out["active"] = bool(flags)
    slot = need(1, "slot")[0]
    if slot >= 16:
        raise CodecError("ABW slot %d out of range" % slot)
    out["slot"] = slot
    if kind == KIND_ABW_RECEIPT:
        out["pow_hash"] = need(32, "raw pow hash")
    elif kind == KIND_ABW_ASSIGNMENT:
        out["key_hash"] = need(32, "key hash")
    elif kind == KIND_ABW_REVEAL:
        out["xor_key"] = need(16, "xor key")
    if need(1, "terminator")[0] != 0xFE or r.left() != 0:
        raise CodecError("missing 0xFE terminator or trailing bytes")
    return out


def abw_commitment(xor_key):
    """The commitment of a 16-byte key: the tagged hash with the key tag."""
    return tagged_hash(b"Bitcoin block hash PoW XOR key", bytes(xor_key))


# ---- validation requests and replies

def encode_validation_request(request_type, slot=None, rest=b""):
    out = bytes([KIND_VALIDATION, request_type])
    if slot is not None:
        out += bytes([slot]) + bytes(rest)
    return out


def encode_index_request(slot, indexes, count=None):
    count = len(indexes) if count is None else count
    return encode_validation_request(0x11, slot, u16(count) + b"".join(u16(i) for i in indexes))


def decode_validation_reply(payload):
    """Returns a dict with type, slot, status and the type's fields."""
    r = Reader(strip_kind(payload, KIND_VALIDATION))
    out = {"type": r.byte("type"), "slot": r.byte("slot"), "status": r.byte("status")}
    t = out["type"]
    if t == 0x94:
        out["hash"] = r.take(32, "hash")
        n = r.u32("block length")
        out["block"] = r.take(n, "block")
        if r.byte("terminator") != 0xFE:
            raise CodecError("missing terminator")
    elif out["status"] != 0x01:
        pass
    elif t == 0x90:
        n = r.u16("count")
        out["ids"] = [int.from_bytes(r.take(6, "short id"), "little") for _ in range(n)]
        out["fold"] = None
        if n:
            out["fold"] = r.take(32, "fold")
            if r.byte("terminator") != 0xFE:
                raise CodecError("missing terminator")
    elif t in (0x91, 0x92):
        n = r.u16("count")
        txs = []
        for _ in range(n):
            length = int.from_bytes(r.take(3, "tx length"), "little")
            txs.append(r.take(length, "tx"))
        out["transactions"] = txs
        if r.byte("terminator") != 0xFE:
            raise CodecError("missing terminator")
    out["tail"] = r.rest()
    return out


def siphash24(key, data):
    """The published SipHash-2-4 with a 16-byte key; returns the u64."""
    k0 = int.from_bytes(key[:8], "little")
    k1 = int.from_bytes(key[8:16], "little")
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & M64

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & M64
        v1 = rotl(v1, 13)
        v1 ^= v0
        v0 = rotl(v0, 32)
        v2 = (v2 + v3) & M64
        v3 = rotl(v3, 16)
        v3 ^= v2
        v0 = (v0 + v3) & M64
        v3 = rotl(v3, 21)
        v3 ^= v0
        v2 = (v2 + v1) & M64
        v1 = rotl(v1, 17)
        v1 ^= v2
        v2 = rotl(v2, 32)

    data = bytes(data)
    full = len(data) // 8 * 8
    for i in range(0, full, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m
        rnd()
        rnd()
        v0 ^= m
    last = (len(data) & 0xFF) << 56
    for i, b in enumerate(data[full:]):
        last |= b << (8 * i)
    v3 ^= last
    rnd()
    rnd()
    v0 ^= last
    v2 ^= 0xFF
    for _ in range(4):
        rnd()
    return v0 ^ v1 ^ v2 ^ v3


def short_id_key(gateway_sign_public, pool_sign_public):
    return bytes(a ^ b ^ c for a, b, c in zip(gateway_sign_public[:16], pool_sign_public[:16],
                                              SHORT_ID_KEY_MASK))


def short_id(key, wtxid):
    return siphash24(key, wtxid) & ((1 << 48) - 1)


def fold_wtxids(wtxids):
    words = [int.from_bytes(FOLD_START[8 * i:8 * i + 8], "little") for i in range(4)]
    for h in wtxids:
        for i in range(4):
            words[i] ^= int.from_bytes(bytes(h)[8 * i:8 * i + 8], "little")
    return b"".join(u64(w) for w in words)


def parse_mining_payload(plaintext):
    """Splits a mining-channel plaintext into (kind, payload) with the kind
    byte kept in the payload."""
    plaintext = bytes(plaintext)
    return (plaintext[0] if plaintext else None), plaintext

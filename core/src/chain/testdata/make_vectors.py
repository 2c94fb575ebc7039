#!/usr/bin/python3
"""Known-answer vectors for the chain hashing tests, built with hashlib alone.

Every layout here is written out from the byte tables of the header format,
independently of the C++ code. Run it with the system Python and paste its
output into header_test.cpp:

    /usr/bin/python3 core/src/chain/testdata/make_vectors.py
"""
import hashlib
import struct

TAG_HEADER = b"Bitcoin block header 1"
TAG_HOOK = b"Merge-mining hook"
TAG_KEY = b"Bitcoin block hash PoW XOR key"
TAG_MASK = b"Bitcoin block hash PoW XOR mask"
TAG_PREV = b"Bitcoin prevblock header, hashed"


def sha256(b):
    return hashlib.sha256(b).digest()


def sha256d(b):
    return sha256(sha256(b))


def tagged(tag, data):
    t = sha256(tag)
    return sha256(t + t + data)


def blake(b):
    return hashlib.blake2b(b, digest_size=32).digest()


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


class Record:
    def __init__(self, **kw):
        self.prev_hash = bytes(range(32))
        self.merkle_root = sha256(b"merkle")
        self.hook_value = bytes(32)
        self.extranonce = bytes(range(0x10, 0x20))
        self.pow_key = bytes(16)
        self.version = 0x20000000
        self.time = 0x6650A1B2
        self.bits = 0x1D00FFFF
        self.nonce = bytes(range(0xA0, 0xA8))
        self.ntime_hi = 0x01020304
        self.ntime_lo = 0x6650A1C0
        self.height = 840000
        self.tx_count = 3001
        self.flags = 0
        self.mask_bits = 0
        self.__dict__.update(kw)

    def encode(self):
        out = (self.prev_hash + self.merkle_root + self.hook_value + self.extranonce + self.pow_key +
               u32(self.version) + u32(self.time) + u32(self.bits) + self.nonce + u32(self.ntime_hi) +
               u32(self.ntime_lo) + u32(self.height) + u16(self.tx_count) + bytes([self.flags, self.mask_bits]))
        assert len(out) == 164
        return out

    def adjusted_time(self):
        return (self.time - self.ntime_lo) & 0xFFFFFFFF if self.flags & 4 else self.time

    def mm_record(self, key_hash):
        out = (u32(self.version | 0x80000000) + self.prev_hash[::-1] + u32(self.height) + self.merkle_root +
               u32(self.adjusted_time()) + b"\x00" + u32(self.bits) + u32(self.tx_count) +
               bytes([self.flags, self.mask_bits]) + key_hash)
        assert len(out) == 119
        return out

    def node_header(self):
        out = (u32(self.version | 0x80000000) + self.prev_hash + self.merkle_root + u32(self.adjusted_time()) +
               u32(self.bits) + self.nonce + u32(self.ntime_hi) + self.extranonce + u32(self.ntime_lo) +
               u16(self.tx_count) + bytes([self.flags, self.mask_bits]) + self.pow_key + u32(self.height) +
               self.hook_value)
        assert len(out) == 164
        return out


def prevblock_commitment(prev_hash):
    return bytes(6) + tagged(TAG_PREV, prev_hash[::-1])[6:]


def mask(key, n):
    if key == bytes(16):
        return bytes(32)
    m = bytearray(tagged(TAG_MASK, key))
    for i in range(n // 8):
        m[i] = 0
    m[n // 8] &= 0xFF >> (n % 8)
    return bytes(m)


def pow_header(r, p, h2):
    k = r.flags & 3
    nlo, nhi = r.nonce[:4], r.nonce[4:]
    if k == 0:
        out = prevblock_commitment(r.prev_hash) + nlo + nhi + u32(r.ntime_lo) + u32(r.ntime_hi) + p
    elif k == 1:
        out = r.nonce + u32(r.ntime_hi) + u32(r.ntime_lo) + p + h2
    else:
        out = bytes(48 if k == 2 else 80) + h2 + nlo + nhi + u32(r.ntime_lo) + u32(r.ntime_hi) + p
    assert len(out) == {0: 80, 1: 80, 2: 128, 3: 160}[k]
    return out


def case(name, r, key_hash=None):
    kh = key_hash if key_hash is not None else tagged(TAG_KEY, r.pow_key)
    rec = r.mm_record(kh)
    h1 = tagged(TAG_HEADER, rec)
    h2 = tagged(TAG_HOOK, h1 + bytes(32) + r.hook_value)
    p = blake(bytes(4) + h2 + r.extranonce)
    m = mask(r.pow_key, r.mask_bits)
    hdr = pow_header(r, p, h2)
    pw = blake(hdr)
    fields = [
        ("encoded", r.encode()),
        ("key_hash", kh),
        ("record", rec),
        ("h1", h1),
        ("h2", h2),
        ("p", p),
        ("m", m),
        ("header", hdr),
        ("pow", pw),
        ("node_header", r.node_header()),
    ]
    print("    {%s, %s," % ('"%s"' % name, "true" if key_hash is not None else "false"))
    for k, v in fields:
        print('     "%s",  // %s' % (v.hex(), k))
    print("    },")


def main():
    print("// tagged_hash, sha256d, blake2b_256")
    print('{"tagged", "%s"},' % tagged(b"BIP0340/challenge", b"abc").hex())
    print('{"tagged_empty", "%s"},' % tagged(b"", b"").hex())
    print('{"sha256d", "%s"},' % sha256d(b"abc").hex())
    print('{"blake2b_empty", "%s"},' % blake(b"").hex())
    print('{"blake2b_abc", "%s"},' % blake(b"abc").hex())
    key = bytes(range(1, 17))
    print('{"key_hash", "%s"},' % tagged(TAG_KEY, key).hex())
    for n in (0, 9, 254, 255):
        print('{"mask_%d", "%s"},' % (n, mask(key, n).hex()))
    print('{"prevblock", "%s"},' % prevblock_commitment(bytes(range(32))).hex())
    print()
    print("// merkle roots over sha256(bytes([i])) for i in 0..n-1")
    for n in (1, 2, 3, 5, 8):
        level = [sha256(bytes([i])) for i in range(n)]
        while len(level) > 1:
            if len(level) % 2:
                level.append(level[-1])
            level = [sha256d(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
        print('{%d, "%s"},' % (n, level[0].hex()))
    print()
    print("// header cases")
    case("base", Record())
    case("kind1_hook_key", Record(flags=1, hook_value=bytes([0x77]) * 32, pow_key=key, mask_bits=40))
    case("kind2_time_adjusted", Record(flags=2 | 4, time=5, ntime_lo=9))
    case("kind3", Record(flags=3, tx_count=1))
    case("abw", Record(mask_bits=14 + 32), key_hash=sha256(b"abw commitment"))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Independent check of the address test vectors in address_test.cpp.

A second, small Bech32/Bech32m and Base58Check implementation (hashlib only)
that decodes every valid vector to the script the test expects, refuses every
invalid one, and prints the derived main-network texts that the test uses for
the script-to-address direction. Run: /usr/bin/python3 address_vectors.py
"""
import hashlib

CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        b = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if ((b >> i) & 1) else 0
    return chk


def hrp_expand(hrp):
    return [ord(x) >> 5 for x in hrp] + [0] + [ord(x) & 31 for x in hrp]


def bech32_decode(text):
    if any(ord(c) < 33 or ord(c) > 126 for c in text):
        return None
    if text.lower() != text and text.upper() != text:
        return None
    text = text.lower()
    pos = text.rfind("1")
    if pos < 1 or pos + 7 > len(text) or len(text) > 90:
        return None
    if not all(c in CHARSET for c in text[pos + 1:]):
        return None
    hrp = text[:pos]
    data = [CHARSET.find(c) for c in text[pos + 1:]]
    const = polymod(hrp_expand(hrp) + data)
    if const == 1:
        return hrp, data[:-6], "bech32"
    if const == 0x2BC830A3:
        return hrp, data[:-6], "bech32m"
    return None


def bech32_encode(hrp, data, variant):
    const = 1 if variant == "bech32" else 0x2BC830A3
    pm = polymod(hrp_expand(hrp) + data + [0] * 6) ^ const
    return hrp + "1" + "".join(CHARSET[d] for d in data + [(pm >> 5 * (5 - i)) & 31 for i in range(6)])


def convertbits(data, frombits, tobits, pad):
    acc = bits = 0
    ret = []
    maxv = (1 << tobits) - 1
    for v in data:
        if v >> frombits:
            return None
        acc = (acc << frombits) | v
        bits += frombits
        while bits >= tobits:
            bits -= tobits
            ret.append((acc >> bits) & maxv)
    if pad:
        if bits:
            ret.append((acc << (tobits - bits)) & maxv)
    elif bits >= frombits or ((acc << (tobits - bits)) & maxv):
        return None
    return ret


def segwit_decode(text):
    d = bech32_decode(text)
    if d is None or not d[1]:
        return None
    hrp, data, variant = d
    ver = data[0]
    prog = convertbits(data[1:], 5, 8, False)
    if prog is None or len(prog) < 2 or len(prog) > 40 or ver > 16:
        return None
    if ver == 0 and len(prog) not in (20, 32):
        return None
    if (ver == 0) != (variant == "bech32"):
        return None
    return hrp, ver, bytes(prog)


def segwit_encode(hrp, ver, prog):
    return bech32_encode(hrp, [ver] + convertbits(list(prog), 8, 5, True), "bech32" if ver == 0 else "bech32m")


def sha256d(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def b58encode(b):
    n = int.from_bytes(b, "big")
    s = ""
    while n:
        n, r = divmod(n, 58)
        s = B58[r] + s
    return "1" * (len(b) - len(b.lstrip(b"\0"))) + s


def b58decode(s):
    n = 0
    for c in s:
        if c not in B58:
            return None
        n = n * 58 + B58.index(c)
    body = n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""
    return b"\0" * (len(s) - len(s.lstrip("1"))) + body


def b58check_decode(s):
    b = b58decode(s)
    if b is None or len(b) < 4 or sha256d(b[:-4])[:4] != b[-4:]:
        return None
    return b[:-4]


def b58check_encode(payload):
    return b58encode(payload + sha256d(payload)[:4])


def payout_script(text):
    """The script the gateway's address parser should give, or None."""
    if not 16 <= len(text.encode()) <= 127:
        return None
    low = text.lower()
    for prefix, hrp in (("bcrt1", "bcrt"), ("tb1", "tb"), ("bc1", "bc")):
        if low.startswith(prefix):
            d = segwit_decode(text)
            if d is None or d[0] != hrp:
                return None
            _, ver, prog = d
            if ver == 0:
                return bytes([0, len(prog)]) + prog
            if ver == 1 and len(prog) == 32:
                return bytes([0x51, 32]) + prog
            return None
    p = b58check_decode(text)
    if p is None or len(p) != 21:
        return None
    if p[0] in (0, 111):
        return bytes([0x76, 0xA9, 0x14]) + p[1:] + bytes([0x88, 0xAC])
    if p[0] in (5, 196):
        return bytes([0xA9, 0x14]) + p[1:] + bytes([0x87])
    return None


# (address, expected script hex or None): the same table as address_test.cpp.
PAYOUT = [
    ("BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", "0014751e76e8199196d454941c45d1b3a323f1433bd6"),
    ("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", "0014751e76e8199196d454941c45d1b3a323f1433bd6"),
    ("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kV8f3t4", None),
    ("tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7",
     "00201863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262"),
    ("tb1qqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesrxh6hy",
     "0020000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"),
    ("tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c",
     "5120000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"),
    ("bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0",
     "512079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"),
    # BIP350: version 1 with a 40-byte program, version 16 and version 2 are
    # valid segwit addresses but no payout the gateway builds.
    ("bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y", None),
    ("BC1SW50QGDZ25J", None),
    ("bc1zw508d6qejxtdg4y5r3zarvaryvaxxpcs", None),
    # BIP350 invalid: v0 with the Bech32m checksum, v1 with the Bech32 one.
    ("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kemeawh", None),
    ("tb1q0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq24jc47", None),
    ("bc1p38j9r5y49hruaue7wxjce0updqjuyyx0kh56v8s25huc6995vvpql3jow4", None),
    ("BC130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ7ZWS8R", None),
    ("bc1pw5dgrnzv", None),
    ("bc1zw508d6qejxtdg4y5r3zarvaryvqyzf3du", None),
    ("tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3pjxtptv", None),
    ("bc1gmk9yu", None),
    # Regression-test network, hrp "bcrt", checked before "bc1".
    ("bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080", "0014751e76e8199196d454941c45d1b3a323f1433bd6"),
    # Base58Check, main and test networks.
    ("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa", "76a91462e907b15cbf27d5425399ebf6f0fb50ebb88f1888ac"),
    ("3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy", "a914b472a266d0bd89c13706a4132ccfb16f7c3b9fcb87"),
    ("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb", None),
]


def main():
    bad = 0
    for addr, want in PAYOUT:
        got = payout_script(addr)
        got_hex = got.hex() if got is not None else None
        if got_hex != want:
            bad += 1
            print("MISMATCH", addr, got_hex, want)
    h = bytes.fromhex("751e76e8199196d454941c45d1b3a323f1433bd6")
    derived = {
        "p2pkh main": b58check_encode(b"\x00" + h),
        "p2sh main": b58check_encode(b"\x05" + h),
        "p2pkh test": b58check_encode(b"\x6f" + h),
        "p2sh test": b58check_encode(b"\xc4" + h),
        "version 1 payload": b58check_encode(b"\x01" + h),
        "22-byte payload": b58check_encode(b"\x00" + h + b"\x00"),
        "bcrt v0": segwit_encode("bcrt", 0, h),
        "v1 20-byte": segwit_encode("bc", 1, h),
        "v2 32-byte": segwit_encode("bc", 2, h + h[:12]),
        "v0 32 main": segwit_encode("bc", 0, bytes(range(32))),
    }
    for k, v in derived.items():
        print(f"{k}: {v}")
    print("all vectors agree" if bad == 0 else f"{bad} mismatches")
    return 1 if bad else 0


if __name__ == "__main__":
    raise SystemExit(main())

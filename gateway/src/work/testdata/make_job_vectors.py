#!/usr/bin/env python3
"""Builds the expected coinbases, merkle branches and commitments of a set of
job-building cases, written from the rules of the coinbase format rather than
from the C++ code, and prints them as a C++ include (job_vectors.inc) that
job_test.cpp checks build_job against.

    python3 make_job_vectors.py > job_vectors.inc

Only the standard library (hashlib) is used.
"""
import hashlib
import struct

TX_SEED = 0x6B6F76616E


def sha256(b):
    return hashlib.sha256(b).digest()


def sha256d(b):
    return sha256(sha256(b))


def tagged(tag, data):
    t = sha256(tag.encode())
    return sha256(t + t + data)


def compact_size(n):
    if n <= 252:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def bip34_height(h):
    if h == 0:
        return b"\x00"
    if h <= 16:
        return bytes([0x50 + h])
    le = h.to_bytes(4, "little").rstrip(b"\x00")
    if le[-1] & 0x80:
        le += b"\x00"
    return bytes([len(le)]) + le


def push(data):
    assert len(data) <= 255
    if len(data) < 76:
        return bytes([len(data)]) + data
    return b"\x4c" + bytes([len(data)]) + data


def tag_text(primary, secondary):
    out = primary
    if secondary:
        out += b"\x0f" + secondary
    return out + b"\x00"


def script_sig_prefix(primary, secondary, prime_id, height, unique_id, eight, pooled):
    limit = 82 if eight else 86
    text = tag_text(primary, secondary)
    if len(text) > limit:
        excess = len(text) - limit
        secondary = b"" if excess >= len(secondary) else secondary[: len(secondary) - excess]
        text = tag_text(primary, secondary)
        if len(text) > limit:
            return None, None
    k = 0 if not pooled else (8 if eight else 4)
    extra = prime_id.to_bytes(8, "little")[:k]
    record = bytes([3 + k, 0xFF]) + struct.pack("<H", unique_id) + extra
    head = bip34_height(height) + push(text)
    return head + record, len(head) + 1


def script_ops(script):
    """(opcode, is_push) for each operation; a truncated push ends the walk."""
    i, ops = 0, []
    while i < len(script):
        op = script[i]
        if 1 <= op <= 75:
            n, hdr = op, 1
        elif op in (0x4C, 0x4D, 0x4E):
            w = {0x4C: 1, 0x4D: 2, 0x4E: 4}[op]
            if i + 1 + w > len(script):
                break
            n, hdr = int.from_bytes(script[i + 1 : i + 1 + w], "little"), 1 + w
        else:
            ops.append((op, False))
            i += 1
            continue
        if i + hdr + n > len(script):
            break
        ops.append((op, True))
        i += hdr + n
    return ops


def sigops(script):
    total = 0
    for op, is_push in script_ops(script):
        if is_push:
            continue
        if op in (0xAC, 0xAD):
            total += 4
        elif op in (0xAE, 0xAF):
            total += 80
    return total


def tx_out(value, script):
    return struct.pack("<Q", value) + compact_size(len(script)) + script


def coinbase(prefix, marker_in_prefix, payout, candidates, commitment, value, space, sigop_budget, cb_id):
    chosen, total = [], 0
    for script, v in candidates:
        if total >= value or space < 30:
            break
        if total + v > value or space < len(script) + 9 or sigop_budget < sigops(script):
            continue
        chosen.append((script, v))
        total += v
        space -= len(script) + 9
        sigop_budget -= sigops(script)
    p = len(prefix)
    w = 1 if commitment is not None else 0
    idb = struct.pack(">H", cb_id)
    c1 = struct.pack("<I", 1) + compact_size(1) + b"\x00" * 32 + b"\xff" * 4
    c1 += compact_size(p + 15 if p <= 85 else p)
    marker = len(c1) + marker_in_prefix
    c1 += prefix
    if p <= 85:
        c1 += b"\x0e" + idb
        c2 = b"\xff" * 4 + compact_size(len(chosen) + 1 + w)
    else:
        c1 += b"\xff" * 4 + compact_size(len(chosen) + 2 + w)
        c1 += b"\x00" * 8 + b"\x10\x6a\x0e" + idb
        c2 = b""
    for script, v in chosen:
        c2 += tx_out(v, script)
    c2 += tx_out(value - total, payout) if value > total else tx_out(0, b"\x6a\x01\x00")
    if commitment is not None:
        c2 += tx_out(0, commitment)
    c2 += b"\x00" * 4
    return c1, c2, marker, chosen


def merkle_branch(txids):
    level = [None] + list(txids)
    branch = []
    while len(level) > 1:
        branch.append(level[1])
        if len(level) % 2:
            level.append(level[-1])
        nxt = []
        for i in range(0, len(level), 2):
            a, b = level[i], level[i + 1]
            nxt.append(sha256d(a + b) if a is not None and b is not None else None)
        level = nxt
    return branch


def over_reduced(script):
    if not script:
        return False
    return len(script) > (83 if script[0] == 0x6A else 34)


def txid_of(i):
    return sha256(b"txid" + struct.pack("<II", TX_SEED & 0xFFFFFFFF, i))


def p2wpkh(n):
    return b"\x00\x14" + bytes([n]) * 20


def p2tr(n):
    return b"\x51\x20" + bytes([n]) * 32


def op_return(n, length):
    return b"\x6a" + bytes([length - 2]) + bytes([n]) * (length - 2)


BASE = dict(
    coinbasevalue=312_500_000 + 50_000,
    total_fees=50_000,
    weightlimit=4_000_000,
    sizelimit=4_000_000,
    sigoplimit=80_000,
    total_weight=4_000,
    total_bytes=1_000,
    total_sigops=40,
    curtime=0x0000000165A1B2C3,
    bits=0x1D00FFFF,
    prev="00000000000000000002a7c4c1e48d76c5a4d2d2c9a1b3e5f6a7b8c9d0e1f203",
    commitment=bytes.fromhex("6a24aa21a9ed") + sha256(b"witness"),
    reduced_data=False,
    tag_primary=b"",
    tag_secondary=b"",
    unique_id=4242,
    pool_script=p2wpkh(0x11),
    pool=None,
    split=None,
    coinbase_counter=0,
)


def case(name, height, txs, **kw):
    c = dict(BASE)
    c.update(kw)
    c["name"], c["height"], c["txs"] = name, height, txs
    return c


POOL_V1 = dict(payout=p2tr(0x22), tag=b"/orvel-pool/", prime_id=0x1122334455667788, v3=False)
POOL_V3 = dict(payout=p2tr(0x33), tag=b"/orvel-pool-v3/", prime_id=0x0102030405060708, v3=True)

CASES = [
    case("non-pooled h0 empty tags", 0, 0),
    case("non-pooled h1 one tx", 1, 1, tag_primary=b"kovan"),
    case("non-pooled h16 two txs", 16, 2, tag_primary=b"kovan", tag_secondary=b"rig-7", coinbase_counter=1),
    case("non-pooled h17 three txs", 17, 3, tag_primary=b"kovan", tag_secondary=b"x"),
    case("non-pooled h128 cut tags, prefix in an output", 128, 5, tag_primary=b"P" * 60, tag_secondary=b"S" * 28),
    case("non-pooled h8388608 prefix 85 in scriptSig", 1 << 23, 7, tag_primary=b"P" * 60, tag_secondary=b"S" * 13),
    case("non-pooled h128 prefix exactly 86", 128, 4, tag_primary=b"P" * 60, tag_secondary=b"S" * 15),
    case("pooled v1 h17 no split", 17, 3, pool=POOL_V1, tag_secondary=b"farm"),
    case("pooled v1 h17 split skips an overshoot", 17, 3, pool=POOL_V1, tag_secondary=b"farm",
         split=dict(id=9, outputs=[(p2wpkh(1), 100_000_000), (p2wpkh(2), 250_000_000), (p2wpkh(3), 150_000_000)])),
    case("pooled v3 h128 split sums to the value", 128, 2, pool=POOL_V3, coinbase_counter=0xB10C,
         split=dict(id=3, outputs=[(p2wpkh(4), 200_000_000), (p2tr(5), 112_550_000), (p2wpkh(6), 1)])),
    case("pooled v3 h0 split", 0, 0, pool=POOL_V3, coinbase_counter=0xFFFF,
         split=dict(id=200, outputs=[(p2wpkh(7), 1_000)])),
    case("pooled v3 h1 long tags cut to 82", 1, 1, pool=dict(POOL_V3, tag=b"T" * 70), tag_secondary=b"ab" * 10,
         split=dict(id=1, outputs=[(p2wpkh(8), 5_000)])),
    case("pooled v3 h16 one-byte secondary dropped", 16, 2, pool=dict(POOL_V3, tag=b"T" * 80), tag_secondary=b"z"),
    case("pooled v1 h8388608 reduced_data leaves one out", 1 << 23, 6, pool=POOL_V1, reduced_data=True,
         split=dict(id=5, outputs=[(op_return(9, 35), 0), (b"\x00" * 35, 7_000), (op_return(10, 64), 3_000),
                                   (p2wpkh(11), 9_000)])),
    case("pooled v1 h17 space budget", 17, 3, pool=POOL_V1, sizelimit=1_000 + 205 + 33 + 34 + 38 + 86 + 40,
         split=dict(id=2, outputs=[(p2wpkh(12), 1_000), (p2wpkh(13), 1_000)])),
    case("pooled v1 h17 sigop budget", 17, 3, pool=dict(POOL_V1, payout=b"\x21" + b"\x02" * 33 + b"\xac"),
         sigoplimit=40 + 4 + 4 + 80,
         split=dict(id=4, outputs=[(b"\x51\xae", 10), (b"\x51\xac", 20), (b"\x51\xac", 30), (b"\x51", 40)])),
    case("non-pooled h17 fees above the coinbase value", 17, 3, coinbasevalue=10_000, total_fees=50_000),
    case("non-pooled h16 subsidy only, no fees", 16, 2, total_fees=0, coinbase_counter=0x1234),
]


def build(c):
    pool = c["pool"]
    pooled = pool is not None
    payout = pool["payout"] if pooled else c["pool_script"]
    primary = pool["tag"] if pooled else c["tag_primary"]
    eight = pooled and pool["v3"]
    prefix, marker = script_sig_prefix(primary, c["tag_secondary"], pool["prime_id"] if pooled else 0, c["height"],
                                       c["unique_id"] & 0xFFFF, eight, pooled)
    assert prefix is not None, c["name"]
    cb_id = (c["coinbase_counter"] & 0xFFFF) ^ 0xB10C
    kept, left = [], []
    if c["split"] is not None:
        for script, v in c["split"]["outputs"]:
            (left if c["reduced_data"] and over_reduced(script) else kept).append((script, v))
    empty = coinbase(prefix, marker, payout, [], None, max(c["coinbasevalue"] - c["total_fees"], 0), 0, 0, cb_id)
    if kept:
        room = min(max(c["weightlimit"] - (c["total_weight"] + 712), 0) // 4,
                   max(c["sizelimit"] - (c["total_bytes"] + 205), 0), 33791)
        base = len(prefix) + len(payout) + len(c["commitment"]) + 86 + (10 if len(prefix) >= 86 else 0)
        space = max(room - base, 0)
    else:
        space = 0
    sig = max(max(c["sigoplimit"] - c["total_sigops"], 0) - sigops(payout), 0)
    full = coinbase(prefix, marker, payout, kept, c["commitment"], c["coinbasevalue"], space, sig, cb_id)
    txids = [txid_of(i) for i in range(c["txs"])]
    prev_display = bytes.fromhex(c["prev"])
    pc = bytearray(tagged("Bitcoin prevblock header, hashed", prev_display))
    pc[:6] = b"\x00" * 6
    return dict(prefix_len=len(prefix), empty=empty, full=full, left=len(left), branch=merkle_branch(txids),
                ntime=c["curtime"].to_bytes(8, "little").hex(), prev_commitment=bytes(pc).hex(), payout=payout)


def cstr(b):
    return '"' + b.hex() + '"'


def outputs_init(outs):
    return "{" + ", ".join("{%s, %du}" % (cstr(s), v) for s, v in outs) + "}"


def main():
    print("// Generated by make_job_vectors.py; do not edit by hand.")
    print("// clang-format off")
    for c in CASES:
        r = build(c)
        pool = c["pool"]
        split = c["split"]
        print("{")
        print('  .name = "%s",' % c["name"])
        print("  .height = %du, .txs = %d, .coinbasevalue = %du, .total_fees = %du," %
              (c["height"], c["txs"], c["coinbasevalue"], c["total_fees"]))
        print("  .weightlimit = %du, .sizelimit = %du, .sigoplimit = %du," %
              (c["weightlimit"], c["sizelimit"], c["sigoplimit"]))
        print("  .total_weight = %du, .total_bytes = %du, .total_sigops = %du," %
              (c["total_weight"], c["total_bytes"], c["total_sigops"]))
        print("  .curtime = 0x%xull, .bits = 0x%08xu, .prev = \"%s\", .commitment = %s, .reduced_data = %s," %
              (c["curtime"], c["bits"], c["prev"], cstr(c["commitment"]), "true" if c["reduced_data"] else "false"))
        print("  .tag_primary = \"%s\", .tag_secondary = \"%s\", .unique_id = %du, .pool_script = %s," %
              (c["tag_primary"].decode(), c["tag_secondary"].decode(), c["unique_id"], cstr(c["pool_script"])))
        if pool is None:
            print("  .pooled = false, .pool_payout = \"\", .pool_tag = \"\", .prime_id = 0, .v3 = false,")
        else:
            print("  .pooled = true, .pool_payout = %s, .pool_tag = \"%s\", .prime_id = 0x%xull, .v3 = %s," %
                  (cstr(pool["payout"]), pool["tag"].decode(), pool["prime_id"], "true" if pool["v3"] else "false"))
        if split is None:
            print("  .has_split = false, .split_id = 0, .split = {},")
        else:
            print("  .has_split = true, .split_id = %d, .split = %s," % (split["id"], outputs_init(split["outputs"])))
        print("  .coinbase_counter = %du," % c["coinbase_counter"])
        print("  .prefix_len = %d," % r["prefix_len"])
        e1, e2, em, _ = r["empty"]
        f1, f2, fm, chosen = r["full"]
        print("  .empty_coinb1 = %s," % cstr(e1))
        print("  .empty_coinb2 = %s," % cstr(e2))
        print("  .empty_marker = %d," % em)
        print("  .full_coinb1 = %s," % cstr(f1))
        print("  .full_coinb2 = %s," % cstr(f2))
        print("  .full_marker = %d," % fm)
        print("  .chosen = %s," % outputs_init(chosen))
        print("  .left_out = %d," % r["left"])
        print("  .branch = {%s}," % ", ".join(cstr(h) for h in r["branch"]))
        print('  .ntime = "%s",' % r["ntime"])
        print('  .prev_commitment = "%s",' % r["prev_commitment"])
        print("},")
    print("// clang-format on")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Prints the known-answer vectors that the C++ unit tests embed, computed
with the independent Python model in orvel_codec.py.

  /usr/bin/python3 tests/functional/framework/print_known_answers.py client \
      > core/src/orvel/client/known_answers_test.inc
  /usr/bin/python3 tests/functional/framework/print_known_answers.py messages \
      > gateway/src/orvel/known_answers_test.inc
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import orvel_codec as oc  # noqa: E402

# Fixed key sets: seeds are counting bytes so that any implementation can
# rebuild them.
IDENTITY = oc.KeySet(bytes(range(0, 32)), bytes(range(32, 64)))
CONNECTION = oc.KeySet(bytes(range(64, 96)), bytes(range(96, 128)))
POOL = oc.KeySet(bytes(range(128, 160)), bytes(range(160, 192)))
POOL_SESSION = oc.KeySet(bytes(range(192, 224)), bytes(range(224, 256)))
SESSION_VALUE = 0x12345678
AGENT = b"kovan-gateway/0.1.29/960e303aa514"
HELLO_EPHEMERAL = bytes([0x11]) * 32
RESPONSE_EPHEMERAL = bytes([0x22]) * 32
RESUME = bytes(range(0x40, 0x68))


def cstr(name, data):
    return 'inline constexpr const char* %s = "%s";' % (name, bytes(data).hex())


def cu32(name, value):
    return "inline constexpr uint32_t %s = 0x%08x;" % (name, value)


def header(what):
    print("// Known answers from tests/functional/framework/print_known_answers.py %s" % what)
    print("// (the independent Python model of the pool link). Do not edit by hand.")
    print("#pragma once")
    print("#include <cstdint>")
    print()


def client():
    header("client")
    print("namespace kat {")
    for i, x in enumerate([0, 1, 0xFFFFFFFF, 0x12345678, oc.INITIAL_MASK]):
        print(cu32("kMaskIn%d" % i, x))
        print(cu32("kMaskOut%d" % i, oc.mask_step(x)))
        print(cu32("kNonceHashOut%d" % i, oc.nonce_hash(x)))
    receive, send = oc.derive_channel_nonces(SESSION_VALUE, CONNECTION.sign_public)
    print(cstr("kReceiveNonce", receive))
    print(cstr("kSendNonce", send))
    print(cu32("kSessionValue", SESSION_VALUE))
    print(cstr("kAgent", AGENT))
    print(cstr("kResume", RESUME))
    print(cstr("kIdentityFile", IDENTITY.file_bytes()))
    print(cstr("kConnectionFile", CONNECTION.file_bytes()))
    print(cstr("kPoolPubkey", POOL.sign_public + POOL.box_public))
    for name, r0, ext in [("kHelloPlain", 199, None), ("kHelloExtension", 200, b""),
                          ("kHelloResume", 255, RESUME)]:
        frame = oc.hello_frame(IDENTITY, CONNECTION, POOL.box_public, AGENT, SESSION_VALUE, r0, 0x5A,
                               HELLO_EPHEMERAL, ext)
        print(cstr(name, frame))
    hello = oc.parse_hello_frame(
        oc.hello_frame(IDENTITY, CONNECTION, POOL.box_public, AGENT, SESSION_VALUE, 3, 0x5A, HELLO_EPHEMERAL),
        POOL)
    response = oc.response_frame(POOL, hello, POOL_SESSION, RESPONSE_EPHEMERAL, motd=b"Welcome \xff",
                                 extra=b"ignored")
    print(cstr("kResponse", response))
    print(cstr("kMotd", "Welcome \ufffd".encode()))
    pool = oc.pool_channel(hello, POOL_SESSION)
    print(cstr("kSharedKey", pool.key))
    gateway = oc.gateway_channel(IDENTITY, CONNECTION, SESSION_VALUE, POOL_SESSION.box_public,
                                 POOL_SESSION.sign_public)
    print(cstr("kOutPlain1", b"\x27first"))
    print(cstr("kOutFrame1", gateway.seal(oc.FRAME_MINING, b"\x27first")))
    print(cstr("kOutPlain2", b"\x10second"))
    print(cstr("kOutFrame2", gateway.seal(oc.FRAME_MINING, b"\x10second")))
    print(cstr("kInPlain1", b"\x99unsigned"))
    print(cstr("kInFrame1", pool.seal(oc.FRAME_MINING, b"\x99unsigned")))
    print(cstr("kInPlain2", b"signed text"))
    print(cstr("kInFrame2", pool.seal(oc.FRAME_SERVER_MESSAGE, b"signed text", signed=True)))
    print("}  // namespace kat")


def messages():
    header("messages")
    print("namespace kat {")
    prev = bytes(range(1, 33))
    print(cstr("kCoinbaserRequest", oc.encode_coinbaser_request(625000000, prev)))
    share = dict(slot=3, selection=0x01, block=True, n_job=False, q_job=True, exponent=17,
                 miner_time=bytes.fromhex("0102030405060708"), nonce=bytes.fromhex("a1a2a3a4a5a6a7a8"),
                 version=0x20000000, extranonce_tail=bytes.fromhex("000000070000000000000009"),
                 username=b"bc1qexample.rig1", template_time=0x66554433)
    job = dict(prev_hash=prev, marker_offset=45, bits=0x1703a30c, split_id=7, height=840000,
               coinbasevalue=312500000, tx_count=2, total_weight=4000, total_bytes=1000, total_sigops=8,
               merkle_branch=[bytes([0xAA]) * 32, bytes([0xBB]) * 32])
    print(cstr("kShareBare", oc.encode_share_submission(**share)))
    print(cstr("kShareFull", oc.encode_share_submission(**share, job=job,
                                                         coinbase=(b"\x01\x02\x03", b"\x04\x05"), abw_slot=9)))
    print(cstr("kCoinbaserResponse", oc.encode_coinbaser_response(
        1000, 5, [(600, b"\x51\x52"), (300, bytes([0x6A]) * 64), (200, b"\x53\x54")], trailing=b"\xee")))
    print(cstr("kShareResponseAbw", oc.encode_share_response(oc.SHARE_TENTATIVE, 0xdeadbeef, 4, 12,
                                                             abw=(3, bytes([0x77]) * 32))))
    print(cstr("kShareResponseRejected", oc.encode_share_response(oc.SHARE_REJECTED, 1, 2, 0xFF, reason=44)))
    print(cstr("kPoolConfigV1", oc.encode_pool_configuration_v1(b"\x00\x14" + bytes(20), 0xCAFEF00D,
                                                                b"Tovik Pool", 1000, trailing=b"\x99\x98")))
    print(cstr("kPoolConfigV3", oc.encode_pool_configuration_v3(b"\x51", 0x0102030405060708,
                                                                bytes(range(40)), b"Tovik Pool SOLO", 4096)))
    print(cstr("kMigrationTarget", oc.encode_migration_target(b"pool2.example", 28915, bytes([1]) * 32,
                                                              bytes([2]) * 32)))
    print(cstr("kAbwAssignment", oc.encode_abw_assignment(5, oc.abw_commitment(bytes(range(16))), True)))
    print(cstr("kAbwRevealKey", bytes(range(16))))
    print(cstr("kAbwCommitment", oc.abw_commitment(bytes(range(16)))))
    print("}  // namespace kat")


if __name__ == "__main__":
    {"client": client, "messages": messages}[sys.argv[1]]()

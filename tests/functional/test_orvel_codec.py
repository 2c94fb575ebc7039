"""Checks of the Python model of the pool link and of the fake pool built on
it: the model must agree with the published constructions it stands on
before the C++ code is compared with it."""
import os

import nacl.bindings as nb
import pytest

import fake_pool
import orvel_codec as oc


def test_murmur3_matches_published_vectors():
    assert oc.murmur3_32(b"", 0) == 0
    assert oc.murmur3_32(b"", 1) == 0x514E28B7
    assert oc.murmur3_32(b"test", 0) == 0xBA6BD213
    assert oc.murmur3_32(b"Hello, world!", 1234) == 0xFAF6CDB3


def test_siphash_matches_libsodium():
    for n in range(40):
        key, data = os.urandom(16), os.urandom(n)
        assert oc.siphash24(key, data) == int.from_bytes(nb.crypto_shorthash_siphash24(data, key), "little")


def test_sealed_box_with_a_chosen_secret_opens_with_libsodium():
    keys = oc.KeySet.random()
    sealed = oc.seal_with(keys.box_public, b"hello", os.urandom(32))
    assert oc.unseal(keys, sealed) == b"hello"


def test_nonces_of_the_two_directions_differ_in_every_word():
    receive, send = oc.derive_channel_nonces(7, os.urandom(32))
    for i in range(6):
        r = int.from_bytes(receive[4 * i:4 * i + 4], "little")
        s = int.from_bytes(send[4 * i:4 * i + 4], "little")
        assert r ^ s == oc.NONCE_SPLIT != 0
    assert oc.nonce_plus_one(b"\xff" * 4 + bytes(20)) == bytes(4) + b"\x01" + bytes(19)


@pytest.mark.parametrize("extension", [None, b"", bytes(range(40))])
def test_hello_round_trip(extension):
    pool, ident, conn = oc.KeySet.random(), oc.KeySet.random(), oc.KeySet.random()
    frame = oc.hello_frame(ident, conn, pool.box_public, b"agent/1", 0xDEADBEEF, 199, 0x41, os.urandom(32),
                           extension)
    hello = oc.parse_hello_frame(frame, pool)
    assert hello.agent == b"agent/1"
    assert hello.session_value == 0xDEADBEEF
    assert hello.extension == extension
    assert hello.padding == b"\x41" * 200
    assert hello.connection_sign == conn.sign_public


def test_message_codecs_round_trip():
    assert oc.decode_coinbaser_request(oc.encode_coinbaser_request(5, bytes(32)) + b"tail") == (5, bytes(32))
    split = oc.decode_coinbaser_response(oc.encode_coinbaser_response(100, 2, [(60, b"\x51\x52"), (50, b"\x53\x54")]))
    assert split == {"total": 100, "id": 2, "outputs": [(b"\x51\x52", 60)]}
    share = oc.decode_share_submission(oc.encode_share_submission(
        1, 0xFF, False, True, False, 9, bytes(range(8)), bytes(range(8, 16)), 2, bytes(12), b"user", 77,
        coinbase=(b"a", b"bc"), abw_slot=4) + b"random tail")
    assert share["username"] == b"user" and share["n_job"] and share["abw_slot"] == 4
    assert share["coinbase"] == (0xFF, b"a", b"bc") and share["tail"] == b"random tail"
    assert oc.decode_share_response(oc.encode_share_response(0x66, 1, 2, 3, reason=35))["reason"] is None
    cfg = oc.decode_pool_configuration(oc.encode_pool_configuration_v3(b"\x51", 1, bytes(40), b"t", 3))
    assert cfg["trailer"] and cfg["version"] == 3
    assert oc.decode_migration_request(oc.encode_migration_return()) == "return"
    with pytest.raises(oc.CodecError, match="ABW slot 16 out of range"):
        oc.decode_abw(oc.KIND_ABW_ACTIVATION, bytes([0, 16, 0xFE]))
    assert oc.short_id(bytes(16), bytes(32)) < 1 << 48
    assert oc.fold_wtxids([]) == oc.FOLD_START


def test_fake_pool_serves_a_model_gateway():
    with fake_pool.FakePool(v3=True) as pool:
        gw = fake_pool.ModelGateway(pool.port, pool.keys, extension=b"")
        try:
            assert gw.motd == "Welcome to the fake pool"
            conn = pool.wait_connection()
            assert conn.hello.agent == b"model-gateway/1"
            header, plain = gw.receive()
            assert header.is_signed
            assert oc.decode_pool_configuration(plain)["tag"] == b"Fake Pool"
            gw.send(oc.encode_share_submission(2, 1, False, False, False, 10, bytes(8), b"\x01\x02\x03\x04" + bytes(4),
                                               0x20000000, bytes(12), b"bc1q.rig", 5))
            _, answer = gw.receive()
            response = oc.decode_share_response(answer)
            assert response["status"] == oc.SHARE_ACCEPTED and response["nonce"] == 0x04030201
            assert conn.shares[0]["username"] == b"bc1q.rig"
            conn.send_abw_assignment(3, bytes(16))
            _, assignment = gw.receive()
            assert oc.decode_abw(oc.KIND_ABW_ASSIGNMENT, assignment)["slot"] == 3
        finally:
            gw.close()


def test_fake_pool_misbehaves_on_demand():
    with fake_pool.FakePool(behaviour="wrong-key") as pool:
        with pytest.raises(oc.CodecError):
            fake_pool.ModelGateway(pool.port, pool.keys)
    with fake_pool.FakePool(behaviour="close") as pool:
        with pytest.raises((EOFError, ConnectionError)):
            fake_pool.ModelGateway(pool.port, pool.keys)

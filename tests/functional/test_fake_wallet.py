"""Self-tests of the fake node wallets (fake_wallet.py) where a fault would
make a gateway test pass or fail for the wrong reason: the node's error
texts, secrets kept out of the call record, the lock and maturity clocks,
and a spend whose every step decodes to the same transaction."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from fake_node import FakeNode  # noqa: E402
from fake_wallet import COIN, WalletBook, descriptor_checksum, failure, passphrase_mark, with_checksum  # noqa: E402
from test_fake_node import rpc  # noqa: E402


class Clock:
    def __init__(self):
        self.now = 1_700_000_000.0

    def __call__(self):
        return self.now


@pytest.fixture
def chain():
    node = FakeNode(user="u", password="p").start()
    clock = Clock()
    book = WalletBook(node, clock=clock)
    yield node, book, clock
    node.stop()


def call(node, method, params=(), wallet=None):
    """(result, error) of one call, on a wallet's endpoint when named."""
    path = "/" if wallet is None else "/wallet/" + wallet.replace(" ", "%20")
    status, reply = rpc(node, method, list(params), path=path)
    assert (status == 200) == (reply["error"] is None), (status, reply)
    return reply["result"], reply["error"]


def error_of(node, method, params=(), wallet=None):
    result, error = call(node, method, params, wallet)
    assert error is not None, result
    return error["code"], error["message"]


def test_descriptor_checksum():
    assert with_checksum("raw(deadbeef)") == "raw(deadbeef)#89f8spxm"
    assert descriptor_checksum("wpkh(\u00e9)") is None


def test_wallet_failures_are_worded_as_the_node_words_them(chain):
    node, book, _ = chain
    book.create("main", passphrase="right one")
    book.create("plain")
    book.create("cold", loaded=False)
    assert error_of(node, "loadwallet", ["nope"]) == failure("wallet_not_found", wallet="nope")
    assert error_of(node, "loadwallet", ["main"]) == failure("already_loaded", wallet="main")
    assert error_of(node, "getbalances", wallet="cold") == failure("not_loaded")
    assert error_of(node, "getbalances") == failure("not_specified")
    assert error_of(node, "walletpassphrase", ["wrong", 20], "main") == failure("wrong_passphrase")
    assert error_of(node, "walletpassphrase", ["x", 20], "plain") == failure("unencrypted")
    assert error_of(node, "walletlock", wallet="plain") == failure("unencrypted", method="walletlock")
    assert error_of(node, "listdescriptors", [True], "main") == failure("unlock_needed")
    assert error_of(node, "encryptwallet", ["x"], "main") == failure("already_encrypted")
    book.wallets["plain"].scanning = {"duration": 5, "progress": 0.5}
    assert error_of(node, "importdescriptors", [[]], "plain") == failure("rescanning")
    assert error_of(node, "createwallet", ["cold"]) == failure("already_exists", wallet="cold")

    # Switches: one wallet's endpoint, a given number of times.
    book.fail("getbalances", "initial_download", wallet="plain", times=1)
    assert error_of(node, "getbalances", wallet="plain") == failure("initial_download")
    assert call(node, "getbalances", wallet="plain")[1] is None
    assert call(node, "getbalances", wallet="main")[1] is None


def test_passphrases_never_recorded_in_clear(chain):
    node, book, _ = chain
    book.create("main", passphrase="first secret")
    book.create("new", loaded=True)
    call(node, "walletpassphrase", ["first secret", 20], "main")
    call(node, "walletpassphrasechange", ["first secret", "second secret"], "main")
    call(node, "encryptwallet", ["third secret"], "new")
    call(node, "createwallet", ["x", False, False, "fourth secret", False, True, True])
    recorded = repr([c.params for c in node.calls])
    for word in ("first", "second", "third", "fourth"):
        assert word + " secret" not in recorded
    assert node.calls_of("walletpassphrase")[0].params == [passphrase_mark("first secret"), 20]
    # The node itself still checked them.
    assert call(node, "walletpassphrase", ["second secret", 20], "main")[1] is None
    assert error_of(node, "walletpassphrase", ["first secret", 20], "main") == failure("wrong_passphrase")


def test_private_descriptors_only_while_unlocked(chain):
    node, book, clock = chain
    book.create("main", passphrase="pw")
    public, _ = call(node, "listdescriptors", [], "main")
    assert public["descriptors"] and not any("xprv" in d["desc"] for d in public["descriptors"])
    call(node, "walletpassphrase", ["pw", 20], "main")
    info, _ = call(node, "getwalletinfo", wallet="main")
    assert info["unlocked_until"] == int(clock.now) + 20
    private, _ = call(node, "listdescriptors", [True], "main")
    assert all("xprv" in d["desc"] for d in private["descriptors"])
    # The same keys, and checksums the node would accept back.
    for d in private["descriptors"]:
        body, _, checksum = d["desc"].partition("#")
        assert descriptor_checksum(body) == checksum
        info, error = call(node, "getdescriptorinfo", [d["desc"]])
        assert error is None and info["hasprivatekeys"] and info["descriptor"] in [p["desc"] for p in
                                                                                    public["descriptors"]]
    clock.now += 20
    assert error_of(node, "listdescriptors", [True], "main") == failure("unlock_needed")
    assert call(node, "getwalletinfo", wallet="main")[0]["unlocked_until"] == 0

    # Encrypting makes new keys; the old descriptors stay, inactive.
    book.create("plain")
    before = call(node, "listdescriptors", [], "plain")[0]["descriptors"]
    call(node, "encryptwallet", ["pw2"], "plain")
    after = call(node, "listdescriptors", [], "plain")[0]["descriptors"]
    assert len(after) == 2 * len(before)
    assert [d["active"] for d in after] == [False] * len(before) + [True] * len(before)


def test_coinbase_maturity_and_history(chain):
    node, book, _ = chain
    node.height = 979918 + 99
    w = book.create("main")
    book.mine_to(w, 50 * COIN, confirmations=100)           # mined at 979918: 6481 to mature
    book.mine_to(w, 25 * COIN, confirmations=99)            # mined at 979919: 25921
    book.mine_to(w, 10 * COIN, confirmations=6481)          # mature
    book.receive(w, COIN, confirmations=0)
    balances = call(node, "getbalances", wallet="main")[0]["mine"]
    assert balances == {"trusted": 10.0, "untrusted_pending": 1.0, "immature": 75.0}
    rows, _ = call(node, "listtransactions", ["*", 50, 0, True], "main")
    assert [(r["category"], r["confirmations"], r.get("blockheight")) for r in rows] == [
        ("immature", 100, 979918), ("immature", 99, 979919), ("generate", 6481, 979918 + 99 - 6480),
        ("receive", 0, None)]
    assert [r["amount"] for r in call(node, "listtransactions", ["*", 2, 1, True], "main")[0]] == [25.0, 10.0]
    node.height += 6481 - 100
    assert call(node, "getbalances", wallet="main")[0]["mine"]["immature"] == 25.0


def test_spend_steps_agree(chain):
    node, book, clock = chain
    node.height = 10_000
    w = book.create("main", passphrase="pw")
    book.mine_to(w, 50 * COIN, confirmations=7000)
    dest = book.create("other").new_address()
    options = {"fee_rate": 2.0, "lockUnspents": True, "change_type": "bech32"}
    funded, _ = call(node, "walletcreatefundedpsbt", [[], [{dest: "1.50000000"}], 0, options, True], "main")
    assert call(node, "listlockunspent", wallet="main")[0] != []
    decoded, _ = call(node, "decodepsbt", [funded["psbt"]])
    paid = [o["value"] for o in decoded["tx"]["vout"] if o["scriptPubKey"]["address"] == dest]
    assert paid == [1.5] and decoded["fee"] == funded["fee"] > 0

    assert error_of(node, "walletprocesspsbt", [funded["psbt"], True], "main") == failure("unlock_needed")
    call(node, "walletpassphrase", ["pw", 20], "main")
    signed, _ = call(node, "walletprocesspsbt", [funded["psbt"], True], "main")
    final, _ = call(node, "finalizepsbt", [signed["psbt"]])
    assert final["complete"]
    tx, _ = call(node, "decoderawtransaction", [final["hex"]])
    assert [(i["txid"], i["vout"]) for i in tx["vin"]] == [(i["txid"], i["vout"]) for i in decoded["tx"]["vin"]]
    assert [o["value"] for o in tx["vout"]] == [o["value"] for o in decoded["tx"]["vout"]]
    assert call(node, "testmempoolaccept", [[final["hex"]]])[0][0]["allowed"] is True
    txid, _ = call(node, "sendrawtransaction", [final["hex"]])
    assert txid == tx["txid"] and book.broadcast == [final["hex"]]
    assert call(node, "listlockunspent", wallet="main")[0] == []
    assert call(node, "getbalances", wallet="other")[0]["mine"]["untrusted_pending"] == 1.5
    assert call(node, "testmempoolaccept", [[final["hex"]]])[0][0]["allowed"] is False

    # Each tampering switch changes what the node signs, not what it funded.
    book.mine_to(w, 50 * COIN, confirmations=7000)
    for switch, value in (("foreign_output", True), ("wrong_amount", True), ("swap_inputs", True),
                          ("no_address_output", True)):
        funded, _ = call(node, "walletcreatefundedpsbt", [[], [{dest: "1"}], 0, options, True], "main")
        before = call(node, "decodepsbt", [funded["psbt"]])[0]["tx"]
        book.switches[switch] = value
        signed, _ = call(node, "walletprocesspsbt", [funded["psbt"], True], "main")
        book.switches[switch] = None
        after = call(node, "decodepsbt", [signed["psbt"]])[0]["tx"]
        assert (before["vin"], before["vout"]) != (after["vin"], after["vout"]), switch
        call(node, "lockunspent", [True], "main")

"""The wallet operations that use the spending passphrase or move coins,
against the built gateway and the fake wallet node: setting and changing
the passphrase, the two-step send with every way a node could tamper with
what it signs (each refused before anything is broadcast), the lifetime of
a prepared send (shortened for the test), the shared lock-out during a
confirmation, and restoring a backup into a new wallet on the "wallet-import"
thread."""
import re
import time

import pytest

import gateway_harness as gh
from fake_wallet import COIN, passphrase_mark
from wallet_dashboard import wallet_gateway

PASSPHRASE = "correct horse battery staple"
NEEDS_ADMIN_ERROR = ("Wrong or missing admin password. This needs this PC's own dashboard, or the gateway admin "
                     "password.")
EXPIRED = (410, {"ok": False, "error": "That send expired or was replaced. Nothing was sent -- start again."})
WRONG = (401, {"ok": False, "error": "Wrong wallet password."})


@pytest.fixture
def wg(gateway, tmp_path):
    with wallet_gateway(gateway, tmp_path) as w:
        w.node.height = 10_000
        yield w


def rich_wallet(wg, passphrase=PASSPHRASE, coins=(50,)):
    """The selected wallet "main" with spendable mined coins, and a
    destination address in another wallet."""
    w = wg.book.create("main", passphrase=passphrase)
    for c in coins:
        wg.book.mine_to(w, c * COIN, confirmations=7000)
    dest = wg.book.create("other").new_address()
    return w, dest


def sent(wg):
    return wg.node.calls_of("sendrawtransaction")


# -- spending passphrase ------------------------------------------------------------


def test_first_passphrase_gives_a_fresh_backup(wg):
    w = wg.book.create("main")
    old = {d.body for d in w.descriptors}
    assert wg.op("password/set", {"password": "short"}) == (400, {"ok": False, "error": "Use at least 8 characters."})
    assert wg.node.calls_of("getwalletinfo") == []

    status, body = wg.op("password/set", {"password": PASSPHRASE})
    assert status == 200 and list(body) == ["ok", "backup"]
    assert w.encrypted and w.passphrase_is(PASSPHRASE) and not w.unlocked()
    # The backup holds the new keys the encryption made, marked active,
    # and the old ones, still watched.
    text = body["backup"]
    new = [d for d in w.descriptors if d.body not in old]
    assert new and all(d.active and d.text(True) in text for d in new)
    assert "# older (still watched)" in text
    assert [c.params for c in wg.node.calls_of("encryptwallet")] == [[passphrase_mark(PASSPHRASE)]]
    wg.gw.wait_for("Wallet main: spending password set (new seed, new backup issued)")
    assert wg.status()[1]["encrypted"] is True

    assert wg.op("password/set", {"password": PASSPHRASE}) == (
        409, {"ok": False, "error": "This wallet already has a password. Use Change password instead."})
    assert PASSPHRASE not in wg.gw.text() and text not in wg.gw.text()


def test_first_passphrase_refused_during_a_lock_out(wg):
    wg.book.create("main", passphrase=PASSPHRASE)
    plain = wg.book.create("plain")
    for _ in range(5):
        assert wg.op("backup", {"password": "guess"}) == WRONG
    wg.op("select", {"name": "plain"})
    status, body = wg.op("password/set", {"password": PASSPHRASE})
    assert status == 429 and body["error"].startswith("Too many wrong passwords. Try again in ")
    # Not encrypted: its new keys would have come without a backup.
    assert wg.node.calls_of("encryptwallet") == [] and not plain.encrypted


def test_change_passphrase(wg):
    w = wg.book.create("main", passphrase=PASSPHRASE)
    new = "a new and longer passphrase"
    assert wg.op("password/change", {"old": "guess", "new": new}) == (
        401, {"ok": False, "error": "The current password is wrong."})
    assert wg.op("password/change", {"old": PASSPHRASE, "new": "short"}) == (
        400, {"ok": False, "error": "Use at least 8 characters."})
    assert wg.op("password/change", {"old": PASSPHRASE, "new": new}) == (200, {"ok": True})
    assert w.passphrase_is(new)
    wg.gw.wait_for("Wallet main: spending password changed")
    assert wg.op("backup", {"password": PASSPHRASE}) == WRONG
    assert wg.op("backup", {"password": new})[0] == 200
    assert [c.params for c in wg.node.calls_of("walletpassphrasechange")][-1] == [passphrase_mark(PASSPHRASE),
                                                                                  passphrase_mark(new)]
    assert new not in wg.gw.text() and PASSPHRASE not in wg.gw.text()


# -- two-step send --------------------------------------------------------------------


def test_prepare_and_confirm_a_send(wg):
    w, dest = rich_wallet(wg)
    status, review = wg.op("send/prepare", {"amount": "1.5", "address": " " + dest + " ", "fee_rate": 2})
    assert status == 200, review
    assert list(review) == ["ok", "id", "address", "amount", "fee", "total", "fee_rate", "send_max", "expires_in"]
    assert re.fullmatch(r"[0-9a-f]{32}", review["id"])
    assert (review["address"], review["amount"], review["fee_rate"], review["send_max"], review["expires_in"]) == (
        dest, "1.50000000", 2.0, False, 300)
    fee = round(float(review["fee"]) * COIN)
    assert fee > 0 and review["total"] == "%.8f" % ((150_000_000 + fee) / COIN)
    assert len(w.locked_coins) == 1, "the funded coin is reserved on the node"

    status, done = wg.op("send/confirm", {"id": review["id"], "password": PASSPHRASE})
    assert status == 200, done
    assert list(done) == ["ok", "txid", "amount", "fee"] and (done["amount"], done["fee"]) == ("1.50000000",
                                                                                                review["fee"])
    assert len(wg.book.broadcast) == 1 and sent(wg)[0].params[0] == wg.book.broadcast[0]
    assert w.locked_coins == set() and not w.unlocked()
    other = wg.book.wallets["other"]
    assert wg.book.coins(other)[0][2].sats == 150_000_000
    wg.gw.wait_for(f"Wallet main: sent 1.50000000 QEN to {dest} (fee {review['fee']}), txid {done['txid']}")
    assert wg.op("send/confirm", {"id": review["id"], "password": PASSPHRASE}) == EXPIRED
    assert PASSPHRASE not in wg.gw.text()


def test_send_everything_spendable(wg):
    w, dest = rich_wallet(wg, coins=(50, 25))
    status, review = wg.op("send/prepare", {"amount": "max", "address": dest})
    assert status == 200 and review["send_max"] is True
    assert review["total"] == "75.00000000" and review["fee_rate"] == 2.0  # the node's estimate
    assert wg.op("send/confirm", {"id": review["id"], "password": PASSPHRASE})[0] == 200
    assert wg.book.coins(w) == []


def test_prepare_refusals(wg):
    wg.book.create("main")
    dest = wg.book.create("other").new_address()
    body = {"amount": "1", "address": dest}
    assert wg.op("send/prepare", body) == (403, {"ok": False, "error": "Set a spending password on this wallet first "
                                                 "-- Send stays off until it has one."})
    assert wg.node.calls_of("validateaddress") == []
    wg.book.create("locked", passphrase=PASSPHRASE)
    wg.op("select", {"name": "locked"})
    amount = (400, {"ok": False, "error": "Type an amount like 1.5 (up to 8 decimals), or use Max."})
    for bad in ("MAX", " max", "0", "1e3", "1,5", 2, None):
        assert wg.op("send/prepare", {"amount": bad, "address": dest}) == amount
    assert wg.op("send/prepare", {"amount": "1", "address": "bc1qnotanaddress"}) == (
        400, {"ok": False, "error": "That is not a valid QEN address."})
    assert wg.op("send/prepare", {"amount": "1", "address": dest, "fee_rate": 501}) == (
        400, {"ok": False, "error": "Fee rate must be between 1 and 500 sat/vB."})
    assert wg.op("send/prepare", {"amount": "max", "address": dest}) == (
        400, {"ok": False, "error": "Nothing is spendable yet (mining rewards still unlocking don't count)."})
    assert wg.op("send/prepare", body) == (400, {"ok": False, "error": "Not enough spendable coins for that amount "
                                                 "plus the fee (mining rewards still unlocking don't count)."})
    assert wg.node.calls_of("walletcreatefundedpsbt") and wg.node.calls_of("lockunspent") == []


def test_wrong_then_right_passphrase_within_the_window(wg):
    w, dest = rich_wallet(wg)
    review = wg.op("send/prepare", {"amount": "1", "address": dest})[1]
    assert wg.op("send/confirm", {"id": review["id"], "password": "guess"}) == WRONG
    assert wg.op("send/confirm", {"id": "0" * 32, "password": PASSPHRASE}) == EXPIRED
    assert len(w.locked_coins) == 1 and sent(wg) == []
    assert wg.op("send/confirm", {"id": review["id"], "password": PASSPHRASE})[0] == 200


def test_lock_out_during_confirm_keeps_the_send(wg):
    w, dest = rich_wallet(wg)
    review = wg.op("send/prepare", {"amount": "1", "address": dest})[1]
    for _ in range(5):
        assert wg.op("send/confirm", {"id": review["id"], "password": "guess"}) == WRONG
    status, body = wg.op("send/confirm", {"id": review["id"], "password": PASSPHRASE})
    assert status == 429 and body["error"].startswith("Too many wrong passwords. Try again in ")
    assert len(wg.node.calls_of("walletpassphrase")) == 5 and sent(wg) == []
    assert len(w.locked_coins) == 1, "the send stays prepared for a later try"
    assert wg.op("send/cancel", {}) == (200, {"ok": True})
    assert w.locked_coins == set()


def test_a_second_prepare_replaces_the_first(wg):
    w, dest = rich_wallet(wg, coins=(50, 50))
    first = wg.op("send/prepare", {"amount": "1", "address": dest})[1]
    second = wg.op("send/prepare", {"amount": "2", "address": dest})[1]
    assert len(w.locked_coins) == 1
    assert wg.op("send/confirm", {"id": first["id"], "password": PASSPHRASE}) == EXPIRED
    assert wg.op("send/confirm", {"id": second["id"], "password": PASSPHRASE})[0] == 200


TAMPERING = [
    ("foreign_output", True, 500, "Refused to broadcast: an extra output pays an address outside this wallet. "
     "Nothing was sent."),
    ("funding_foreign_output", True, 500, "Refused to broadcast: an extra output pays an address outside this wallet. "
     "Nothing was sent."),
    ("swap_inputs", True, 500, "Refused to broadcast: the signed transaction spends different coins than the ones "
     "prepared. Nothing was sent."),
    ("wrong_amount", True, 500, "Refused to broadcast: the signed transaction does not pay the amount you reviewed. "
     "Nothing was sent."),
    ("wrong_fee", True, 500, "Refused to broadcast: the signed transaction pays a different fee than the one you "
     "reviewed. Nothing was sent."),
    ("no_address_output", True, 500, "Refused to broadcast: an output has no address. Nothing was sent."),
    ("incomplete_signing", True, 500, "The wallet could not sign every input. Nothing was sent."),
    ("mempool_refusal", "min relay fee not met", 400, "The network would reject this transaction (min relay fee not "
     "met). Nothing was sent."),
]


@pytest.mark.parametrize("switch,value,status,error", TAMPERING, ids=[t[0] for t in TAMPERING])
def test_tampering_is_refused_before_broadcast(wg, switch, value, status, error):
    w, dest = rich_wallet(wg, coins=(50, 50))
    if switch.startswith("funding_"):
        wg.book.switches[switch] = value
    s, review = wg.op("send/prepare", {"amount": "1", "address": dest})
    assert s == 200, review
    wg.book.switches[switch] = value
    assert wg.op("send/confirm", {"id": review["id"], "password": PASSPHRASE}) == (status, {"ok": False,
                                                                                           "error": error})
    assert sent(wg) == [] and wg.book.broadcast == []
    assert w.locked_coins == set(), "the send ended: its reserved coin is free again"
    assert wg.op("send/confirm", {"id": review["id"], "password": PASSPHRASE}) == EXPIRED


def test_node_failures_around_signing(wg):
    w, dest = rich_wallet(wg)
    # The node cannot decode the PSBT it funded: its coin is freed all the
    # same, read out of the PSBT by the gateway.
    wg.book.fail("decodepsbt", (-22, "TX decode failed"), times=1)
    assert wg.op("send/prepare", {"amount": "1", "address": dest}) == (
        500, {"ok": False, "error": "The node refused: TX decode failed"})
    assert w.locked_coins == set()

    # A relock that fails is only logged; the send goes out.
    review = wg.op("send/prepare", {"amount": "1", "address": dest})[1]
    wg.book.fail("walletlock", (-1, "lock trouble"), times=1)
    assert wg.op("send/confirm", {"id": review["id"], "password": PASSPHRASE})[0] == 200
    wg.gw.wait_for('walletlock failed after a signing step (rpc error: {"code":-1,"message":"lock trouble"}); the '
                   'node relocks by itself in 20s')


def test_a_prepared_send_expires(gateway, tmp_path):
    with wallet_gateway(gateway, tmp_path, env={"KOVAN_TEST_WALLET_SEND_LIFETIME": "1500"}) as wg:
        wg.gw.wait_for("KOVAN_TEST_WALLET_SEND_LIFETIME is set: a prepared wallet send expires after 1500 ms")
        wg.node.height = 10_000
        w, dest = rich_wallet(wg)
        review = wg.op("send/prepare", {"amount": "1", "address": dest})[1]
        assert review["expires_in"] == 2 and len(w.locked_coins) == 1
        time.sleep(1.7)
        assert wg.op("send/confirm", {"id": review["id"], "password": PASSPHRASE}) == EXPIRED
        assert w.locked_coins == set() and wg.node.calls_of("walletpassphrase") == [] and sent(wg) == []

        # The status poll drops an expired send too.
        wg.op("send/prepare", {"amount": "1", "address": dest})
        assert len(w.locked_coins) == 1
        time.sleep(1.7)
        assert wg.status()[0] == 200 and w.locked_coins == set()


# -- restore --------------------------------------------------------------------------


def wait_import(wg, state, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        job = wg.status()[1]["import"]
        if job and job["state"] == state:
            return job
        time.sleep(0.05)
    raise AssertionError(f"no import {state} within {timeout} s: {wg.status()[1]['import']}")


def test_restore_a_backup_into_a_new_wallet(wg):
    w, _ = rich_wallet(wg)
    backup = wg.op("backup", {"password": PASSPHRASE})[1]["backup"]
    refused = wg.op("import", {"name": "restored", "text": backup, "confirm_qen": True}, who="none")
    assert refused == (401, {"ok": False, "error": NEEDS_ADMIN_ERROR, "needs_admin": True})

    status, body = wg.op("import", {"name": " restored ", "text": backup, "confirm_qen": True})
    assert (status, body) == (200, {"ok": True, "wallet": "restored", "descriptors": len(w.descriptors)})
    job = wait_import(wg, "done")
    assert list(job) == ["wallet", "state", "started", "finished"] and job["wallet"] == "restored"
    wg.gw.wait_for("Wallet import into new wallet restored: 8 descriptor(s), rescanning")
    wg.gw.wait_for("Wallet import into restored finished")

    restored = wg.book.wallets["restored"]
    assert sorted(d.body for d in restored.descriptors) == sorted(d.body for d in w.descriptors)
    assert [o.sats for _, _, o in wg.book.coins(restored)] == [o.sats for _, _, o in wg.book.coins(w)]
    create = wg.node.calls_of("createwallet")[0].params
    assert create == ["restored", False, True, "", False, True, True]
    requests = wg.node.calls_of("importdescriptors")[0].params[0]
    assert {r["timestamp"] for r in requests} == {0}
    # The new wallet is not selected; the descriptors never reach the log.
    assert wg.status()[1]["name"] == "main"
    assert "xprv" not in wg.gw.text()

    assert wg.op("import", {"name": "restored", "text": backup, "confirm_qen": True}) == (
        409, {"ok": False, "error": "A wallet with that name already exists on this node."})


def test_restore_on_a_pruned_node_and_a_failed_rescan(wg):
    w, _ = rich_wallet(wg)
    backup = wg.op("backup", {"password": PASSPHRASE})[1]["backup"]
    wg.node.prune_height = 5000
    assert wg.op("import", {"name": "pruned", "text": backup, "confirm_qen": True})[0] == 200
    wait_import(wg, "done")
    requests = wg.node.calls_of("importdescriptors")[0].params[0]
    assert {r["timestamp"] for r in requests} == {wg.book.block_time(5000) + 8100}

    wg.book.switches["rescan_fails"] = True
    assert wg.op("import", {"name": "again", "text": backup, "confirm_qen": True})[0] == 200
    job = wait_import(wg, "failed")
    assert job["error"] == ("The node could not scan this wallet's history: the older blocks it would have to read "
                            "have been deleted" + " " * 17 + "(pruned) from this node. Try again; if it keeps failing, "
                            "use a full node, or the node this backup came from.")
    wg.gw.wait_for("Wallet import into again failed: The node could not scan this wallet's history")


@pytest.mark.parametrize("body,status,error", [
    ({"name": "x", "text": "wpkh(xprv1/84h/0h/0h/0/*)"}, 400,
     "Tick the box confirming this is an QEN node wallet backup, not a Bitcoin wallet."),
    ({"name": "bad name", "text": "", "confirm_qen": True}, 400, "Wallet name: letters, numbers, - and _ only, up to "
     "40."),
    ({"name": "seed", "text": " ".join(["abandon"] * 11 + ["about"]), "confirm_qen": True}, 400,
     "That looks like a seed phrase (a list of words). This wallet can't import those -- and if it is your BITCOIN "
     "wallet's seed, never paste it into a mining dashboard. Import takes an QEN node backup: lines that start like "
     "wpkh(xprv...)."),
    ({"name": "pub", "text": "wpkh(xpub661MyMwAqRbc/84h/0h/0h/0/*)", "confirm_qen": True}, 400,
     "That backup has no private keys, so it could never send. Paste the backup with the xprv... key in it."),
    ({"name": "bad", "text": "wpkh(xprv\u00e9/84h/0h/0h/0/*)", "confirm_qen": True}, 400,
     "One of those lines is not a valid descriptor: 'wpkh' is not a valid descriptor function"),
])
def test_restore_refusals(wg, body, status, error):
    wg.book.create("main")
    assert wg.op("import", body) == (status, {"ok": False, "error": error})
    assert wg.node.calls_of("createwallet") == [] and wg.status()[1]["import"] is None


# -- who may call -------------------------------------------------------------------------

OPERATIONS = [
    ("password/set", {"password": PASSPHRASE}),
    ("password/change", {"old": PASSPHRASE, "new": PASSPHRASE + "!"}),
    ("send/prepare", {"amount": "1", "address": gh.PAYOUT_ADDRESS}),
    ("send/confirm", {"id": "0" * 32, "password": PASSPHRASE}),
    ("send/cancel", {}),
    ("import", {"name": "new", "text": "x", "confirm_qen": True}),
]


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    with wallet_gateway(gh.ROOT_BINARY, tmp_path_factory.mktemp("spend-access")) as w:
        w.book.create("main")
        yield w


@pytest.mark.parametrize("operation,body", OPERATIONS, ids=[o[0] for o in OPERATIONS])
@pytest.mark.parametrize("who", ["none", "wrong", "rebind"])
def test_no_passphrase_or_coin_without_the_dashboard_or_the_admin_password(shared, operation, body, who):
    shared.node.clear_calls()
    assert shared.op(operation, body, who=who) == (401, {"ok": False, "error": NEEDS_ADMIN_ERROR,
                                                         "needs_admin": True})
    assert shared.node.calls_of("walletpassphrase") == [] and shared.node.calls_of("walletcreatefundedpsbt") == []
    assert [c for c in shared.node.calls if c.wallet is not None] == []

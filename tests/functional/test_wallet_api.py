"""The dashboard's wallet routes against the built gateway and a fake node
with stateful wallets: the wallet list and selection (saved in the
configuration file, kept over a restart), the spare address, the status of
plain, locked and unlocked encrypted wallets with the unlock countdown of
mined coins, the backup text with the wrong-passphrase lock-out, the node's
failures as the operator reads them, and who may call each route."""
import json
import re
import time

import pytest

import gateway_harness as gh
from fake_wallet import COIN, address_to_script, failure, passphrase_mark
from wallet_dashboard import ADMIN, wallet_gateway

PASSPHRASE = "correct horse battery staple"
NEEDS_ADMIN = {"ok": False, "error": "Wrong or missing admin password. This needs this PC's own dashboard, or the "
               "gateway admin password.", "needs_admin": True}
BOX = ("############################################################\n"
       "#  TOVIK QEN WALLET BACKUP -- KEEP THIS SECRET AND SAFE.     #\n"
       "#  Anyone who sees the lines below can take your coins.     #\n"
       "#  Nobody can recover them for you if you lose this.        #\n"
       "############################################################\n\n")


@pytest.fixture
def wg(gateway, tmp_path):
    with wallet_gateway(gateway, tmp_path) as w:
        yield w


def calls(wg, method, wallet=None):
    return [c for c in wg.node.calls_of(method) if wallet is None or c.wallet == wallet]


def wallet_calls(wg):
    """Every call made to a wallet endpoint, as (method, wallet)."""
    return [(c.method, c.wallet) for c in wg.node.calls if c.wallet is not None]


def node_error_text(code, message):
    return "rpc error: " + '{"code":%d,"message":"%s"}' % (code, message)


# -- list, select, spare address ---------------------------------------------------


def test_list_and_select_saved_in_the_file_and_kept_over_a_restart(wg):
    wg.book.create("main")
    cold = wg.book.create("cold", loaded=False)
    wg.book.create("spare")
    before = wg.config_file()

    status, body = wg.status()
    assert status == 200 and (body["name"], body["wallets"]) == ("main", ["main", "cold", "spare"])

    assert wg.op("select", {"name": "cold"}) == (200, {"ok": True, "name": "cold"})
    assert [c.params for c in calls(wg, "loadwallet")] == [["cold", True]]
    assert cold.loaded and cold.load_on_startup is True
    text = wg.gw.config_path.read_text()
    after = wg.config_file()
    assert after["bitcoind"]["wallet_name"] == "cold"
    # Only that key changed, in its place; the file is the settings writer's.
    before["bitcoind"]["wallet_name"] = "cold"
    assert after == before and list(after["bitcoind"]) == list(before["bitcoind"])
    assert text.endswith("}\n") and '\n    "bitcoind": {\n        "rpcurl"' in text
    assert wg.status()[1]["name"] == "cold"
    wg.gw.wait_for("Wallet tab switched to wallet cold (mining payout address unchanged)")

    # An already loaded wallet is not loaded again.
    assert wg.op("select", {"name": "spare"}) == (200, {"ok": True, "name": "spare"})
    assert len(calls(wg, "loadwallet")) == 1

    wg.restart_from_file()
    assert wg.status()[1]["name"] == "spare"


def test_selection_refusals_leave_file_and_selection_alone(wg):
    wg.book.create("main")
    wg.book.create("cold", loaded=False)
    text = wg.gw.config_path.read_text()
    nobody = (400, {"ok": False, "error": "No wallet by that name on this node."})
    for body in ({"name": ""}, {}, {"name": 7}):
        assert wg.op("select", body) == nobody
    assert calls(wg, "listwalletdir") == [] and calls(wg, "loadwallet") == []
    assert wg.op("select", {"name": "MAIN"}) == nobody
    assert wg.op("select", {"name": "gone"}) == nobody

    code, message = failure("wallet_not_found", wallet="cold")
    wg.book.fail("loadwallet", (code, message), times=1)
    assert wg.op("select", {"name": "cold"}) == (500, {"ok": False, "error": "Could not open that wallet: "
                                                       + node_error_text(code, message)})
    wg.book.fail("listwalletdir", "initial_download", times=1)
    assert wg.op("select", {"name": "main"}) == nobody

    assert wg.gw.config_path.read_text() == text
    assert wg.status()[1]["name"] == "main"


def test_wallet_names_reach_the_node_percent_encoded(wg):
    odd = "my wallet/../x?y=1&z#%41"
    wg.book.create("main")
    wg.book.create(odd)
    assert wg.op("select", {"name": odd}) == (200, {"ok": True, "name": odd})
    status, body = wg.status()
    assert (body["reachable"], body["name"]) == (True, odd)
    assert {w for _, w in wallet_calls(wg)} == {odd}


def test_spare_address(wg):
    w = wg.book.create("main")
    status, body = wg.new_address()
    assert status == 200 and list(body) == ["ok", "address", "note"]
    assert body["note"] == "A spare address in this wallet, not the mining payout address."
    assert body["address"].startswith("bc1q") and body["address"] != gh.PAYOUT_ADDRESS
    assert [c.params for c in calls(wg, "getnewaddress")] == [["", "bech32"]]
    assert w.owns(address_to_script(body["address"]))

    # A failure shows the node client's own text, not the worded one.
    wg.book.fail("getnewaddress", "no_keys", times=1)
    code, message = failure("no_keys")
    assert wg.new_address() == (500, {"ok": False, "error": node_error_text(code, message)})


def test_no_wallet_selected(gateway, tmp_path):
    with wallet_gateway(gateway, tmp_path, wallet_name="") as wg:
        wg.book.create("main")
        assert wg.status() == (200, {"configured": False, "import": None})
        refusal = (400, {"ok": False, "error": "No wallet selected (bitcoind.wallet_name is empty)."})
        assert wg.new_address() == refusal
        assert wg.op("backup", {}) == refusal
        assert wallet_calls(wg) == []


# -- status --------------------------------------------------------------------------


def test_status_of_a_plain_wallet_with_coins_still_unlocking(wg):
    wg.node.height = 979918 + 99
    w = wg.book.create("main")
    wg.book.mine_to(w, 50 * COIN, confirmations=100)   # mined at 979918: 6481 confirmations to unlock
    wg.book.mine_to(w, 25 * COIN, confirmations=99)    # mined at 979919: 25921
    wg.book.mine_to(w, 10 * COIN, confirmations=6481)  # spendable
    wg.book.receive(w, COIN // 2, confirmations=0)

    status, body = wg.status()
    assert status == 200
    assert list(body) == ["configured", "reachable", "name", "wallets", "encrypted", "private_keys", "scanning",
                          "receive_address", "balances", "fee_rate", "transactions", "import"]
    assert body["encrypted"] is False and body["private_keys"] is True and body["scanning"] is False
    assert body["receive_address"] == gh.PAYOUT_ADDRESS
    assert body["balances"] == {"spendable": 10.0, "pending": 0.5, "immature": 75.0}
    assert body["fee_rate"] == 2.0 and body["import"] is None
    rows = [(r["category"], r["amount"], r["confirmations"], r["coinbase"], r["blocks_to_unlock"])
            for r in body["transactions"]]
    assert rows == [("receive", 0.5, 0, False, 0), ("generate", 10.0, 6481, True, 0),
                    ("immature", 25.0, 99, True, 25921 - 99), ("immature", 50.0, 100, True, 6481 - 100)]


def test_status_of_encrypted_wallets_locked_and_unlocked(wg):
    wg.book.create("main", passphrase=PASSPHRASE)
    status, body = wg.status()
    assert (body["encrypted"], body["private_keys"]) == (True, True)
    wg.book.wallets["main"].unlocked_until = time.time() + 600
    assert wg.status()[1]["encrypted"] is True

    wg.book.create("watch", private_keys=False)
    wg.book.wallets["watch"].scanning = {"duration": 12, "progress": 0.25}
    wg.op("select", {"name": "watch"})
    body = wg.status()[1]
    assert (body["encrypted"], body["private_keys"], body["scanning"]) == (
        False, False, {"duration": 12, "progress": 0.25})


# -- backup -----------------------------------------------------------------------------


def descriptor_lines(text):
    return [line for line in text.split("\n") if line.startswith(("wpkh(", "pkh(", "sh(", "tr("))]


def test_backup_of_a_plain_wallet(wg):
    w = wg.book.create("main")
    status, body = wg.op("backup")
    assert status == 200 and list(body) == ["ok", "backup"]
    text = body["backup"]
    assert text.startswith(BOX + "Wallet: main\nMining payout address: " + gh.PAYOUT_ADDRESS + "\nMade: ")
    assert "\n\nTo restore: paste this whole file into the Wallet tab's Import box on any Tovik QEN node.\n\n" in text
    lines = descriptor_lines(text)
    assert len(lines) == len(w.descriptors) == 8 and all("xprv" in line for line in lines)
    assert "# active receive\n" + lines[0] + "\n" in text
    assert calls(wg, "walletpassphrase") == [] and calls(wg, "walletlock") == []
    assert text not in wg.gw.text() and lines[0] not in wg.gw.text()


def test_backup_of_an_encrypted_wallet(wg):
    w = wg.book.create("main", passphrase=PASSPHRASE)
    assert wg.op("backup", {}) == (400, {"ok": False, "error": "Type the wallet password to make a backup."})
    assert wg.op("backup", {"password": 5}) == (400, {"ok": False, "error": "Type the wallet password to make a "
                                                      "backup."})
    assert [m for m, _ in wallet_calls(wg)] == ["getwalletinfo", "getwalletinfo"]

    reply = wg.reply("POST", "/api/wallet/backup", {"password": PASSPHRASE})
    assert reply.status == 200 and reply.header("Cache-Control") == "no-cache, no-store, must-revalidate"
    text = json.loads(reply.body)["backup"]
    assert len(descriptor_lines(text)) == len(w.descriptors)
    assert [c.params for c in calls(wg, "walletpassphrase")] == [[passphrase_mark(PASSPHRASE), 20]]
    assert len(calls(wg, "walletlock")) == 1 and not w.unlocked()

    assert wg.op("backup", {"password": "wrong"}) == (401, {"ok": False, "error": "Wrong wallet password."})
    assert PASSPHRASE not in wg.gw.text() and text not in wg.gw.text()


def test_wrong_passphrases_lock_out_every_wallet(wg):
    wg.book.create("main", passphrase=PASSPHRASE)
    wg.book.create("other", passphrase="another passphrase")
    for _ in range(5):
        assert wg.op("backup", {"password": "guess"}) == (401, {"ok": False, "error": "Wrong wallet password."})
    assert len(calls(wg, "walletpassphrase")) == 5
    status, body = wg.op("backup", {"password": PASSPHRASE})
    assert status == 429
    seconds = int(re.fullmatch(r"Too many wrong passwords\. Try again in (\d+) seconds\.", body["error"]).group(1))
    assert 50 <= seconds <= 60
    # One lock-out for the whole gateway: another wallet is locked out too,
    # and nothing reaches the node while it runs.
    wg.op("select", {"name": "other"})
    assert wg.op("backup", {"password": "another passphrase"})[0] == 429
    assert len(calls(wg, "walletpassphrase")) == 5


# -- node failures -------------------------------------------------------------------------


def unreachable(error):
    return {"configured": True, "reachable": False, "name": "main", "error": error, "import": None}


@pytest.mark.parametrize("method,what,expected", [
    ("getbalances", "not_loaded", unreachable("The node refused: Requested wallet does not exist or is not loaded")),
    ("getbalances", "initial_download",
     unreachable("The node is still syncing -- try again once it has caught up.")),
])
def test_status_failures_are_worded(wg, method, what, expected):
    wg.book.create("main")
    wg.book.fail(method, what, times=1)
    assert wg.status() == (200, expected)


def test_status_when_the_node_drops_the_call(wg):
    wg.book.create("main")
    wg.node.add_fault("getbalances", close=True, times=1)
    status, body = wg.status()
    assert status == 200 and body["reachable"] is False
    assert body["error"].startswith("The node refused: rpc transport: ")


def test_status_survives_failures_of_the_later_calls(wg):
    wg.book.create("main")
    for method in ("getwalletinfo", "listtransactions", "listwalletdir", "getmempoolinfo"):
        wg.book.fail(method, "rescanning", times=1)
    body = wg.status()[1]
    assert body["reachable"] is True
    assert (body["encrypted"], body["scanning"], body["transactions"], body["wallets"], body["fee_rate"]) == (
        False, None, [], [], None)


@pytest.mark.parametrize("method,what,status,error", [
    ("getwalletinfo", "rescanning", 500, "The node refused: Wallet is currently rescanning. Abort existing rescan or "
     "wait."),
    ("walletpassphrase", "initial_download", 500, "The node is still syncing -- try again once it has caught up."),
    ("listdescriptors", "pruned", 500, "The node refused: Can't rescan beyond pruned data. Use RPC call "
     "getblockchaininfo to determine your pruned height."),
    ("listdescriptors", "insufficient_funds", 400, "Not enough spendable coins for that amount plus the fee (mining "
     "rewards still unlocking don't count)."),
])
def test_backup_failures_are_worded(wg, method, what, status, error):
    w = wg.book.create("main", passphrase=PASSPHRASE)
    wg.book.fail(method, what, times=1)
    assert wg.op("backup", {"password": PASSPHRASE}) == (status, {"ok": False, "error": error})
    if method == "listdescriptors":
        # The wallet was unlocked for the read: it is locked again.
        assert len(calls(wg, "walletlock")) == 1 and not w.unlocked()


def test_a_failed_relock_is_only_logged(wg):
    wg.book.create("main", passphrase=PASSPHRASE)
    wg.book.fail("walletlock", "rescanning", times=1)
    assert wg.op("backup", {"password": PASSPHRASE})[0] == 200
    wg.gw.wait_for(re.compile(r"^walletlock failed after a signing step \(rpc error: .*\); the node relocks by "
                              r"itself in 20s$"))


# -- who may call -------------------------------------------------------------------------------

ROUTES = [
    ("status", lambda wg, who: wg.status(who)),
    ("new-address", lambda wg, who: wg.new_address(who)),
    ("select", lambda wg, who: wg.op("select", {"name": "main"}, who)),
    ("backup", lambda wg, who: wg.op("backup", {}, who)),
    ("backup with a password", lambda wg, who: wg.op("backup", {"password": "anything"}, who)),
]


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    with wallet_gateway(gh.ROOT_BINARY, tmp_path_factory.mktemp("wallet-access")) as w:
        w.book.create("main")
        yield w


@pytest.mark.parametrize("route", [r[0] for r in ROUTES])
@pytest.mark.parametrize("who,allowed", [
    ("admin", True),    # the admin password
    ("token", True),    # this PC's own dashboard
    ("none", False),    # this PC without either
    ("wrong", False),   # a wrong admin password
    ("rebind", False),  # a page whose name now resolves to this PC, even with the token
])
def test_who_may_call_each_wallet_route(shared, route, who, allowed):
    if who == "token" and shared.token() is None:
        pytest.skip("this build serves no status JSON yet, so no dashboard token to send")
    call = dict(ROUTES)[route]
    shared.node.clear_calls()
    status, body = call(shared, who)
    if allowed:
        assert status == 200 and body.get("ok", True) is True, body
    else:
        assert (status, body) == (401, NEEDS_ADMIN)
        assert wallet_calls(shared) == []  # refused before anything reached the wallet

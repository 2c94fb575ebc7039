"""The dashboard's wallet section in headless Chromium against the built
gateway and the fake wallet node: the wallet list and the switch between
wallets, the status, a send in two steps (and one left to expire), the
passphrase set and changed, a backup downloaded and restored into a new
wallet, a page without this PC's token asking for the admin password, and
every text of the node or a wallet shown as text."""
import re
import time

import pytest

from browser import Browser
from fake_wallet import COIN, passphrase_mark
from wallet_dashboard import ADMIN, wallet_gateway

PASSPHRASE = "correct horse battery staple"
HOSTILE = "<img src=x onerror=alert(1)>"
LAN_NAME = "gateway.lan"
WAIT = 15.0


@pytest.fixture
def wg(gateway, tmp_path):
    with wallet_gateway(gateway, tmp_path / "gw") as w:
        w.node.height = 10_000
        yield w


@pytest.fixture
def lan_browser(tmp_path, pool_site):
    """A browser that reaches this PC by a name that is no loopback name,
    as a device of the home network would."""
    with Browser(tmp_path / "lan-profile", pool_site=pool_site, loopback_names=[LAN_NAME]) as b:
        yield b


def rich_wallet(wg, name="main", passphrase=PASSPHRASE):
    w = wg.book.create(name, passphrase=passphrase)
    wg.book.mine_to(w, 50 * COIN, confirmations=7000)
    wg.book.mine_to(w, 25 * COIN, confirmations=10)
    wg.book.receive(w, COIN // 4, confirmations=0)
    return w


def open_wallet(browser, wg, host="127.0.0.1"):
    browser.open(f"http://{host}:{wg.port}/")
    browser.wait(lambda: browser.js("return !document.getElementById('wallet').hidden"), what="the wallet section")


def type_into(browser, css, text):
    """Sets a field's value as typing would (long texts are not sent key by
    key)."""
    browser.js("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
               "e.dispatchEvent(new Event('input', {bubbles: true}));", css, text)


def click(browser, css):
    browser.js("document.querySelector(arguments[0]).click();", css)


def visible(browser, css):
    return browser.js("const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null;", css)


def refresh_wallet(browser):
    browser.js("walletRefresh();")


def tx_rows(browser):
    return browser.js("return [...document.querySelectorAll('#wTx tbody tr')].map(r => [...r.cells].map(c => "
                      "c.textContent));")


def test_status_list_and_switch_wallets(browser, wg):
    rich_wallet(wg)
    wg.book.create("cold", loaded=False)
    hostile = wg.book.create(HOSTILE)
    wg.book.receive(hostile, COIN, confirmations=3)
    open_wallet(browser, wg)
    browser.wait_text("#wName", "main")
    assert browser.text("#wSpendable .big") == "50.00000000 QEN"
    assert browser.text("#wPending .big") == "0.25000000 QEN"
    assert browser.text("#wUnlocking .big") == "25.00000000 QEN"
    assert browser.text("#wReceive") == wg.config["mining"]["pool_address"]
    assert browser.text("#wLine") == "Spending password set"
    rows = tx_rows(browser)
    assert [r[4] for r in rows] == ["Pending (0 confirmations)", "Unlocks in 6,471 blocks", "Mined"]
    assert rows[1][:2] == ["immature", "25.00000000"] and rows[1][3] == "10"
    assert browser.js("return document.querySelector('#sFee').value") == "2"
    assert visible(browser, "#wChangePwButton") and not visible(browser, "#wSetPwButton")

    # The picker lists every wallet; the one with markup in its name is
    # shown as text, in the list and in the heading.
    assert browser.js("return [...document.querySelectorAll('#wPick option')].map(o => o.textContent)") == [
        "main", "cold", HOSTILE]
    browser.js("document.querySelector('#wPick').value = arguments[0];", HOSTILE)
    click(browser, "#wShow")
    browser.wait_text("#wName", HOSTILE)
    assert wg.config_file()["bitcoind"]["wallet_name"] == HOSTILE
    assert browser.text("#wLine") == "No spending password"
    assert browser.js("return document.querySelectorAll('#wallet img').length") == 0
    browser.wait_text("#wSpendable .big", "1.00000000 QEN")

    # A spare address of the shown wallet.
    click(browser, "#wNewAddress")
    browser.wait(lambda: visible(browser, "#wSpare"), what="the spare address")
    assert browser.text("#wSpareAddress").startswith("bc1q")
    assert browser.text("#wSpareNote") == "A spare address in this wallet, not the mining payout address."
    browser.assert_clean()


def test_unreachable_wallet_text_is_text(browser, wg):
    wg.book.create("main")
    wg.book.fail("getbalances", (-18, HOSTILE))
    open_wallet(browser, wg)
    browser.wait_text("#wProblem", "Could not reach the wallet: The node refused: " + HOSTILE)
    assert not visible(browser, "#wBody")
    assert browser.js("return document.querySelectorAll('#wallet img').length") == 0
    browser.assert_clean()


def test_prepare_and_confirm_a_send(browser, wg):
    w = rich_wallet(wg)
    dest = wg.book.create("other").new_address()
    open_wallet(browser, wg)
    browser.wait_text("#wName", "main")
    click(browser, "#wActions [data-panel=send]")
    assert visible(browser, "#sStep1") and not visible(browser, "#sNoPw")

    click(browser, "#sReview")
    assert browser.text("#sMsg") == "Type the address to send to."
    type_into(browser, "#sAddress", dest)
    type_into(browser, "#sAmount", "1.5")
    assert wg.node.calls_of("walletcreatefundedpsbt") == [], "the page refused first"
    click(browser, "#sReview")
    browser.wait(lambda: visible(browser, "#sStep2"), what="the review")
    assert browser.text("#sToAddress") == dest
    assert browser.text("#sToAmount") == "1.50000000 QEN"
    fee = browser.text("#sToFee")
    assert re.fullmatch(r"0\.0000\d{4} QEN", fee) and browser.text("#sToRate") == "(2 sat/vB)"
    assert re.fullmatch(r"This review expires in [45]:\d\d\.", browser.text("#sCountdown"))
    assert len(w.locked_coins) == 1

    # A wrong password keeps the review open; the right one sends.
    type_into(browser, "#sPassword", "wrong password")
    click(browser, "#sSend")
    browser.wait_text("#sMsg", "Wrong wallet password.")
    assert visible(browser, "#sStep2") and browser.js("return document.querySelector('#sPassword').value") == ""
    type_into(browser, "#sPassword", PASSPHRASE)
    click(browser, "#sSend")
    browser.wait(lambda: visible(browser, "#sDone"), what="the sent note")
    assert browser.text("#sDoneAmount") == "1.50000000" and browser.text("#sDoneFee") + " QEN" == fee
    txid = browser.text("#sTxid")
    assert len(wg.book.broadcast) == 1 and re.fullmatch("[0-9a-f]{64}", txid)
    assert [c.params[0] for c in wg.node.calls_of("walletpassphrase")] == [passphrase_mark("wrong password"),
                                                                           passphrase_mark(PASSPHRASE)]
    browser.assert_clean(tolerated=["api/wallet/send/confirm"])


def test_opening_another_panel_cancels_a_prepared_send(browser, wg):
    w = rich_wallet(wg)
    dest = wg.book.create("other").new_address()
    open_wallet(browser, wg)
    browser.wait_text("#wName", "main")
    click(browser, "#wActions [data-panel=send]")
    type_into(browser, "#sAddress", dest)
    click(browser, "#sMax")
    click(browser, "#sReview")
    browser.wait(lambda: visible(browser, "#sStep2"), what="the review")
    assert visible(browser, "#sMaxNote") and browser.text("#sToTotal") == "50.00000000 QEN"
    type_into(browser, "#sPassword", PASSPHRASE)
    click(browser, "#wActions [data-panel=backup]")
    browser.wait(lambda: w.locked_coins == set(), what="the coins released")
    assert wg.node.calls_of("sendrawtransaction") == []
    assert browser.js("return document.querySelector('#sPassword').value") == ""
    browser.assert_clean()


def test_a_review_left_open_expires(browser, gateway, tmp_path):
    with wallet_gateway(gateway, tmp_path / "gw", env={"KOVAN_TEST_WALLET_SEND_LIFETIME": "3000"}) as wg:
        wg.node.height = 10_000
        w = rich_wallet(wg)
        dest = wg.book.create("other").new_address()
        open_wallet(browser, wg)
        browser.wait_text("#wName", "main")
        click(browser, "#wActions [data-panel=send]")
        type_into(browser, "#sAddress", dest)
        type_into(browser, "#sAmount", "1")
        click(browser, "#sReview")
        browser.wait(lambda: visible(browser, "#sStep2"), what="the review")
        assert browser.text("#sCountdown") in ("This review expires in 0:03.", "This review expires in 0:02.")
        browser.wait_text("#sMsg", "The review expired -- nothing was sent. Start again.", timeout=8)
        assert visible(browser, "#sStep1") and not visible(browser, "#sStep2")
        assert wg.node.calls_of("walletpassphrase") == [] and wg.node.calls_of("sendrawtransaction") == []
        refresh_wallet(browser)
        browser.wait(lambda: w.locked_coins == set(), what="the expired send's coins released")
        browser.assert_clean()


def test_set_and_change_the_passphrase(browser, wg):
    w = wg.book.create("main")
    wg.book.mine_to(w, 5 * COIN, confirmations=7000)
    open_wallet(browser, wg)
    browser.wait_text("#wLine", "No spending password")
    click(browser, "#wActions [data-panel=send]")
    assert visible(browser, "#sNoPw") and not visible(browser, "#sStep1")
    click(browser, "#sSetPw")
    assert visible(browser, "#pSetPw")

    type_into(browser, "#spPw1", "seven77")
    type_into(browser, "#spPw2", "seven77")
    click(browser, "#spGo")
    assert browser.text("#spMsg") == "Use at least 8 characters."
    type_into(browser, "#spPw1", PASSPHRASE)
    type_into(browser, "#spPw2", PASSPHRASE + "x")
    click(browser, "#spGo")
    assert browser.text("#spMsg") == "The two passwords differ."
    type_into(browser, "#spPw2", PASSPHRASE)
    click(browser, "#spGo")
    assert browser.text("#spMsg") == "Tick the box first."
    assert wg.node.calls_of("encryptwallet") == []
    click(browser, "#spAck")
    click(browser, "#spGo")
    browser.wait(lambda: visible(browser, "#bkResult"), what="the fresh backup")
    assert visible(browser, "#bkReplaces") and w.encrypted
    text = browser.js("return document.querySelector('#bkText').value")
    assert all(d.text(True) in text for d in w.descriptors if d.active)
    assert browser.js("return document.querySelector('#spPw1').value + document.querySelector('#spPw2').value") == ""
    browser.wait_text("#wLine", "Spending password set")

    click(browser, "#wChangePwButton")
    assert browser.js("return document.querySelector('#bkText').value") == "", "opening a panel clears the backup"
    new = "an even better passphrase"
    type_into(browser, "#cpOld", PASSPHRASE)
    type_into(browser, "#cpNew1", new)
    type_into(browser, "#cpNew2", new)
    click(browser, "#cpGo")
    browser.wait_text("#cpMsg", "Password changed. Your backup is still valid -- changing the password does not "
                      "change the keys.")
    assert w.passphrase_is(new)
    browser.assert_clean()


def test_download_a_backup_and_restore_it(browser, wg, tmp_path):
    w = rich_wallet(wg)
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    browser.allow_downloads(downloads)
    open_wallet(browser, wg)
    browser.wait_text("#wName", "main")
    click(browser, "#wActions [data-panel=backup]")
    assert visible(browser, "#bkPwRow")
    type_into(browser, "#bkPw", "not it")
    click(browser, "#bkGo")
    browser.wait_text("#bkMsg", "Wrong wallet password.")
    type_into(browser, "#bkPw", PASSPHRASE)
    click(browser, "#bkGo")
    browser.wait(lambda: visible(browser, "#bkResult"), what="the backup text")
    text = browser.js("return document.querySelector('#bkText').value")
    assert text.startswith("####") and "Wallet: main\n" in text
    assert browser.js("return document.querySelector('#bkDone').disabled") is True
    click(browser, "#bkDownload")
    name = "tovik-qen-wallet-backup-main-" + time.strftime("%Y-%m-%d", time.gmtime()) + ".txt"
    browser.wait(lambda: (downloads / name).exists() and (downloads / name).read_text() == text,
                 what="the downloaded backup file")
    click(browser, "#bkSaved")
    assert browser.js("return document.querySelector('#bkDone').disabled") is False
    click(browser, "#bkDone")
    assert not visible(browser, "#pBackup")

    click(browser, "#wActions [data-panel=import]")
    type_into(browser, "#imName", "restored")
    type_into(browser, "#imText", (downloads / name).read_text())
    click(browser, "#imGo")
    assert browser.text("#imMsg") == "Tick the box confirming this is a QEN node backup."
    click(browser, "#imConfirm")
    click(browser, "#imGo")
    browser.wait_text("#imMsg", "The node is scanning the backup into the new wallet restored. The status line shows "
                      "when it is done.")
    assert browser.js("return document.querySelector('#imText').value") == ""

    def finished():
        refresh_wallet(browser)
        return "Import into restored finished" in browser.text("#wLine")
    browser.wait(finished, what="the import finished")
    restored = wg.book.wallets["restored"]
    assert [o.sats for _, _, o in wg.book.coins(restored)] == [o.sats for _, _, o in wg.book.coins(w)]
    assert browser.text("#wName") == "main", "the new wallet is not shown in its place"
    browser.assert_clean(tolerated=["api/wallet/backup"])


def test_a_page_without_the_token_asks_for_the_admin_password(lan_browser, wg):
    browser = lan_browser
    wg.book.create("main")
    open_wallet(browser, wg, host=LAN_NAME)
    browser.wait(lambda: visible(browser, "#wAccess"), what="the admin password box")
    assert not visible(browser, "#wBody")
    polls = [c for c in wg.node.calls if c.wallet is not None]
    assert polls == [], "nothing of the wallet was read for the refused poll"
    type_into(browser, "#wAccessPw", "wrong")
    click(browser, "#wAccessGo")
    browser.wait_text("#wAccessMsg", lambda t: t.startswith("Wrong or missing admin password."))
    type_into(browser, "#wAccessPw", ADMIN)
    click(browser, "#wAccessGo")
    browser.wait_text("#wName", "main")
    assert not visible(browser, "#wAccess") and browser.js("return document.querySelector('#wAccessPw').value") == ""

    # The password stays in page memory for the wallet's later calls...
    click(browser, "#wActions [data-panel=setpw]")
    type_into(browser, "#spPw1", PASSPHRASE)
    type_into(browser, "#spPw2", PASSPHRASE)
    click(browser, "#spAck")
    # ...until a reply says it is needed again (here: it no longer holds).
    browser.js("wal.admin = 'stale';")
    click(browser, "#spGo")
    browser.wait_text("#spMsg", lambda t: "Type the gateway admin password in the admin field" in t)
    assert visible(browser, "#pSetPw .field.admin") and browser.js("return wal.admin") == ""
    click(browser, "#spMsg .linkbtn")
    assert visible(browser, "#pHelp") and "sudo tovik-qen password" in browser.text("#pHelp")
    assert not wg.book.wallets["main"].encrypted
    type_into(browser, "#spPw1", PASSPHRASE)
    type_into(browser, "#spPw2", PASSPHRASE)
    type_into(browser, "#spAdmin", ADMIN)
    click(browser, "#spGo")
    browser.wait(lambda: visible(browser, "#bkResult"), what="the fresh backup")
    assert wg.book.wallets["main"].encrypted and browser.js("return wal.admin") == ADMIN

    # Owner-only calls without a panel field ask once in a prompt.
    browser.js("wal.admin = ''; window.prompt = ((pw) => (m) => { window.__asked = m; return pw; })(arguments[0]);", ADMIN)
    click(browser, "#wNewAddress")
    browser.wait(lambda: visible(browser, "#wSpare"), what="the spare address")
    assert browser.js("return window.__asked") == "This needs the gateway admin password:"
    browser.assert_clean(tolerated=["api/wallet"])


def test_no_wallet_configured_hides_the_section(browser, gateway, tmp_path):
    with wallet_gateway(gateway, tmp_path / "gw", wallet_name="") as wg:
        browser.open(f"http://127.0.0.1:{wg.port}/")
        browser.wait(lambda: any(u.endswith("/api/wallet") for u in browser.requested_urls()), what="the wallet poll")
        time.sleep(0.5)
        assert browser.js("return document.getElementById('wallet').hidden") is True
        browser.assert_clean()

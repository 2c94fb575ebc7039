"""The dashboard's controls panel, pool mode buttons, payout address dialog
and payout change banner in headless Chromium, against the stand-in server:
every call the page sends is recorded there with its headers and body, and
each test picks what the gateway answers."""
import base64

import pytest

import status_fixture as sf
from dashboard_stand_in import DashboardStandIn, built_page

TOKEN = "0123456789abcdef0123456789abcdef"
NEW_ADDRESS = "bc1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn4v0345"
WAIT = 10.0
RESTART_WAIT = 30.0


@pytest.fixture(scope="module")
def dashboard_bytes():
    return built_page("dashboard")


@pytest.fixture
def site(dashboard_bytes):
    with DashboardStandIn(dashboard_bytes, sf.snapshot(csrf=TOKEN)) as s:
        yield s


def open_dashboard(browser, site):
    browser.open(site.url)
    browser.wait_text("#updated", lambda t: t.startswith("updated "))
    browser.wait(lambda: not browser.js("return byId('controls').hidden"), what="the controls panel")


def click(browser, css):
    browser.find(css)[0].click()


def basic(password):
    return "Basic " + base64.b64encode(f"admin:{password}".encode()).decode()


def test_controls_send_their_calls_with_the_token(browser, site):
    site.reply("/api/lan-view", 200, {"ok": True, "enabled": True, "firewall": "ok", "saved": True,
                                      "save_error": None, "url": "http://192.168.1.5:7153"})
    # The SC1 switch is refused once, then accepted with the typed password.
    answers = iter([(403, {"ok": False, "error": "Switch this from the dashboard on the mining PC itself."}),
                    (200, {"ok": True, "enabled": True, "saved": True, "save_error": None})])
    site.reply("/api/sia4", lambda request: next(answers))
    site.reply("/api/diff-preset", 200, {"ok": True, "preset": "low", "vardiff_min": 1024, "saved": False,
                                         "save_error": "could not write configuration: disk full"})
    site.reply("/api/tovik/mode", 200, {"ok": True, "mode": "solo"})
    open_dashboard(browser, site)
    assert browser.text("#phoneState") == "OFF"
    assert browser.text("#sia4State") == "AUTO"
    assert browser.text("#diffState") == "High (16,384)"
    assert browser.js("return byId('diffButtons').querySelector('.on').dataset.preset") == "high"
    assert browser.text("#payoutShown") == sf.PAYOUT_ADDRESS

    click(browser, "#phoneButton")
    browser.wait_text("#phoneOutcome", "Done. No restart was needed.")
    browser.answer_dialogs(prompt="s3cret")
    click(browser, "#sia4Button")
    browser.wait_text("#sia4Outcome", "Done. Now restart the SC1 so it reconnects. Miners already connected are not "
                                      "touched.")
    click(browser, "#diffButtons button[data-preset='high']")  # the active preset: nothing to do
    click(browser, "#diffButtons button[data-preset='low']")
    browser.wait_text("#diffOutcome", lambda t: "will not be remembered after a restart" in t and "disk full" in t)
    browser.answer_dialogs(confirm=True)
    click(browser, "#modeButtons button[data-mode='solo']")
    browser.wait_text("#modeExplain", "switching to SOLO… the gateway reconnects in a few seconds")
    assert browser.js("return byId('modeButtons').hidden") is True

    calls = [(r.path, r.json(), r.header("X-Tovik-Csrf"), r.header("Content-Type"), r.header("Authorization"))
             for r in site.posts()]
    assert calls == [
        ("/api/lan-view", {"enabled": True}, TOKEN, "application/json", None),
        ("/api/sia4", {"enabled": True}, TOKEN, "application/json", None),
        ("/api/sia4", {"enabled": True}, TOKEN, "application/json", basic("s3cret")),
        ("/api/diff-preset", {"preset": "low"}, TOKEN, "application/json", None),
        ("/api/tovik/mode", {"mode": "solo"}, TOKEN, "application/json", None),
    ]
    dialogs = browser.dialogs()
    assert len(dialogs) == 2
    assert dialogs[0].startswith("prompt:") and "api.admin_password" in dialogs[0]
    assert dialogs[1].startswith("confirm:Switch to SOLO?")

    # The next poll paints the panels from the status again.
    site.status = sf.snapshot(csrf=TOKEN, sia4=True, diff_preset={"vardiff_min": 3000, "preset": "custom"},
                              lan_view={"enabled": True, "port": 7153, "url": "http://192.168.1.5:7153",
                                        "available": True, "windows": True, "os": "windows"},
                              tovik_mode={"selected": "solo", "confirmed_tag": None})
    browser.wait_text("#sia4State", "ON for all miners", timeout=WAIT)
    assert browser.text("#sia4Button") == "Back to auto"
    assert browser.text("#phoneState") == "ON" and browser.text("#phoneButton") == "Turn off"
    assert browser.text("#phoneNote") == "http://192.168.1.5:7153"
    assert browser.text("#diffState") == "Custom (starting difficulty 3,000)"
    assert browser.js("return byId('diffButtons').querySelector('.on')") is None
    assert browser.js("return byId('modeButtons').hidden") is False
    assert browser.js("return byId('modeButtons').querySelector('[data-mode=solo]').disabled") is True
    assert browser.foreign_requests() == []
    assert browser.console_errors(tolerated=["/api/sia4"]) == []


def test_refusals_without_a_token_and_a_gateway_that_is_gone(browser, site):
    # A browser on another machine gets no token: the calls go out with an
    # empty header, are refused, and are offered the password prompt.
    site.status = sf.snapshot(csrf=None)
    site.reply("/api/tovik/mode", 401, {"ok": False, "error": "Wrong admin password. To change mode, use the Switch "
                                                             "Tovik Mode shortcut on this PC's desktop."})
    site.reply("/api/diff-preset", 403, {"ok": False, "error": "Switch this from the dashboard on the mining PC itself."})
    site.reply("/api/lan-view", 403, {"ok": False,
                                      "error": "The phone view can only be switched from this PC's own dashboard."})
    open_dashboard(browser, site)

    browser.answer_dialogs(confirm=True, prompt="wrong")
    click(browser, "#modeButtons button[data-mode='solo']")
    browser.wait(lambda: any(d.startswith("alert:") for d in browser.dialogs()), what="the alert")
    assert browser.dialogs()[-1] == ("alert:Wrong admin password. To change mode, use the Switch Tovik Mode shortcut "
                                     "on this PC's desktop.")
    modes = site.posts("/api/tovik/mode")
    assert [r.header("X-Tovik-Csrf") for r in modes] == ["", ""]
    assert [r.header("Authorization") for r in modes] == [None, basic("wrong")]
    browser.wait(lambda: not browser.js("return byId('modeButtons').querySelector('[data-mode=solo]').disabled"),
                 what="the mode buttons back")

    # An empty answer to the prompt ends the action after the first refusal.
    browser.answer_dialogs(prompt="")
    click(browser, "#diffButtons button[data-preset='medium']")
    browser.wait(lambda: not browser.js("return byId('diffButtons').querySelector('button').disabled"),
                 what="the difficulty buttons back")
    assert len(site.posts("/api/diff-preset")) == 1
    assert browser.text("#diffOutcome") == ""

    # The phone view is never retried with a password; its refusal shows.
    click(browser, "#phoneButton")
    browser.wait_text("#phoneOutcome", "The phone view can only be switched from this PC's own dashboard.")
    assert len(site.posts("/api/lan-view")) == 1

    # A reply without "ok" and without an error text.
    site.reply("/api/sia4", 500, b"internal error")
    click(browser, "#sia4Button")
    browser.wait_text("#sia4Outcome", "That did not work.")

    # The gateway gone: the call fails on the network.
    site.reply("/api/lan-view", "close")
    click(browser, "#phoneButton")
    browser.wait_text("#phoneOutcome", lambda t: t.startswith("Could not reach the gateway: "))


def test_payout_change_banner_appears_and_is_dismissed(browser, site):
    at = 1_767_000_000
    site.status = sf.snapshot(csrf=TOKEN, payout_change={"at": at, "from": sf.PAYOUT_ADDRESS, "to": NEW_ADDRESS})
    site.reply("/api/payout-notice/dismiss", 200, {"ok": True})
    open_dashboard(browser, site)
    browser.wait(lambda: not browser.js("return byId('payoutChange').hidden"), what="the payout banner")
    text = browser.text("#payoutChange")
    assert text.startswith("Payout address changed on ")
    assert browser.text("#payoutChange code.from") == sf.PAYOUT_ADDRESS
    assert browser.text("#payoutChange code.to") == NEW_ADDRESS
    assert browser.js("return new Date(arguments[0] * 1000).toLocaleString()", at) in text
    assert "If this was not you, change it back" in text

    click(browser, "#payoutChange button.dismiss")
    assert browser.js("return byId('payoutChange').hidden") is True
    browser.wait(lambda: site.posts("/api/payout-notice/dismiss"), what="the dismissal")
    (dismissal,) = site.posts("/api/payout-notice/dismiss")
    assert dismissal.header("X-Tovik-Csrf") == TOKEN
    assert dismissal.body == b"" and dismissal.header("Content-Type") is None

    # The gateway no longer reports it: it stays hidden.
    site.status = sf.snapshot(csrf=TOKEN)
    polls = len(site.status_requests())
    browser.wait(lambda: len(site.status_requests()) > polls, timeout=WAIT, what="the next poll")
    assert browser.js("return byId('payoutChange').hidden") is True

    # Without "to", or seen from the network view, there is no banner, and
    # the controls are gone too.
    site.status = sf.snapshot(csrf=TOKEN, payout_change={"at": at, "from": sf.PAYOUT_ADDRESS})
    browser.reload()
    browser.wait_text("#updated", lambda t: t.startswith("updated "))
    assert browser.js("return byId('payoutChange').hidden") is True
    site.status = sf.snapshot(view_only=True)
    site.status["payout_change"] = {"at": at, "from": sf.PAYOUT_ADDRESS, "to": NEW_ADDRESS}
    browser.reload()
    browser.wait_text("#updated", lambda t: t.startswith("updated "))
    assert browser.js("return [byId('payoutChange').hidden, byId('controls').hidden, byId('modeButtons').hidden]") \
        == [True, True, True]
    browser.assert_clean()


def test_payout_address_dialog_saves_waits_and_reloads(browser, site):
    settings = {"mining_pool_address": sf.PAYOUT_ADDRESS, "editable": True, "csrf": "formtoken"}
    site.reply("/config.json", 401, b"This action requires admin access.", method="GET")
    open_dashboard(browser, site)
    click(browser, "#payoutChangeButton")
    assert browser.js("return byId('payoutDialog').open") is True

    def save(address):
        browser.js("byId('payoutInput').value = arguments[0];", address)
        click(browser, "#payoutSave")

    save("   ")
    browser.wait_text("#payoutOutcome", "Type your payout address first.")
    save(" " + sf.PAYOUT_ADDRESS)
    browser.wait_text("#payoutOutcome", "That is already your payout address.")
    # Not confirmed: nothing is asked of the gateway.
    save(NEW_ADDRESS)
    assert browser.dialogs() == [f"confirm:Pay every block this gateway finds to {NEW_ADDRESS} from now on? "
                                 "The gateway restarts."]
    browser.answer_dialogs(confirm=True)
    save(NEW_ADDRESS)
    browser.wait_text("#payoutOutcome", "This device needs the admin password: sign in on the settings page first.")
    assert site.posts() == []

    site.reply("/config.json", 200, settings, method="GET")
    site.reply("/config", 400, {"ok": False, "errors": ["Bitcoin address is not valid:", "checksum"]})
    save(NEW_ADDRESS)
    browser.wait_text("#payoutOutcome", "Bitcoin address is not valid: checksum")
    site.reply("/config", 403, b"Saving settings requires api.modify_conf to be set.")
    save(NEW_ADDRESS)
    browser.wait_text("#payoutOutcome", "Saving settings requires api.modify_conf to be set.")
    site.reply("/config", 200, {"ok": True, "restart": False})
    save(NEW_ADDRESS)
    browser.wait_text("#payoutOutcome", "Nothing changed.")

    # Saved: the gateway restarts; the page waits for it and reloads.
    site.reply("/config", 200, {"ok": True, "restart": True})
    browser.js("window.__beforeRestart = true;")
    site.fail = "close"
    save(NEW_ADDRESS)
    browser.wait_text("#payoutOutcome", lambda t: t.startswith("Saved. The gateway is restarting"))
    polls = len(site.status_requests())
    browser.wait(lambda: len(site.status_requests()) >= polls + 2, timeout=RESTART_WAIT, what="two restart polls")
    assert browser.js("return window.__beforeRestart") is True
    site.fail = None
    site.status = sf.snapshot(csrf=TOKEN, tovik={"mode_selected": "pplns", "mode_confirmed": None,
                                                 "payee": NEW_ADDRESS, "pool_endpoint": ":28915"})
    browser.wait(lambda: browser.js("return window.__beforeRestart === undefined"), timeout=RESTART_WAIT,
                 what="the reload")
    browser.wait_text("#payoutShown", NEW_ADDRESS)

    forms = [r.form() for r in site.posts("/config")]
    assert forms == [[("csrf", "formtoken"), ("mining_pool_address", NEW_ADDRESS)]] * 4
    assert all(r.header("Content-Type").startswith("application/x-www-form-urlencoded") for r in site.posts("/config"))
    assert browser.foreign_requests() == []


def test_information_dialogs_name_the_way_for_the_platform(browser, site):
    site.status = sf.snapshot(csrf=TOKEN, lan_view={"enabled": False, "port": 7153, "url": None, "available": True,
                                                    "windows": False, "os": "linux"})
    open_dashboard(browser, site)
    click(browser, "#infoButtons button[data-info='node']")
    assert browser.js("return byId('infoDialog').open") is True
    assert browser.js("return [...byId('infoBody').querySelectorAll('code')].map(c => c.textContent)") == [
        "sudo tovik-qen start", "sudo tovik-qen stop"]
    # A click beside the dialog closes it.
    browser.js("const r = byId('infoDialog').getBoundingClientRect();"
               "byId('infoDialog').dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: 2, clientY: 2}));")
    assert browser.js("return byId('infoDialog').open") is False

    for name, command in [("password", "sudo tovik-qen password"), ("update", "sudo tovik-qen update"),
                          ("uninstall", "sudo tovik-qen uninstall")]:
        click(browser, f"#infoButtons button[data-info='{name}']")
        assert browser.text("#infoBody code") == command
        click(browser, "#infoClose")
    click(browser, "#infoButtons button[data-info='rental']")
    assert "forward TCP port 23334" in browser.text("#infoBody")
    click(browser, "#infoClose")

    site.status = sf.snapshot(csrf=TOKEN, containerized=True)
    browser.reload()
    browser.wait_text("#updated", lambda t: t.startswith("updated "))
    click(browser, "#infoButtons button[data-info='password']")
    assert browser.text("#infoBody") == "The admin password is your app platform's password for this app."
    assert browser.find("#infoBody code") == []
    click(browser, "#infoClose")
    # Inside a container the phone view is the platform's own business.
    assert browser.js("return byId('phoneButton').hidden") is True
    assert "own app link" in browser.text("#phoneNote")
    browser.assert_clean()

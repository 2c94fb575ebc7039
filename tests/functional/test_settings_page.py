"""The settings page in headless Chromium: against the stand-in server, which
answers "config.json" and the form as each test picks; and against the
built gateway, where a saved payout address rewrites the file and restarts
the gateway, and the page waits for it and reloads."""
import json
import re

import pytest

import gateway_harness as gh
import qen_chain as qc
import status_fixture as sf
from dashboard_client import dashboard_gateway
from dashboard_stand_in import DashboardStandIn, built_page

TOKEN = "fedcba9876543210fedcba9876543210"
NEW_ADDRESS = qc.segwit_address(0, bytes(range(20)))
STARTING = re.compile(r"^kovan-gateway .+ starting$")
RESTART_WAIT = 40.0

FIELDS = [
    "mining_pool_address", "username_behaviour", "mining_coinbase_tag_secondary", "mining_coinbase_unique_id",
    "reward_sharing", "orvel_pool_host", "orvel_pool_port", "orvel_pool_pubkey", "orvel_pool_url",
    "orvel_protocol_v3", "orvel_gateway_fee_bps", "orvel_gateway_fee_address", "stratum_listen_port",
    "stratum_vardiff_min", "stratum_fingerprint_miners", "stratum_require_address_username", "api_lan_view",
    "bitcoind_work_update_seconds", "bitcoind_rpcurl", "bitcoind_rpcuser", "bitcoind_rpcpassword",
]


def settings_doc(**overrides):
    """A settings JSON as the gateway sends it (24 keys, in its order)."""
    doc = {
        "mining_pool_address": sf.PAYOUT_ADDRESS, "mining_coinbase_tag_secondary": "home-rig",
        "mining_coinbase_unique_id": 4242, "orvel_pool_port": 28915, "orvel_pool_pubkey": "", "orvel_pool_url": "",
        "orvel_protocol_v3": True, "orvel_gateway_fee_bps": 0, "orvel_gateway_fee_address": "",
        "stratum_listen_port": 23334, "stratum_vardiff_min": 16384, "stratum_fingerprint_miners": True,
        "stratum_require_address_username": False, "api_lan_view": False, "bitcoind_work_update_seconds": 40,
        "bitcoind_rpcurl": "http://127.0.0.1:8332", "bitcoind_rpcuser": "", "username_behaviour": "private",
        "reward_sharing": "never", "orvel_pool_host": "pool.orvel.invalid", "mining_coinbase_tag_secondary_max": 52,
        "editable": True, "config_path": "/home/miner/orvel_gateway_config.json", "csrf": TOKEN,
    }
    for key, value in overrides.items():
        assert key in doc, key
        doc[key] = value
    return doc


@pytest.fixture(scope="module")
def pages():
    return built_page("dashboard"), built_page("settings")


@pytest.fixture
def site(pages):
    with DashboardStandIn(pages[0], sf.snapshot()) as s:
        s.pages["/config"] = pages[1]
        yield s


def field_states(browser):
    """{name: [value or checked, disabled]} of every named form field, in
    the form's order."""
    rows = browser.js("""
        const out = [];
        for (const e of byId('settings').elements) {
          if (e.name) out.push([e.name, e.type === 'checkbox' ? e.checked : e.value, e.disabled]);
        }
        return out;""")
    return {name: [value, disabled] for name, value, disabled in rows}


def save_buttons_disabled(browser):
    return browser.js("return [...document.querySelectorAll('button.save')].map(b => b.disabled)")


def open_settings(browser, url):
    browser.open(url)
    browser.wait(lambda: browser.text("#notice") != "loading the settings...", what="the settings to load")


def test_settings_page_shows_the_settings_and_only_the_payout_address_is_editable(browser, site):
    site.reply("/config.json", 200, settings_doc(), method="GET")
    open_settings(browser, site.url + "config")
    assert browser.js("return document.title") == "Kovan Gateway settings"
    assert browser.text("#configPath") == "/home/miner/orvel_gateway_config.json"
    assert browser.text("#notice") == "Everything here is fixed and shown for reference, except the payout address."
    states = field_states(browser)
    assert list(states) == FIELDS
    assert states["mining_pool_address"] == [sf.PAYOUT_ADDRESS, False]
    assert all(disabled for name, (_, disabled) in states.items() if name != "mining_pool_address")
    assert states["orvel_protocol_v3"] == [True, True] and states["stratum_require_address_username"] == [False, True]
    assert states["stratum_listen_port"] == ["23334", True]
    assert states["username_behaviour"] == ["private", True] and states["reward_sharing"] == ["never", True]
    assert states["bitcoind_rpcpassword"] == ["", True]
    assert browser.js("return byId('bitcoind_rpcpassword').placeholder") == "unchanged"
    assert browser.js("return [byId('mining_coinbase_tag_secondary').maxLength, byId('mining_pool_address')"
                      ".maxLength, byId('mining_coinbase_unique_id').maxLength]") == [52, 100, 5]
    assert save_buttons_disabled(browser) == [False, False]
    assert [r.headers.get("Cache-Control") for r in site.requests if r.path == "/config.json"] == ["no-cache"]
    assert browser.js("return document.querySelector('header a').getAttribute('href')") == "./"

    # Saving sends the token first and only the enabled field.
    site.reply("/config", 200, {"ok": True, "restart": False})
    browser.js("byId('mining_pool_address').value = arguments[0];", sf.PAYOUT_ADDRESS)
    browser.find("button.save")[1].click()
    browser.wait_text("#notice", "nothing changed")
    assert [r.form() for r in site.posts("/config")] == [[("csrf", TOKEN), ("mining_pool_address", sf.PAYOUT_ADDRESS)]]

    site.reply("/config", 400, {"ok": False, "errors": ["first problem", "second problem"]})
    browser.find("button.save")[0].click()
    browser.wait_text("#notice", "first problemsecond problem")
    assert browser.js("return byId('notice').querySelectorAll('br').length") == 1
    site.reply("/config", 400, {"ok": False})
    browser.find("button.save")[0].click()
    browser.wait_text("#notice", "unknown error")
    site.reply("/config", 403, b"Saving settings requires api.modify_conf to be set.")
    browser.find("button.save")[0].click()
    browser.wait_text("#notice", "could not save: 403 Saving settings requires api.modify_conf to be set.")
    site.reply("/config", "close")
    browser.find("button.save")[0].click()
    browser.wait_text("#notice", lambda t: t.startswith("could not save: "))
    assert field_states(browser)["mining_pool_address"][1] is False
    assert save_buttons_disabled(browser) == [False, False]

    # Saved: the form locks and the page waits for the gateway to come back.
    site.reply("/config", 200, {"ok": True, "restart": True})
    site.fail = "error"
    browser.js("window.__beforeRestart = true;")
    browser.find("button.save")[0].click()
    browser.wait_text("#notice", "saved; the gateway is restarting...")
    assert all(disabled for _, disabled in field_states(browser).values())
    assert save_buttons_disabled(browser) == [True, True]
    polls = len(site.status_requests())
    browser.wait(lambda: len(site.status_requests()) >= polls + 2, timeout=RESTART_WAIT, what="two restart polls")
    assert browser.js("return window.__beforeRestart") is True
    site.fail = None
    browser.wait(lambda: browser.js("return window.__beforeRestart === undefined"), timeout=RESTART_WAIT,
                 what="the reload")
    browser.wait_text("#notice", "Everything here is fixed and shown for reference, except the payout address.")
    assert browser.console_errors(tolerated=["/config", "/stats.json"]) == []
    assert browser.dialogs() == [] and browser.foreign_requests() == []


def test_read_only_settings_and_a_refused_load(browser, site):
    site.reply("/config.json", 200, settings_doc(editable=False, mining_coinbase_tag_secondary_max=None),
               method="GET")
    open_settings(browser, site.url + "config")
    assert browser.text("#notice") == "Read-only: set api.modify_conf in the configuration file to save from here."
    assert all(disabled for _, disabled in field_states(browser).values())
    assert save_buttons_disabled(browser) == [True, True]
    assert browser.js("return byId('mining_coinbase_tag_secondary').maxLength") == 60

    site.reply("/config.json", 403, b"The settings page requires api.admin_password to be set.", method="GET")
    open_settings(browser, site.url + "config")
    assert browser.text("#notice") == ("could not load the settings: 403 The settings page requires "
                                       "api.admin_password to be set.")
    assert all(disabled for _, disabled in field_states(browser).values())
    assert save_buttons_disabled(browser) == [True, True]
    assert site.posts() == []
    browser.assert_clean(tolerated=["/config.json"])


def test_settings_page_against_the_gateway_saves_and_reloads(browser, gateway, tmp_path):
    with dashboard_gateway(gateway, tmp_path) as dash:
        # The page's restart wait polls the status route.
        has_status = dash.call("GET", "/stats.json").status == 200
        gw = dash.gw
        stratum_port = gw.config["stratum"]["listen_port"]
        open_settings(browser, f"http://127.0.0.1:{dash.port}/config")
        assert browser.text("#configPath") == str(gw.config_path)
        states = field_states(browser)
        assert states["mining_pool_address"] == [gh.PAYOUT_ADDRESS, False]
        assert states["stratum_listen_port"] == [str(stratum_port), True]
        assert states["bitcoind_rpcurl"] == [dash.node.url, True]
        assert states["bitcoind_rpcuser"] == ["", True]  # configured, never shown
        assert states["bitcoind_work_update_seconds"] == ["5", True]

        browser.js("window.__beforeRestart = true; byId('mining_pool_address').value = arguments[0];",
                   " " + NEW_ADDRESS + " ")
        browser.find("button.save")[0].click()
        browser.wait_text("#notice", "saved; the gateway is restarting...")
        restarting = gw.wait_for("Restarting to apply the new configuration")
        gw.wait_for("API listening on port", since=restarting.index, timeout=RESTART_WAIT)
        if has_status:
            browser.wait(lambda: browser.js("return window.__beforeRestart === undefined"), timeout=RESTART_WAIT,
                         what="the reload after the restart")
        else:
            browser.reload()
        browser.wait(lambda: field_states(browser)["mining_pool_address"] == [NEW_ADDRESS, False],
                     what="the new address shown")
        assert gw.running()
        assert len(gw.find_all(STARTING)) == 2
        assert json.loads(gw.config_path.read_text())["mining"]["pool_address"] == NEW_ADDRESS
        assert browser.dialogs() == [] and browser.foreign_requests() == []


def test_dashboard_changes_the_payout_address_and_dismisses_the_notice(browser, gateway, tmp_path):
    with dashboard_gateway(gateway, tmp_path) as dash:
        gw = dash.gw
        notice = gw.config_path.parent / "payout_change_notice.json"
        browser.open(f"http://127.0.0.1:{dash.port}/")
        browser.wait_text("#payoutShown", gh.PAYOUT_ADDRESS)
        assert browser.js("return byId('payoutChange').hidden") is True

        browser.find("#payoutChangeButton")[0].click()
        browser.answer_dialogs(confirm=True)
        browser.js("window.__beforeRestart = true; byId('payoutInput').value = arguments[0];", NEW_ADDRESS)
        browser.find("#payoutSave")[0].click()
        browser.wait_text("#payoutOutcome", lambda t: t.startswith("Saved. The gateway is restarting"))
        browser.wait(lambda: browser.js("return window.__beforeRestart === undefined"), timeout=RESTART_WAIT,
                     what="the reload after the restart")
        assert len(gw.find_all(STARTING)) == 2
        browser.wait_text("#payoutShown", NEW_ADDRESS)

        # The restarted gateway reports the change until it is dismissed.
        browser.wait(lambda: not browser.js("return byId('payoutChange').hidden"), what="the payout banner")
        assert browser.text("#payoutChange code.from") == gh.PAYOUT_ADDRESS
        assert browser.text("#payoutChange code.to") == NEW_ADDRESS
        assert notice.exists()
        browser.find("#payoutChange button.dismiss")[0].click()
        assert gh.wait_until(lambda: not notice.exists())
        browser.reload()
        browser.wait_text("#updated", lambda t: t.startswith("updated "))
        assert browser.js("return byId('payoutChange').hidden") is True
        assert browser.foreign_requests() == []

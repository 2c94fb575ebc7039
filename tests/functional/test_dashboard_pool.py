"""The dashboard's pool figures, personal earnings, version banner and
one-click update in headless Chromium. The maker's pool site is the local
HTTPS fake (fake_pool_site, replies from pool_site_fixture) reached through
the browser's host resolver rules; the page and its status come from the
stand-in server, which passes "/api/update" on to a real gateway with a
recording fake updater for the update flow."""
import base64
import json
import time

import pytest

import pool_site_fixture as psf
import status_fixture as sf
from dashboard_client import dashboard_gateway
from dashboard_stand_in import DashboardStandIn, built_page
from fake_updater import FakeUpdater

HOSTILE = "<img src=x onerror=alert(1)>"
POOL_CALLS = "/api/pool/qen"
ADMIN = "upd-admin"


@pytest.fixture(scope="module")
def dashboard_bytes():
    return built_page("dashboard")


@pytest.fixture
def stand_in(dashboard_bytes):
    with DashboardStandIn(dashboard_bytes, pool_status()) as site:
        yield site


def pool_status(**kw):
    kw.setdefault("pool_host", psf.POOL_HOST)
    return sf.snapshot(**kw)


def rows(browser, table):
    return browser.js("return [...document.querySelectorAll(arguments[0] + ' tbody tr')]"
                      ".map(r => [...r.cells].map(c => c.textContent));", table)


def chips(browser, box):
    return browser.js("return Object.fromEntries([...document.querySelectorAll(arguments[0] + ' .chip')]"
                      ".map(c => [c.querySelector('.chip-l').textContent, c.querySelector('b').textContent]));", box)


def refetch(browser):
    """Makes the pool figures due now instead of in 180 s / 60 s."""
    browser.js("pool.summaryTried = 1; pool.minerTried = 1; poolFetchDue();")


def pool_site_calls(pool_site):
    with pool_site._lock:
        return [r[0] for r in pool_site.requests if r[0].startswith(POOL_CALLS)]


def answer_dialogs(browser, confirm=True, prompt=None):
    """confirm() and prompt() answer as given, still recorded."""
    browser.js("window.confirm = (m) => { window.__kovanDialogs.push('confirm:' + m); return arguments[0]; };"
               "window.prompt = (m) => { window.__kovanDialogs.push('prompt:' + m); return arguments[1]; };"
               .replace("arguments[0]", json.dumps(confirm)).replace("arguments[1]", json.dumps(prompt)))


def test_pool_figures_earnings_and_notice(browser, stand_in, pool_site):
    now = int(time.time())
    blocks = [psf.block(120_010, now - 600, effort=150.0), psf.block(120_005, now - 90_000, kind="solo", effort=30.0),
              psf.block(120_001, now - 3 * 86_400, effort=250.0)]
    pool_site.summary = psf.summary(blocks, blocks_total=40)
    pool_site.notice = psf.notice(title=HOSTILE, text="x" * 600, level="green")
    pool_site.miners[sf.PAYOUT_ADDRESS] = psf.miner(
        block_history=[psf.history_entry(120_010, now - 600, status="unlocking"),
                       psf.history_entry(119_000, now - 2 * 86_400, amount_sats=25_000_000),
                       psf.history_entry(118_000, now - 3 * 86_400, status="orphaned")],
        maturing=[psf.maturity(120_010, conf=40, needed=100)])
    browser.open(stand_in.url)

    browser.wait_text("#pGateways .big", "9")
    assert browser.text("#pGateways .small") == "7 hashing"
    assert browser.text("#pPplns .big") == "2.5 PH/s"
    assert browser.text("#pSolo .small") == "3 SOLO gateways connected"
    assert (browser.text("#pBuilds .big"), browser.text("#pBuilds .small")) == (
        "71%", "2 of 7 active nodes need an update")
    # Effort bars oldest first, coloured as the luck gauge.
    assert browser.js("return [...document.querySelectorAll('#effortChart .seg')].map(s => s.className)") == [
        "seg bad", "seg good", "seg warn"]
    # 14 UTC days; the summary holds 3 of 40 blocks, so days before the oldest have no data.
    assert browser.js("return document.querySelectorAll('#dayChart .col').length") == 14
    assert browser.js("return document.querySelectorAll('#dayChart .col.nodata').length") == 10
    assert browser.text("#dayNote").startswith("3 in the last 24 h")

    luck = chips(browser, "#luckChips")
    assert luck["Chance of a pool block in 24 h"] == "63.2%"
    assert luck["Expected time between pool blocks"] == "24.0 h"
    assert luck["Average luck of recent blocks"] == "97% over 12 blocks"
    assert browser.text("#luckGauge text.pct") == "42%"

    # The notice is plain text on a green band, cut to its limits.
    assert browser.js("return byId('poolNotice').hidden") is False
    assert "good" in browser.js("return byId('poolNotice').className")
    assert browser.text("#poolNotice .band") == HOSTILE
    assert browser.text("#poolNotice .notice-text") == "x" * 500
    assert browser.js("return document.images.length") == 0

    browser.wait_text("#tLandedNow .big", "0.02340000 QEN")
    assert browser.text("#tEarned .big") == "1.50000000 QEN"
    assert browser.text("#tEarned .small") == "spendable 1.25000000 QEN"
    assert browser.text("#tOwed .big") == "0.03750000 QEN"
    assert browser.text("#tMaturing .big") == "0.12500000 QEN"
    assert browser.js("return byId('earnMsg').hidden") is True
    assert rows(browser, "#unlocking") == [["120,010", "0.12500000 QEN", "40 of 100", "10.0 h"]]
    assert [r[1:] for r in rows(browser, "#lastBlocks")] == [
        ["120,010", "PPLNS", "0.12500000 QEN", "unlocking"], ["119,000", "PPLNS", "0.25000000 QEN", "spendable"],
        ["118,000", "PPLNS", "0.12500000 QEN", "orphaned"]]
    # Two blocks that were not orphaned: a line of their cumulative amounts.
    assert browser.text("#earnChart .chart-note").startswith("2 blocks since ")
    assert browser.text("#versionBanner") == "You're on the latest gateway build"

    calls = pool_site_calls(pool_site)
    assert {POOL_CALLS + "/summary", POOL_CALLS + "/notice.json",
            POOL_CALLS + "/miner/" + sf.PAYOUT_ADDRESS} <= set(calls)
    assert all(r[2].get("Cache-Control") == "no-cache" for r in pool_site.requests if r[0].startswith(POOL_CALLS))
    browser.assert_clean()


def test_solo_figures_follow_the_selected_mode(browser, stand_in, pool_site):
    pool_site.summary = psf.summary([psf.block(120_010)])
    pool_site.miners[sf.PAYOUT_ADDRESS] = psf.miner(known=False)
    stand_in.status = pool_status(tovik_mode={"selected": "solo", "confirmed_tag": "Tovik Pool SOLO"},
                                  history=sf.samples(30, value=2.0e12, wobble=0.0))
    browser.open(stand_in.url)
    browser.wait_text("#tFoundNow .big", "3.09375000 QEN")
    assert browser.text("#tFoundNow .small") == "99% to you, 1% pool fee"
    assert browser.text("#earnMsg") == ("The pool doesn't know this address yet: your figures appear within minutes "
                                        "of hashing.")
    luck = chips(browser, "#luckChips")
    # 600 s x 4.2e17 H/s / 2e12 H/s: 1.26e8 s, four years.
    assert luck["Your hashrate"] == "2 TH/s"
    assert luck["Expected time to a block"] == "4.0 years"
    assert browser.text("#luckTitle") == "Your SOLO luck"
    assert browser.text("#luckGauge text.pct") == "12%"
    browser.assert_clean()


def test_a_new_pool_block_is_celebrated_once(browser, stand_in, pool_site):
    now = int(time.time())
    pool_site.summary = psf.summary([psf.block(120_010, now - 600)])
    pool_site.miners[sf.PAYOUT_ADDRESS] = psf.miner(block_history=[psf.history_entry(120_000)])
    browser.open(stand_in.url)
    browser.wait_text("#pGateways .big", "9")
    browser.wait_text("#tLandedNow .big", lambda t: t != "")
    # Opening the page never celebrates an old block.
    assert browser.js("return [!!byId('blockBanner'), document.querySelectorAll('.confetti').length]") == [False, 0]

    # A block this address was paid from, found SOLO.
    pool_site.summary = psf.summary([psf.block(120_011, now - 5, kind="solo"), psf.block(120_010, now - 600)])
    pool_site.miners[sf.PAYOUT_ADDRESS] = psf.miner(block_history=[psf.history_entry(120_011, mode="solo")])
    refetch(browser)
    browser.wait_text("#blockBanner", lambda t: t.startswith("Your SOLO block!"))
    assert browser.js("return document.querySelector('.confetti').children.length") == 90
    assert "pays" in browser.js("return byId('blockBanner').className")

    # The same summary again: no second celebration.
    browser.js("byId('blockBanner').remove(); document.querySelectorAll('.confetti').forEach(c => c.remove());")
    refetch(browser)
    browser.wait(lambda: len([c for c in pool_site_calls(pool_site) if c.endswith("/summary")]) >= 3,
                 what="a third summary call")
    time.sleep(0.5)
    assert browser.js("return [!!byId('blockBanner'), document.querySelectorAll('.confetti').length]") == [False, 0]

    # Someone else's pool block.
    pool_site.summary = psf.summary([psf.block(120_012, now - 1), psf.block(120_011, now - 5, kind="solo")],
                                    blocks_total=812)
    refetch(browser)
    browser.wait_text("#blockBanner", lambda t: t.startswith("Tovik Pool block #812"))
    assert browser.js("return document.querySelector('.confetti').children.length") == 45
    browser.assert_clean()


def test_an_unreachable_site_and_other_pools(browser, stand_in, pool_site):
    pool_site.summary = 503
    browser.open(stand_in.url)
    browser.wait_text("#poolMsg", "Couldn't reach orvel.invalid. This retries automatically.")
    browser.wait_text("#earnMsg", "Couldn't reach orvel.invalid. Your gateway is unaffected and keeps mining; this "
                                  "retries every minute.")
    assert browser.js("return byId('poolBody').hidden") is True
    assert browser.js("return byId('versionBanner').hidden") is True

    # A good refresh, then a failed one keeps the last good figures.
    pool_site.summary = psf.summary([psf.block(120_010)])
    refetch(browser)
    browser.wait_text("#pGateways .big", "9")
    pool_site.summary = 503
    refetch(browser)
    browser.wait_text("#poolNote", "refresh failed, showing the last good figures")
    assert browser.text("#pGateways .big") == "9"

    # A payout address of 24 characters: the pool-wide section alone.
    stand_in.status = pool_status(tovik={"mode_selected": "pplns", "mode_confirmed": None, "payee": "A" * 24,
                                         "pool_endpoint": ":28915"})
    browser.wait(lambda: browser.js("return byId('earnings').hidden"), timeout=12, what="earnings hidden")
    assert browser.js("return byId('poolFigures').hidden") is False

    # Another pool: every pool panel hidden and no more pool site calls.
    stand_in.status = pool_status(pool_host="pool.example:28915")
    browser.reload()
    browser.wait_text("#updated", lambda t: t.startswith("updated "))
    before = len(pool_site_calls(pool_site))
    time.sleep(1.0)
    assert browser.js("return ['poolFigures', 'earnings', 'lowerEarnings', 'versionBanner', 'poolNotice']"
                      ".map(id => byId(id).hidden)") == [True] * 5
    assert len(pool_site_calls(pool_site)) == before
    browser.assert_clean(tolerated=[POOL_CALLS])


@pytest.mark.parametrize("containerized,supported", [(True, True), (False, False)])
def test_app_store_installs_get_instructions_instead_of_the_button(browser, stand_in, pool_site, containerized,
                                                                  supported):
    pool_site.summary = psf.summary([psf.block(120_010)], latest_commit=psf.OTHER_COMMIT)
    pool_site.miners[sf.PAYOUT_ADDRESS] = psf.miner()
    stand_in.status = pool_status(containerized=containerized)
    stand_in.update_status = {**stand_in.update_status, "supported": supported}
    browser.open(stand_in.url)
    browser.wait_text("#versionBanner", lambda t: t.startswith("A newer gateway build is available."))
    assert "Umbrel or StartOS" in browser.text("#versionBanner")
    assert browser.find("#updateButton") == []
    browser.assert_clean()


def test_a_refused_update_shows_the_gateways_error(browser, stand_in, pool_site):
    pool_site.summary = psf.summary([psf.block(120_010)], latest_commit=psf.OTHER_COMMIT)
    stand_in.update_status = {**stand_in.update_status, "state": "failed", "message": "signature check failed",
                              "at": int(time.time()) - 100, "installed_label": "1.4.0 beta"}
    pool_site.miners[sf.PAYOUT_ADDRESS] = psf.miner()
    stand_in.update_reply = (403, {"ok": False, "error": "Start the update from the dashboard on the mining PC itself."})
    browser.open(stand_in.url)
    browser.wait_text("#updateButton", "Update available — click here to update")
    assert browser.text("#versionBanner .update-failure") == "The last update failed: signature check failed"
    assert browser.text("#release") == "Release 1.4.0 beta"
    answer_dialogs(browser, confirm=True, prompt=None)
    browser.find("#updateButton")[0].click()
    browser.wait(lambda: any(d.startswith("alert:") for d in browser.dialogs()), what="the alert")
    assert [d.split(":")[0] for d in browser.dialogs()] == ["confirm", "prompt", "alert"]
    assert browser.dialogs()[-1] == "alert:Start the update from the dashboard on the mining PC itself."
    posts = [r for r in stand_in.requests if r.method == "POST"]
    assert len(posts) == 1  # no password typed: no second call
    assert posts[0].body == b"{}"
    assert posts[0].headers.get("X-Tovik-Csrf") == sf.snapshot()["csrf"]
    assert posts[0].headers.get("Content-Type") == "application/json"
    assert browser.console_errors(tolerated=["/api/update"]) == []


@pytest.mark.parametrize("via", ["token", "password"])
def test_one_click_update_is_followed_to_its_end(browser, stand_in, pool_site, gateway, tmp_path, via):
    gw_dir = tmp_path / "gateway"
    gw_dir.mkdir()
    updater = FakeUpdater(tmp_path / "updater", update_dir=gw_dir)
    # What the updater leaves from an earlier run: too old to end this one.
    updater.next_status = {"state": "done", "message": "Installed 1.4.0", "at": int(time.time()) - 60}
    pool_site.summary = psf.summary([psf.block(120_010)], latest_commit=psf.OTHER_COMMIT)
    pool_site.miners[sf.PAYOUT_ADDRESS] = psf.miner()
    with dashboard_gateway(gateway, gw_dir, api={"admin_password": ADMIN}, env={"PATH": updater.path_env()}) as dash:
        stand_in.forward_update_to = dash.port
        if via == "token":
            # This PC's own dashboard: the gateway's token from its status.
            token = json.loads(dash.call("GET", "/stats.json").body)["csrf"]
            stand_in.status = pool_status(csrf=token)
        browser.open(stand_in.url)
        browser.wait_text("#updateButton", "Update available — click here to update")
        browser.js("POOL_TIMING.followMs = 400; POOL_TIMING.reloadMs = 1000; window.__beforeReload = 1;")
        answer_dialogs(browser, confirm=True, prompt=ADMIN)
        browser.find("#updateButton")[0].click()

        browser.wait(lambda: len(updater.runs()) == 1, what="the updater run")
        posts = [r for r in stand_in.requests if r.method == "POST"]
        if via == "token":
            assert len(posts) == 1 and posts[0].headers["X-Tovik-Csrf"] == token
            assert [d.split(":")[0] for d in browser.dialogs()] == ["confirm"]
        else:
            # The page's token is not this gateway's: 401, the password
            # prompt, then the same call with Basic authentication.
            assert len(posts) == 2 and "Authorization" not in posts[0].headers
            assert posts[1].headers["Authorization"] == "Basic " + base64.b64encode(f"admin:{ADMIN}".encode()).decode()
        assert updater.runs()[0]["request"] == (gw_dir / "update.request").read_text()
        browser.wait_text("#versionBanner", "Working...")

        updater.write_status(state="installing", message="Installing 1.5.0", at=int(time.time()))
        browser.wait_text("#versionBanner", "Installing 1.5.0")

        stand_in.fail = "close"  # the gateway restarts
        browser.wait_text("#versionBanner", "The node and gateway are restarting with the new version. This page "
                                            "reconnects by itself...")
        assert browser.js("return window.__beforeReload") == 1

        (gw_dir / "update.request").unlink()
        updater.write_status(state="done", message="Installed 1.5.0", at=int(time.time()))
        stand_in.fail = None
        browser.wait_text("#versionBanner", "Updated. Reloading the dashboard...")
        browser.wait(lambda: browser.js("return window.__beforeReload === undefined"), what="the reload")
        browser.wait_text("#updateButton", "Update available — click here to update")
        assert [d.split(":")[0] for d in browser.dialogs()] == []  # a fresh page
        assert browser.console_errors(tolerated=["/api/update", "/stats.json"]) == []
        assert browser.foreign_requests() == []


HELPER_CASES = [
    ("chancePct(86400, 86400).toFixed(1)", "63.2"),
    ("[chancePct(0, 1), chancePct(1, 0)].map(Number.isNaN)", [True, True]),
    ("gatewayCommit('0.1.29 (960e303aa514)')", "960e303aa514"),
    ("gatewayCommit('0.1.29 (960E303AA514-dirty)')", "960e303aa514"),
    ("[gatewayCommit('0.1.29 (96e3)'), gatewayCommit('0.1.29'), gatewayCommit(null)]", [None, None, None]),
    ("['pool1.orvel.invalid:28915', 'orvel.invalid:1', 'POOL.ORVEL.INVALID:28915'].map(isMakersPool)",
     [True, True, True]),
    ("['evilorvel.invalid:28915', 'pool1.orvel.invalid', 'orvel.invalid.example:1', ':28915', null]"
     ".map(isMakersPool)", [False] * 5),
    ("[personalAddress({tovik: {payee: 'A'.repeat(25)}}), personalAddress({tovik: {payee: 'A'.repeat(24)}}),"
     " personalAddress({tovik: {payee: 'bc1q-' + 'a'.repeat(30)}}), personalAddress({tovik: {payee: 'A'.repeat(91)}})]",
     ["A" * 25, "", "", ""]),
    ("[fmtLongDuration(2 * YEAR_SECONDS), fmtLongDuration(5400), fmtLongDuration(undefined)]",
     ["2.0 years", "1.5 h", "-"]),
    ("cutChars('é'.repeat(500), 400).length", 400),
]


def test_pool_helpers_in_the_browser(browser, stand_in):
    stand_in.status = sf.snapshot()
    browser.open(stand_in.url)
    browser.wait_text("#updated", lambda t: t.startswith("updated "))
    wrong = [(e, got, want) for e, want in HELPER_CASES if (got := browser.js("return " + e)) != want]
    assert wrong == []
    browser.assert_clean()

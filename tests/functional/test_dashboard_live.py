"""The dashboard page in headless Chromium against the built gateway, with
the fake node and two test miners: the first submits the ground share (and
its repeat, rejected), the second is named like markup. One gateway serves
the whole module; the tests run in file order, and the hashrate chart test
comes last because the gateway's second hashrate sample comes a minute
after its start.

The page polls every 5 s and has no faster mode, so a test that needs the
next poll waits up to POLL_WAIT seconds for it; every other check rides on
the first poll of a freshly loaded page.
"""
import re

import pytest

import gateway_harness as gh
import status_fixture as sf
from live_dashboard import LiveDashboard

POLL_WAIT = 12.0
HOSTILE = "<img src=x onerror=alert(1)>"
HOSTILE_AGENT = "<script>alert(2)</script>"
# The user agent as the gateway keeps it: its parentheses dropped.
HOSTILE_AGENT_KEPT = "<script>alert2</script>"
FIRST = gh.PAYOUT_ADDRESS + ".rig1"
# The ground share's difficulty (1) over the one-minute sample, in TH/s,
# as the page writes it.
FIRST_SAMPLE_HASHRATE = "71.6 MH/s"


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    with LiveDashboard(gh.ROOT_BINARY, tmp_path_factory.mktemp("live")) as live:
        live.first_miner(FIRST)
        live.add_miner(HOSTILE, user_agent=HOSTILE_AGENT)
        yield live


def row_texts(browser, table):
    return browser.js("return [...document.querySelectorAll(arguments[0] + ' tbody tr')]"
                      ".map(r => [...r.cells].map(c => c.textContent));", table)


def miner_rows(browser):
    return row_texts(browser, "#miners")


def wait_first_figures(browser):
    browser.wait_text("#updated", lambda t: t.startswith("updated "))


def test_the_real_status_document_has_the_page_fixtures_shape(live):
    s = live.status()
    assert sf.shape_problems(s) == []
    assert len(s["clients"]) == 2 and s["job"] is not None and s["node"]["reachable"] is True


def test_waiting_text_then_first_figures_then_the_next_poll(browser, live):
    # A slow node holds the first status reply back, so the page is seen
    # before its first figures.
    live.node.add_fault("getblockchaininfo", delay=2.0, times=1)
    browser.open(live.url)
    assert browser.text("#updated") == "connecting..."
    assert browser.text("#tHashrate .big") == ""
    assert browser.text("#syncText") == ""

    wait_first_figures(browser)
    assert browser.text("#status") == "Non-Pooled Mode"
    assert browser.text("#syncText") == "SYNCED · height 100"
    assert browser.text("#tHeight .big") == "101"
    assert browser.text("#tHashrate .small") == "2 subscribed of 2 connections"
    assert browser.text("#tNode .big") == "SYNCED"
    assert browser.text("#minerUrl").endswith(f":{live.stratum_port}")
    assert browser.text("#feeLine") == "No gateway fee."
    assert row_texts(browser, "#coinbase")[0][2] == gh.PAYOUT_ADDRESS + "remainder"
    rows = miner_rows(browser)
    assert [r[1] for r in rows] == [FIRST, HOSTILE]
    assert rows[1][5] == "0 (0)"
    first_update = browser.text("#updated")

    # The next poll shows what changed in between: the second miner's
    # rejected share.
    assert LiveDashboard.reject_one(live.miners[1], HOSTILE)["result"] is None
    browser.wait(lambda: miner_rows(browser)[1][5] == "1 (1)", timeout=POLL_WAIT, what="the rejected share")
    assert browser.text("#updated") != first_update
    browser.assert_clean()


def test_miners_appear_with_their_figures_and_names_stay_text(browser, live, tmp_path):
    first, second = live.miners
    browser.open(live.url)
    browser.wait(lambda: len(miner_rows(browser)) == 2, what="two miner rows")
    a, b = miner_rows(browser)

    assert a[0] == f"127.0.0.1:{first.sock.getsockname()[1]}"
    assert a[1] == FIRST
    assert a[2] in ("-", FIRST_SAMPLE_HASHRATE)  # until its first sample a minute in
    assert a[3:6] == ["1", "1 (1)", "1 (1)"]
    assert re.fullmatch(r"\d+ s ago", a[6]), a[6]
    assert re.fullmatch(r"\d+ s", a[7]), a[7]
    assert a[8] == "kovan-test-miner/1.0"

    assert b[0] == f"127.0.0.1:{second.sock.getsockname()[1]}"
    assert b[1] == HOSTILE  # no tag: subscribed, and payable names are not asked for
    assert b[3] == "1" and b[4] == "0 (0)" and b[6] == "-"
    assert b[8] == HOSTILE_AGENT_KEPT

    # The name is a text node, not an element; no image was made or fetched
    # and no alert fired (assert_clean checks the recorded dialogs).
    name_node = "return document.querySelectorAll('#miners tbody tr')[1].cells[1].firstChild.nodeType"
    assert browser.js(name_node) == 3
    assert browser.js("return document.images.length") == 0
    assert browser.js("return document.querySelectorAll('#miners img, #miners script').length") == 0
    assert not [u for u in browser.requested_urls() if u.endswith("/x")]

    shot = tmp_path / "dashboard.png"
    browser.screenshot(shot)
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    browser.assert_clean()


def test_hide_ips_switch_survives_a_reload(browser, live, pool_site):
    pool_site.portcheck = {"ip": "203.0.113.7", "port": live.stratum_port, "reachable": True}
    public = f"203.0.113.7:{live.stratum_port}"
    masked = f"•••.•••.•••.•••:{live.stratum_port}"
    browser.open(live.url)
    browser.wait_text("#publicAddr", public)
    remotes = [r[0] for r in miner_rows(browser)]
    assert browser.js("return byId('hideIp').checked") is False

    browser.find("#hideIp")[0].click()
    assert browser.text("#publicAddr") == masked
    assert browser.js("return localStorage.getItem('tovik.hideIp')") == "1"
    # Loopback miners are private addresses and stay as they are.
    assert [r[0] for r in miner_rows(browser)] == remotes

    browser.reload()
    browser.wait_text("#publicAddr", masked)
    assert browser.js("return byId('hideIp').checked") is True
    assert browser.js("return byId('copyPublic').dataset.value") == public

    browser.find("#hideIp")[0].click()
    assert browser.js("return localStorage.getItem('tovik.hideIp')") == "0"
    browser.reload()
    browser.wait_text("#publicAddr", public)
    assert browser.js("return byId('hideIp').checked") is False
    browser.assert_clean()


def test_node_down_shows_the_failure_and_recovers(browser, live):
    browser.open(live.url)
    browser.wait_text("#syncText", "SYNCED · height 100")

    live.node.go_down()
    try:
        browser.wait_text("#syncText", "node unreachable", timeout=POLL_WAIT)
        assert browser.text("#tNode .big") == "OFFLINE"
        assert browser.text("#tNode .small") == "RPC unavailable"
        assert browser.text("#tNetwork .small") == "waiting for node"
        # The gateway itself still answers, and its job and miners stay.
        assert browser.text("#updated").startswith("updated ")
        assert len(miner_rows(browser)) == 2
        down = live.status()
        assert sf.shape_problems(down) == []
        assert down["node"]["error"].startswith("rpc transport: ")
    finally:
        live.node.come_up()

    browser.wait_text("#syncText", "SYNCED · height 100", timeout=POLL_WAIT)
    assert browser.text("#tNode .big") == "SYNCED"
    assert browser.text("#tNetwork .small").startswith("difficulty ")
    browser.assert_clean()


def test_hashrate_chart_draws_once_samples_exist(browser, live):
    browser.open(live.url)
    wait_first_figures(browser)
    if len(live.status()["hashrate"]["history"]) < 2:
        assert browser.text("#hrChart") == "collecting samples; the gateway records one per minute"
        assert browser.js("return byId('hrStats').hidden") is True

    # The second sample comes a minute after the start; the page shows it
    # at its next poll.
    browser.wait_text("#hrChart .chart-note", lambda t: re.fullmatch(r"2 samples over 6\d s", t),
                      timeout=live.seconds_until_sample(1) + POLL_WAIT + 5)
    assert browser.js("return document.querySelectorAll('#hrChart path.line').length") == 1
    assert browser.js("return document.querySelectorAll('#hrChart circle.last').length") == 1
    assert browser.js("return byId('hrStats').hidden") is False
    assert "Bucket60 s" in browser.text("#hrStats")

    # The first miner's own minute sample: its hashrate in the table and on
    # the hero tile.
    browser.wait(lambda: miner_rows(browser)[0][2] == FIRST_SAMPLE_HASHRATE, timeout=POLL_WAIT + 5,
                 what="the first miner's hashrate")
    assert miner_rows(browser)[1][2] == "0 H/s"  # sampled, with no accepted share
    assert browser.text("#tHashrate .big") == "~" + FIRST_SAMPLE_HASHRATE
    browser.assert_clean()

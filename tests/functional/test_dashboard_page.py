"""The dashboard page in headless Chromium, fed by a stand-in server whose
status document each test picks (dashboard_stand_in, status_fixture): the
states a live gateway cannot easily be brought into (public miner
addresses, a fee, a day of samples, old node builds, the network view) and
the shared script's helpers. test_dashboard_live.py runs the page against
the built gateway. The page polls every 5 s, so a test that needs the next
poll waits up to POLL_WAIT seconds for it."""
import pytest

import status_fixture as sf
from dashboard_stand_in import DashboardStandIn, built_page

POLL_WAIT = 12.0
HOSTILE = "<img src=x onerror=alert(1)>"


@pytest.fixture(scope="module")
def dashboard_bytes():
    return built_page("dashboard")


@pytest.fixture
def stand_in(dashboard_bytes):
    with DashboardStandIn(dashboard_bytes, sf.snapshot()) as site:
        yield site


def row_texts(browser, table):
    """Each body row of `table` as the list of its cells' texts."""
    return browser.js("return [...document.querySelectorAll(arguments[0] + ' tbody tr')]"
                      ".map(r => [...r.cells].map(c => c.textContent));", table)


def test_waiting_text_then_first_figures_then_the_next_poll(browser, stand_in, pool_site):
    pool_site.portcheck = {"ip": "203.0.113.7", "port": 3333, "reachable": False}
    stand_in.status = sf.snapshot(clients=[sf.client(hashrate_ths=1.5)], accepted=(1_000, 9_000), listen_port=3333)
    stand_in.hold()
    browser.open(stand_in.url)
    assert browser.text("#updated") == "connecting..."
    assert browser.text("#tHashrate .big") == ""
    browser.wait(lambda: stand_in.status_requests(), what="the first status request")
    stand_in.release()

    browser.wait_text("#tHashrate .big", "~1.5 TH/s")
    assert browser.text("#updated").startswith("updated ")
    assert browser.text("#tShares .big") == "1,000"
    assert browser.text("#tHashrate .small") == "1 subscribed of 1 connections"
    assert browser.text("#status") == "Non-Pooled Mode"

    # The rental box asks the pool site about the Stratum port of the status.
    browser.wait_text("#publicAddr", "203.0.113.7:3333")
    assert [c[1] for c in pool_site.calls("/api/portcheck")][:1] == [{"port": ["3333"]}]
    assert "forward TCP port 3333" in browser.text("#rentalHelp")

    stand_in.status = sf.snapshot(clients=[sf.client(hashrate_ths=3.0)], accepted=(1_500, 9_000), listen_port=3333)
    browser.wait_text("#tHashrate .big", "~3 TH/s", timeout=POLL_WAIT)
    assert browser.text("#tShares .big") == "1,500"
    assert "flash" in browser.js("return document.querySelector('#tShares .big').className")

    # Every status fetch bypasses the browser's cache.
    polls = stand_in.status_requests()
    assert len(polls) >= 2
    assert all(r.headers.get("Cache-Control") == "no-cache" for r in polls)
    browser.assert_clean()


def test_miners_appear_and_outside_texts_stay_text(browser, stand_in, tmp_path):
    fast = sf.client(remote="192.168.1.20:4028", username=sf.PAYOUT_ADDRESS + ".rig1", hashrate_ths=1.2,
                     fee=(7, 114_688))
    odd = sf.client(remote="192.168.1.21:4029", username=HOSTILE, useragent="<script>alert(2)</script>",
                    hashrate_ths=None, last_accepted_seconds=-1.0, subscribed_seconds=-1.0, subscribed=False,
                    unpayable=True, sia4=True)
    stand_in.status = sf.snapshot(
        clients=[fast, odd], history=sf.samples(90), pool_host="pool.example:28915",
        pool_motd="<b onmouseover=alert(3)>hello</b>", gateway_fee_bps=100, gateway_fee_address=sf.PAYOUT_ADDRESS,
        gateway_fee_collected={"count": 7, "diff": 114_688})
    browser.open(stand_in.url)
    browser.wait(lambda: len(row_texts(browser, "#miners")) == 2, what="two miner rows")

    rows = row_texts(browser, "#miners")
    assert rows[0] == ["192.168.1.20:4028", sf.PAYOUT_ADDRESS + ".rig1", "1.2 TH/s", "16,384", "512 (8,388,608)",
                       "1 (16,384)", "7", "4 s ago", "62 min", "kovan-test-miner/1.0"]
    assert rows[1] == ["192.168.1.21:4029", HOSTILE + "not subscribedunpayable", "-", "16,384", "512 (8,388,608)",
                       "1 (16,384)", "0", "-", "-", "<script>alert(2)</script>SC1 mode"]
    first_text = "return document.querySelectorAll('#miners tbody tr')[1].cells[1].firstChild.nodeValue"
    assert browser.js(first_text) == HOSTILE
    # Nothing of it became markup: no image, no extra script, no bold motd.
    assert browser.js("return document.images.length") == 0
    assert browser.js("return document.querySelectorAll('#miners script, #poolLine b').length") == 0
    assert browser.text("#poolLine") == ("pool.example:28915 · tag /kovan/ / home-rig · "
                                         "<b onmouseover=alert(3)>hello</b>")
    assert "/x" not in stand_in.paths()
    assert browser.text("#feeLine") == (f"Gateway fee 100 bps (1.00%) of share work, credited to {sf.PAYOUT_ADDRESS}: "
                                        "7 shares so far.")
    assert browser.js("return document.querySelector('#miners th.fee').hidden") is False

    browser.wait_text("#hrChart .chart-note", "90 samples over 89 min")
    shot = tmp_path / "dashboard.png"
    browser.screenshot(shot)
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    browser.assert_clean()


def test_hashrate_chart_draws_once_samples_exist(browser, stand_in):
    stand_in.status = sf.snapshot(history=sf.samples(1))
    browser.open(stand_in.url)
    browser.wait_text("#hrChart", "collecting samples; the gateway records one per minute")
    assert browser.js("return byId('hrStats').hidden") is True

    now = int(browser.js("return Date.now() / 1000"))
    stand_in.status = sf.snapshot(history=sf.samples(120, end=now - 30))
    browser.wait_text("#hrChart .chart-note", "120 samples over 2.0 h", timeout=POLL_WAIT)
    assert browser.js("return document.querySelectorAll('#hrChart path.line').length") == 1
    assert browser.js("return document.querySelector('#hrChart path.line').getAttribute('d').split('L').length") == 120
    assert browser.js("return byId('hrStats').hidden") is False
    assert "Bucket60 s" in browser.text("#hrStats")

    # The range buttons redraw from the last reply at once.
    browser.find("#hrRange button[data-hours='1']")[0].click()
    browser.wait_text("#hrChart .chart-note", "60 samples over 59 min", timeout=2)

    # Hovering snaps the crosshair to a sample and shows its hashrate.
    browser.js("const s = document.querySelector('#hrChart svg'); const r = s.getBoundingClientRect();"
               "s.dispatchEvent(new MouseEvent('mousemove', {clientX: r.right - 2, clientY: r.top + 20}));")
    assert browser.js("return document.querySelector('#hrChart .cross').getAttribute('visibility')") == "visible"
    assert "~" in browser.text("#hrChart .tip")
    browser.assert_clean()


def test_hide_ips_survives_a_reload(browser, stand_in, pool_site):
    pool_site.portcheck = {"ip": "203.0.113.7", "port": 23334, "reachable": True}
    remotes = ["203.0.113.9:4028", "192.168.1.20:4028", "[2001:db8::5]:4028", "[fd00::2]:4028"]
    stand_in.status = sf.snapshot(clients=[sf.client(remote=r) for r in remotes])
    masked = ["•••.•••.•••.•••:4028", "192.168.1.20:4028", "[••••:••••:••••]:4028", "[fd00::2]:4028"]

    def shown():
        return [r[0] for r in row_texts(browser, "#miners")]

    browser.open(stand_in.url)
    browser.wait(lambda: shown() == remotes, what="unmasked remotes")
    browser.wait_text("#publicAddr", "203.0.113.7:23334")
    browser.find("#hideIp")[0].click()
    assert shown() == masked
    assert browser.text("#publicAddr") == "•••.•••.•••.•••:23334"
    assert browser.js("return byId('copyPublic').dataset.value") == "203.0.113.7:23334"
    assert browser.js("return localStorage.getItem('tovik.hideIp')") == "1"

    browser.reload()
    browser.wait(lambda: shown() == masked, what="masked remotes after a reload")
    assert browser.js("return byId('hideIp').checked") is True

    browser.find("#hideIp")[0].click()
    assert browser.js("return localStorage.getItem('tovik.hideIp')") == "0"
    browser.reload()
    browser.wait(lambda: shown() == remotes, what="unmasked remotes after a reload")
    assert browser.js("return byId('hideIp').checked") is False

    # Seen from the network view, with no stored choice, addresses start hidden
    # and the pool mode buttons are gone.
    browser.js("localStorage.clear()")
    stand_in.status = sf.snapshot(clients=[sf.client(remote=r) for r in remotes], view_only=True)
    browser.reload()
    browser.wait(lambda: shown() == masked, what="masked remotes in view-only mode")
    assert browser.js("return localStorage.getItem('tovik.hideIp')") is None
    assert browser.js("return byId('modeButtons').hidden") is True
    assert "read-only" in browser.text("#phoneHelp")
    browser.assert_clean()


def test_node_down_shows_the_failure_and_recovers(browser, stand_in, pool_site):
    pool_site.portcheck = 503
    browser.open(stand_in.url)
    browser.wait_text("#syncText", "SYNCED · height 120,000")
    browser.wait_text("#rentalHelp", lambda t: "did not answer" in t)
    assert browser.js("return byId('attention').hidden") is True

    stand_in.status = sf.snapshot(node=sf.node_down(), with_job=False, status="ERROR: Could not fetch new template!")
    browser.wait_text("#syncText", "node unreachable", timeout=POLL_WAIT)
    assert browser.text("#tNode .big") == "OFFLINE"
    assert browser.text("#tNode .small") == "RPC unavailable"
    assert browser.text("#tNetwork .small") == "waiting for node"
    assert browser.text("#tHeight .small") == "waiting for first mining job"
    assert browser.js("return byId('attention').hidden") is False
    assert browser.text("#attention") == "ERROR: Could not fetch new template!"
    assert browser.js("return byId('status').className") == "status bad"
    assert browser.js("return byId('jobEmpty').hidden") is False
    assert row_texts(browser, "#coinbase") == [["no job yet"]]

    # The gateway itself gone: the header says so and the sections keep their
    # last content.
    stand_in.fail = "error"
    browser.wait_text("#updated", "unreachable", timeout=POLL_WAIT)
    assert browser.text("#syncText") == "node unreachable"

    stand_in.fail = None
    stand_in.status = sf.snapshot()
    browser.wait_text("#syncText", "SYNCED · height 120,000", timeout=POLL_WAIT)
    assert browser.text("#updated").startswith("updated ")
    assert browser.text("#tNode .big") == "SYNCED"
    assert browser.js("return byId('attention').hidden") is True
    browser.assert_clean(tolerated=["/stats.json", "/api/portcheck"])


def test_banners_follow_the_status_and_the_node_build(browser, stand_in):
    old_node = sf.node_up(knots_ok=False)
    old_node["knots_version"] = "29.1.0"
    stand_in.status = sf.snapshot(node=old_node, status="Not Ready", stratum={
        "listening": False, "listen_addr": "", "listen_port": 23334, "miner_url": None, "connections": 0,
        "subscriptions": 0, "hashrate_ths": 0.0})
    browser.open(stand_in.url)
    browser.wait(lambda: not browser.js("return byId('attention').hidden"), what="the attention banner")
    lines = browser.js("return [...byId('attention').childNodes].filter(n => n.nodeName !== 'BR')"
                       ".map(n => n.textContent)")
    assert lines[0] == ("The pool is not connected and orvel.pooled_mining_only is set: no work is served until it "
                        "is reached.")
    assert lines[1] == "The stratum listener is not up."
    assert "29.1.0" in lines[2] and "29.4.3" in lines[2]
    assert len(lines) == 3
    assert browser.js("return byId('status').className") == "status bad"
    assert browser.text("#minerUrl") == "LAN address unavailable"
    assert browser.js("return byId('copyMinerUrl').disabled") is True
    assert browser.text("#tHashrate .big") == "-"
    # The node build banner needs the Tovik build below the height where it ends.
    assert browser.js("return byId('nodeBuild').hidden") is False

    stock = sf.node_up(blocks=990_000, knots_tovik=False)
    stand_in.status = sf.snapshot(node=stock, status="Non-Pooled Mode (pool unreachable)")
    browser.wait_text("#attention", lambda t: t.startswith("The pool is unreachable"), timeout=POLL_WAIT)
    assert browser.js("return byId('attention').querySelector('strong').textContent") == (
        "Update your QEN node to the Tovik build to unlock payouts from blocks before 979,919.")
    assert browser.js("return byId('nodeBuild').hidden") is True
    assert browser.js("return byId('status').className") == "status stale"
    browser.assert_clean()


# Each case: a JavaScript expression run in the loaded page, and its value.
HELPER_CASES = [
    ("fmtHashrate(1.5e12)", "1.5 TH/s"),
    ("fmtHashrate(999)", "999 H/s"),
    ("fmtHashrate(12345)", "12.3 kH/s"),
    ("fmtHashrate(9.876e15)", "9.88 PH/s"),
    ("fmtHashrate(2e24)", "2,000,000 EH/s"),
    ("fmtHashrate(null)", "-"),
    ("fmtDuration(5399)", "90 min"),
    ("fmtDuration(5400)", "1.5 h"),
    ("fmtDuration(89)", "89 s"),
    ("fmtDuration(172800)", "2.0 d"),
    ("[fmtDuration(0), fmtDuration(-4), fmtDuration(NaN), fmtDuration(undefined)]", ["-", "-", "-", "-"]),
    ("fmtNum(1234567)", "1,234,567"),
    ("fmtNum(undefined)", "-"),
    ("fmtBytes(9876543210)", "9.2 GB"),
    ("esc('<a href=\"x\">&</a>')", "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"),
    ("['10.1.2.3', '127.0.0.1', '169.254.9.9', '172.16.0.1', '172.31.255.255', '192.168.0.1', '::1', '[::1]',"
     " '::ffff:192.168.1.2', 'fd12::1', 'FC00::1', 'fe80::1', 'febf::1'].filter(a => !isPrivateAddress(a))", []),
    ("['8.8.8.8', '172.15.0.1', '172.32.0.1', '169.255.0.1', '::ffff:8.8.8.8', 'fec0::1', '2001:db8::1', '::2']"
     ".filter(isPrivateAddress)", []),
    ("['8.8.8.8:3333', '[2001:db8::1]:3333', '2001:db8::1', '[::ffff:8.8.4.4]:99', '192.168.1.2:3333',"
     " 'unknown', '', '[fd00::1]:1'].map(maskRemote)",
     ["•••.•••.•••.•••:3333", "[••••:••••:••••]:3333", "••••:••••:••••", "•••.•••.•••.•••:99", "192.168.1.2:3333",
      "unknown", "", "[fd00::1]:1"]),
    ("chartPieces([[0, 1], [60, 1], [210, 1], [361, 1], [421, 1]], 60).map(p => p.length)", [3, 2]),
    ("chartPieces([[0, 1], [200, 1]], 60).map(p => p.length)", [1, 1]),
]


def test_shared_helpers_in_the_browser(browser, stand_in):
    browser.open(stand_in.url)
    browser.wait_text("#updated", lambda t: t.startswith("updated "))
    wrong = []
    for expression, expected in HELPER_CASES:
        got = browser.js("return " + expression)
        if got != expected:
            wrong.append((expression, got, expected))
    assert wrong == []

    # Two samples 200 s apart at a 60 s interval: no line between them, only
    # the dot on the last one.
    drawn = browser.js("""
        const box = document.createElement('div'); box.className = 'chart'; document.body.append(box);
        const note = drawHashrateChart(box, [[1000, 5e12], [1200, 6e12]], 60);
        const out = [note, box.querySelectorAll('path.line').length, box.querySelectorAll('circle.last').length];
        out.push(drawHashrateChart(box, [[1000, 5e12]], 60));
        box.remove();
        return out;""")
    assert drawn == ["2 samples over 3 min", 0, 1, "collecting samples; the gateway records one per minute"]

    gauges = browser.js("""
        const box = document.createElement('div'); document.body.append(box);
        const out = [50, 150, 250, 400, null].map(p => {
          luckGauge(box, p);
          const v = box.querySelector('path.val');
          return [v ? v.getAttribute('class') : null, box.querySelector('text.pct').textContent];
        });
        box.remove();
        return out;""")
    assert gauges == [["val good", "50%"], ["val warn", "150%"], ["val bad", "250%"], ["val bad", "400%"],
                      [None, "-"]]

    meters = browser.js("""
        const m = document.createElement('div'); m.id = 'probeMeter'; document.body.append(m);
        const out = [NaN, 1.7, -1, 0.25].map(f => { setMeter('probeMeter', f, 't');
                                                  return m.querySelector('.fill').style.width; });
        m.remove();
        return out;""")
    assert meters == ["0%", "100%", "0%", "25%"]

    assert browser.js("return [confettiBurst(false).children.length, confettiBurst(true).children.length]") == [45, 90]
    browser.wait(lambda: browser.js("return document.querySelectorAll('.confetti').length") == 0, timeout=6,
                 what="the confetti to remove itself")
    browser.assert_clean()

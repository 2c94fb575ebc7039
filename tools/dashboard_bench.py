#!/usr/bin/env python3
"""Benchmark of the dashboard page (not a test): the assembled page's size and
the time from navigation to the first figures shown, in headless Chromium on
loopback. "First figures" is the moment the page writes "updated ..." into
its header, which it does right after drawing the first status reply.

    /usr/bin/python3 tools/dashboard_bench.py [--runs 30] [--url http://127.0.0.1:PORT/]

Without --url the page is served by the functional tests' stand-in server
with a two-miner status and a day of hashrate samples; with --url it loads a
running gateway's dashboard. Goals: under 150 KB and under 300 ms.
"""
import argparse
import gzip
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "functional" / "framework"))

import status_fixture as sf  # noqa: E402
from browser import Browser  # noqa: E402
from dashboard_stand_in import DashboardStandIn, built_page  # noqa: E402
from fake_pool_site import FakePoolSite  # noqa: E402

SIZE_GOAL = 150 * 1024
TIME_GOAL_MS = 300.0

# Runs before the page's own scripts: notes performance.now() (milliseconds
# since the navigation started) when the update field first reads "updated".
FIRST_FIGURES_PROBE = """
new MutationObserver((changes, observer) => {
  const field = document.getElementById('updated');
  if (field && field.textContent.startsWith('updated ')) {
    window.__firstFiguresMs = performance.now();
    observer.disconnect();
  }
}).observe(document, {subtree: true, childList: true, characterData: true});
"""


def status():
    return sf.snapshot(clients=[sf.client(remote="192.168.1.41:50412"), sf.client(remote="192.168.1.57:49870")],
                       history=sf.samples(1_440, value=18.9e12))


def measure(browser, url, runs):
    browser.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FIRST_FIGURES_PROBE})
    times = []
    for _ in range(runs + 1):  # the first run warms the browser up and is not counted
        browser.open(url)
        deadline = time.monotonic() + 15
        value = None
        while value is None and time.monotonic() < deadline:
            value = browser.js("return window.__firstFiguresMs ?? null;")
            if value is None:
                time.sleep(0.01)
        if value is None:
            raise SystemExit("the page showed no figures within 15 s")
        times.append(float(value))
    return times[1:]


def report(size, gz, times):
    times = sorted(times)
    p90 = times[min(len(times) - 1, int(round(0.9 * (len(times) - 1))))]
    print(f"page size: {size} bytes ({size / 1024:.1f} KB; {gz / 1024:.1f} KB gzipped) "
          f"goal < {SIZE_GOAL // 1024} KB: {'met' if size < SIZE_GOAL else 'MISSED'}")
    print(f"navigation -> first figures over {len(times)} loads: min {times[0]:.0f} ms, "
          f"median {statistics.median(times):.0f} ms, p90 {p90:.0f} ms, max {times[-1]:.0f} ms; "
          f"goal < {TIME_GOAL_MS:.0f} ms: {'met' if p90 < TIME_GOAL_MS else 'MISSED'} (p90)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--url", help="a running gateway's dashboard address (loopback)")
    args = parser.parse_args()
    page = built_page("dashboard")
    with tempfile.TemporaryDirectory(prefix="dashboard-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        with FakePoolSite(tmp) as site, Browser(tmp / "profile", pool_site=site) as browser:
            if args.url:
                times = measure(browser, args.url, args.runs)
            else:
                with DashboardStandIn(page, status()) as stand_in:
                    times = measure(browser, stand_in.url, args.runs)
    report(len(page), len(gzip.compress(page)), times)


if __name__ == "__main__":
    main()

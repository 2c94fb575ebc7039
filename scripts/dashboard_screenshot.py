#!/usr/bin/env python3
"""Regenerates docs/dashboard.png: the dashboard of the built gateway with two
test miners, as headless Chromium shows it. The gateway mines non-pooled
against the functional tests' fake node; the first miner submits the ground
share (and its repeat, rejected), the second only connects. The gateway
records a hashrate sample at start and one a minute, so by default the
script waits for the third (about two minutes), when the chart shows the
first miner's sampled hashrate. Everything stays on loopback. Build first:

    /usr/bin/python3 scripts/dashboard_screenshot.py [--out docs/dashboard.png] [--samples N]
"""
import argparse
import os
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "functional" / "framework"))

from browser import Browser  # noqa: E402
from fake_pool_site import FakePoolSite  # noqa: E402
from gateway_harness import PAYOUT_ADDRESS  # noqa: E402
from live_dashboard import LiveDashboard  # noqa: E402

POLL_WAIT = 12.0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=str(ROOT / "docs" / "dashboard.png"))
    parser.add_argument("--gateway", default=os.environ.get("KOVAN_GATEWAY_BIN",
                                                            str(ROOT / "build" / "gateway" / "kovan-gateway")))
    parser.add_argument("--samples", type=int, default=3,
                        help="hashrate samples to wait for (1: none beyond the one taken at start)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="dashboard-shot-") as tmp:
        tmp = pathlib.Path(tmp)
        with LiveDashboard(args.gateway, tmp) as live, FakePoolSite(tmp) as site, \
                Browser(tmp / "profile", pool_site=site, window=(1360, 900)) as browser:
            first = PAYOUT_ADDRESS + ".garage"
            live.first_miner(first)
            live.add_miner(PAYOUT_ADDRESS + ".shed", user_agent="cgminer/4.12.1")
            site.portcheck = {"ip": "203.0.113.7", "port": live.stratum_port, "reachable": True}
            browser.open(live.url)
            browser.wait(lambda: len(browser.find("#miners tbody tr")) == 2, what="two miner rows")
            browser.wait_text("#rentalHelp", lambda t: "Reachable" in t)
            if args.samples > 1:
                last = args.samples - 1
                print(f"waiting about {live.seconds_until_sample(last) + 5:.0f} s for {args.samples} hashrate samples",
                      file=sys.stderr)
                browser.wait_text("#hrChart .chart-note", lambda t: t.startswith(f"{args.samples} samples"),
                                  timeout=live.seconds_until_sample(last) + POLL_WAIT)
            # The switch is shown on; the example's public address is masked.
            browser.find("#hideIp")[0].click()
            browser.screenshot(args.out)
            browser.assert_clean()
    print(args.out)


if __name__ == "__main__":
    main()

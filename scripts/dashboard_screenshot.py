#!/usr/bin/env python3
"""Regenerates docs/dashboard.png: the dashboard with two miners, as headless
Chromium shows it, fed by the functional tests' stand-in server and status
builder (so the picture needs no node). Build first (the print_page tool):

    /usr/bin/python3 scripts/dashboard_screenshot.py [--out docs/dashboard.png]
"""
import argparse
import math
import pathlib
import time
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "functional" / "framework"))

import status_fixture as sf  # noqa: E402
from browser import Browser  # noqa: E402
from dashboard_stand_in import DashboardStandIn, built_page  # noqa: E402
from fake_pool_site import FakePoolSite  # noqa: E402


def day_of_samples(mean):
    """A day of one-per-minute samples that drift gently around `mean`."""
    end = int(time.time())
    return [[end - (1_439 - i) * 60, float(round(mean * (1 + 0.04 * math.sin(i / 97) + 0.015 * math.sin(i / 7.3))))]
            for i in range(1_440)]


def two_miner_status():
    miners = [
        sf.client(remote="192.168.1.41:50412", username=sf.PAYOUT_ADDRESS + ".garage", hashrate_ths=13.7,
                  useragent="cgminer/4.12.1", accepted=(5_812, 95_223_808), rejected=(4, 65_536),
                  last_accepted_seconds=2.8, subscribed_seconds=30_380.0, vardiff=16_384),
        sf.client(remote="192.168.1.57:49870", username=sf.PAYOUT_ADDRESS + ".sc1", hashrate_ths=5.2,
                  useragent="sc1/2.3.0", accepted=(2_204, 18_055_168), rejected=(1, 8_192),
                  last_accepted_seconds=11.4, subscribed_seconds=30_122.0, vardiff=8_192, sia4=True),
    ]
    return sf.snapshot(clients=miners, history=day_of_samples(18.9e12),
                       accepted=(8_016, 113_278_976), rejected=(5, 73_728), uptime_seconds=30_400)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=str(ROOT / "docs" / "dashboard.png"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="dashboard-shot-") as tmp:
        tmp = pathlib.Path(tmp)
        with FakePoolSite(tmp) as site, DashboardStandIn(built_page("dashboard"), two_miner_status()) as gateway, \
                Browser(tmp / "profile", pool_site=site, window=(1360, 900)) as browser:
            site.portcheck = {"ip": "203.0.113.7", "port": 23334, "reachable": True}
            browser.open(gateway.url)
            browser.wait(lambda: len(browser.find("#miners tbody tr")) == 2, what="two miner rows")
            browser.wait_text("#rentalHelp", lambda t: "Reachable" in t)
            # Addresses of the example stay masked in the picture.
            browser.find("#hideIp")[0].click()
            browser.screenshot(args.out)
            browser.assert_clean()
    print(args.out)


if __name__ == "__main__":
    main()

"""Shared fixtures for the functional tests: the built binary, temporary
working directories and helpers that start and always stop processes.

The fakes, models and harness live in framework/; the tests import them by
their module names (`import gateway_harness as gh`), as the framework's own
modules and scripts import each other, so that directory goes on sys.path
before any test module is collected."""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FRAMEWORK = pathlib.Path(__file__).resolve().parent / "framework"
if str(FRAMEWORK) not in sys.path:
    sys.path.insert(0, str(FRAMEWORK))

import gateway_harness as gh  # noqa: E402


def gateway_bin():
    return os.environ.get("KOVAN_GATEWAY_BIN", str(ROOT / "build" / "gateway" / "kovan-gateway"))


@pytest.fixture
def gateway():
    return gateway_bin()


@pytest.fixture
def run_gateway(gateway, tmp_path):
    """Runs the gateway to completion with a bounded wait."""
    def run(*args, timeout=20, env=None, cwd=None):
        e = dict(os.environ)
        e.pop("KOVAN_LOG", None)
        if env:
            e.update(env)
        done = subprocess.run([gateway, *args], cwd=cwd or tmp_path, env=e, capture_output=True,
                              text=True, timeout=timeout)
        report = gh.sanitizer_report(done.stderr)
        if report is not None:
            pytest.fail("the gateway's sanitizer reported:\n" + report)
        return done
    return run


@pytest.fixture
def pool_site(tmp_path):
    """The maker's pool web site as a local HTTPS fake (fake_pool_site)."""
    from fake_pool_site import FakePoolSite
    with FakePoolSite(tmp_path) as site:
        yield site


@pytest.fixture
def browser(tmp_path, pool_site):
    """Headless Chromium with a fresh profile whose only outside host is the
    fake pool site (browser.Browser); stopped after the test."""
    from browser import Browser
    with Browser(tmp_path / "browser-profile", pool_site=pool_site) as b:
        yield b

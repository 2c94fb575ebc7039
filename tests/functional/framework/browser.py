"""Headless Chromium for the page tests, driven through chromedriver with
Selenium (Debian's chromium, chromium-driver and python3-selenium).

Every browser gets a fresh profile directory, no background networking, and
host resolver rules that send the maker's pool site to a local fake and
refuse every other name, so no request can leave loopback; `foreign_requests`
lists any request the page made to a host other than loopback or the fake
site, and a test asserts it is empty. Console messages and alert calls are
collected too (`console_errors`, `alerts`).

    with Browser(tmp_path / "profile", pool_site=site) as b:
        b.open(url)
        b.wait_text("#updated", lambda t: t.startswith("updated "))
        b.assert_clean()

The chromedriver process and the browser it starts are stopped by their
process ids when the Browser stops.
"""
import base64
import json
import os
import pathlib
import signal
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

CHROMEDRIVER = os.environ.get("KOVAN_CHROMEDRIVER", "/usr/bin/chromedriver")
# Debian's /usr/bin/chromium is a wrapper script that adds flags of its own;
# the real binary sits beside the driver's default.
CHROMIUM = os.environ.get("KOVAN_CHROMIUM", "/usr/lib/chromium/chromium")

DEFAULT_WAIT = 15.0
LOOPBACK_HOSTS = {"127.0.0.1", "localhost", "[::1]", "::1"}

# Records alert, confirm and prompt calls instead of opening a dialog, so a
# script injected into the page shows up as data rather than a stuck browser.
# confirm answers false and prompt null (cancelled) unless a test put its
# answers into window.__kovanAnswers ({confirm: true, prompt: "text"}; see
# Browser.answer_dialogs).
_DIALOG_RECORDER = """
window.__kovanDialogs = [];
window.__kovanAnswers = {};
for (const name of ['alert', 'confirm', 'prompt']) {
  window[name] = function (message) {
    window.__kovanDialogs.push(name + ':' + String(message));
    const answers = window.__kovanAnswers || {};
    if (name === 'confirm') return answers.confirm === true;
    if (name === 'prompt') return answers.prompt === undefined ? null : answers.prompt;
    return undefined;
  };
}
"""


def _children_of(pid):
    """Process ids whose parent is `pid` (from /proc)."""
    kids = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The command name may hold spaces; the parent id follows its ')'.
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and fields[1] == str(pid):
            kids.append(int(entry.name))
    return kids


def _kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Browser:
    def __init__(self, profile_dir, pool_site=None, window=(1360, 1000), record_dialogs=True, loopback_names=()):
        self.profile_dir = pathlib.Path(profile_dir)
        self.pool_site = pool_site
        # Host names that resolve to 127.0.0.1 for this browser (a page
        # opened by a name that is no loopback name, as from another device).
        self.loopback_names = tuple(loopback_names)
        self.window = window
        self.record_dialogs = record_dialogs
        self.driver = None
        self._service = None
        self._browser_pids = []
        self._requests = []
        self._console = []

    # -- life cycle --------------------------------------------------------

    def options(self):
        o = Options()
        o.binary_location = CHROMIUM
        self.profile_dir.mkdir(parents=True, exist_ok=True)
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-default-apps", "--disable-extensions", "--no-default-browser-check",
                     "--lang=en-US", f"--user-data-dir={self.profile_dir}",
                     f"--window-size={self.window[0]},{self.window[1]}"]:
            o.add_argument(flag)
        if os.geteuid() == 0:
            o.add_argument("--no-sandbox")
        rules = []
        if self.pool_site is not None:
            from fake_pool_site import POOL_SITE_HOST
            rules.append(f"MAP {POOL_SITE_HOST} 127.0.0.1:{self.pool_site.port}")
            o.add_argument(f"--ignore-certificate-errors-spki-list={self.pool_site.spki_hash}")
        rules += [f"MAP {name} 127.0.0.1" for name in self.loopback_names]
        rules += ["MAP * ~NOTFOUND", "EXCLUDE 127.0.0.1", "EXCLUDE localhost"]
        o.add_argument("--host-resolver-rules=" + ", ".join(rules))
        o.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        return o

    def start(self):
        self._service = Service(executable_path=CHROMEDRIVER, log_path=os.devnull)
        try:
            self.driver = webdriver.Chrome(service=self._service, options=self.options())
        except Exception:
            self.stop()
            raise
        self._browser_pids = _children_of(self._service.process.pid)
        self.driver.set_page_load_timeout(DEFAULT_WAIT)
        self.driver.execute_cdp_cmd("Network.enable", {})
        if self.record_dialogs:
            self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": _DIALOG_RECORDER})
        return self

    def stop(self):
        driver_pid = self._service.process.pid if self._service and self._service.process else None
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
        if driver_pid is not None:
            for pid in self._browser_pids + _children_of(driver_pid):
                _kill(pid)
            _kill(driver_pid)
            try:
                self._service.process.wait(timeout=10)
            except Exception:
                pass
        self._service = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- pages -------------------------------------------------------------

    def open(self, url):
        self.driver.get(url)

    def reload(self):
        self.driver.refresh()

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def find(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def text(self, css):
        """textContent of the first element matching `css` ("" when none)."""
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : '';", css)

    def wait(self, predicate, timeout=DEFAULT_WAIT, what="condition", step=0.05):
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                last = predicate()
            except (StaleElementReferenceException,):
                last = None
            if last:
                return last
            if time.monotonic() >= deadline:
                raise AssertionError(f"{what} not met within {timeout} s (last value {last!r})")
            time.sleep(step)

    def wait_text(self, css, predicate, timeout=DEFAULT_WAIT):
        """Waits for the text of `css` to satisfy `predicate` (or to equal it,
        when it is a text); returns the text."""
        check = (lambda t: t == predicate) if isinstance(predicate, str) else predicate
        box = {}

        def probe():
            box["text"] = self.text(css)
            return check(box["text"])

        try:
            self.wait(probe, timeout, what=f"text of {css}")
        except AssertionError:
            raise AssertionError(f"text of {css} is {box.get('text')!r} after {timeout} s")
        return box["text"]

    def screenshot(self, path, full_page=True):
        """Saves a PNG of the page: all of it, or the visible part."""
        if not full_page:
            self.driver.save_screenshot(str(path))
            return
        width, height = self.js("const d = document.documentElement;"
                                "return [d.scrollWidth, Math.ceil(d.scrollHeight)];")
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}})
        pathlib.Path(path).write_bytes(base64.b64decode(shot["data"]))

    # -- what the page did ---------------------------------------------------

    def _drain(self):
        try:
            for entry in self.driver.get_log("performance"):
                message = json.loads(entry["message"]).get("message", {})
                if message.get("method") == "Network.requestWillBeSent":
                    self._requests.append(message["params"]["request"]["url"])
            self._console.extend(self.driver.get_log("browser"))
        except WebDriverException:
            pass

    def requested_urls(self):
        self._drain()
        return list(self._requests)

    def foreign_requests(self):
        """Network requests to anything but loopback and the fake pool site.
        Other schemes (the browser's own chrome: pages, data:, about:) reach
        no network."""
        allowed = set(LOOPBACK_HOSTS) | set(self.loopback_names)
        if self.pool_site is not None:
            from fake_pool_site import POOL_SITE_HOST
            allowed.add(POOL_SITE_HOST)
        out = []
        for url in self.requested_urls():
            parts = urllib.parse.urlsplit(url)
            if parts.scheme not in ("http", "https", "ws", "wss", "ftp"):
                continue
            if parts.hostname not in allowed:
                out.append(url)
        return out

    def console_messages(self):
        self._drain()
        return list(self._console)

    def console_errors(self, tolerated=()):
        """SEVERE console messages, leaving out the browser's network-failure
        notes for URLs containing one of `tolerated` (a test that makes a
        call fail on purpose sees those)."""
        out = []
        for m in self.console_messages():
            if m.get("level") != "SEVERE":
                continue
            if m.get("source") == "network" and any(t in m.get("message", "") for t in tolerated):
                continue
            out.append(m)
        return out

    def allow_downloads(self, directory):
        """Files the page downloads go into `directory`."""
        self.driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(directory)})

    def dialogs(self):
        return self.js("return window.__kovanDialogs || [];")

    def answer_dialogs(self, confirm=None, prompt=None):
        """How the page's next confirm and prompt calls are answered (until
        the page is loaded again)."""
        answers = {}
        if confirm is not None:
            answers["confirm"] = confirm
        if prompt is not None:
            answers["prompt"] = prompt
        self.js("window.__kovanAnswers = arguments[0];", answers)

    def clear_dialogs(self):
        self.js("window.__kovanDialogs = [];")

    def assert_clean(self, tolerated=()):
        """No console error (but the failed calls a test asked for), no dialog
        and no request beyond loopback and the fake pool site."""
        assert self.console_errors(tolerated) == []
        assert self.dialogs() == []
        assert self.foreign_requests() == []

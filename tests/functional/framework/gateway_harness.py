"""Runs the built gateway for end-to-end tests: a generated non-pooled
configuration against a FakeNode on loopback, its log read back line by
line with bounded waits, and the process always killed by its pid.

    with GatewayProcess(binary, tmp_path, nonpooled_config(node, port)) as gw:
        gw.wait_for("Stratum V1 Server Init complete")
        ...
    # killed (by pid) and reaped on leaving the block, whatever happened;
    # a sanitizer report in its output then fails the test

Standard library only. Thread-safety: one test thread drives a
GatewayProcess; the log is a file the gateway appends to and the test only
reads.
"""
import copy
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import time

# The BIP173 example address (witness version 0, 20-byte program); every
# block of a non-pooled test pays it.
PAYOUT_ADDRESS = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"
PAYOUT_SCRIPT = bytes.fromhex("0014751e76e8199196d454941c45d1b3a323f1433bd6")

# One log line: UTC date and time to the millisecond, the level padded to
# five characters, the target in brackets (log_calling_function is on by
# default), the message.
LOG_LINE = re.compile(r"^(\d{4,}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (ERROR|WARN |INFO |DEBUG|TRACE) "
                      r"(?:\[([^\]]+)\] )?(.*)$")

DEFAULT_WAIT = 15.0

# The first line of a report from a sanitizer built into the binary
# (ThreadSanitizer, AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer).
# Such a build keeps running after most reports, and the tests kill the
# gateway, so its exit status cannot tell: the output is searched instead.
SANITIZER_REPORT = re.compile(r"^(?:WARNING: ThreadSanitizer:|FATAL: ThreadSanitizer|==\d+==ERROR: \w+Sanitizer"
                              r"|\S+:\d+:\d+: runtime error: )", re.M)

ROOT = pathlib.Path(__file__).resolve().parents[3]
ROOT_BINARY = os.environ.get("KOVAN_GATEWAY_BIN", str(ROOT / "build" / "gateway" / "kovan-gateway"))


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_connect(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until(predicate, timeout=DEFAULT_WAIT, step=0.05):
    """Polls predicate() until it is true or `timeout` seconds pass; returns
    its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return bool(predicate())


def sanitizer_report(text, context=60):
    """The first sanitizer report in a process's output, with the lines that
    follow it, or None when there is none."""
    m = SANITIZER_REPORT.search(text)
    if m is None:
        return None
    return "\n".join(text[m.start():].split("\n")[:context])


def _merge(base, overrides):
    for key, value in overrides.items():
        if isinstance(value, dict) and isinstance(base.get(key), dict):
            _merge(base[key], value)
        else:
            base[key] = copy.deepcopy(value)
    return base


def nonpooled_config(node, stratum_port, **sections):
    """A configuration that mines non-pooled against `node` (a FakeNode, its
    user and password taken from it) on 127.0.0.1:`stratum_port`, with the
    dashboard and the miner lookup off, the console at debug level and a
    5-second template refresh. Keyword arguments are sections merged over
    it, e.g. mining={"save_submitblocks_dir": d}."""
    config = {
        "bitcoind": {"rpcurl": node.url, "rpcuser": node.user or "", "rpcpassword": node.password or "",
                     "work_update_seconds": 5},
        "stratum": {"listen_addr": "127.0.0.1", "listen_port": stratum_port},
        "mining": {"pool_address": PAYOUT_ADDRESS},
        "api": {"listen_port": 0, "miner_listen_port": 0, "lan_view": False},
        "logger": {"log_level_console": 1},
        "orvel": {"pool_host": "", "pooled_mining_only": False},
    }
    return _merge(config, sections)


class LogLine:
    def __init__(self, index, raw):
        self.index = index
        self.raw = raw
        m = LOG_LINE.match(raw)
        self.well_formed = m is not None
        self.time, level, self.target, self.message = m.groups() if m else (None, None, None, raw)
        self.level = level.strip() if level else None

    def __repr__(self):
        return f"LogLine({self.index}, {self.raw!r})"


class GatewayProcess:
    """The gateway binary run with one configuration file in `workdir`;
    standard output and standard error go to workdir/gateway.log."""

    def __init__(self, binary, workdir, config, env=None, config_name="orvel_gateway_config.json", prefix=()):
        self.binary = str(binary)
        # Words in front of the command, e.g. ("ip", "netns", "exec", name):
        # a program that executes the gateway in its own place, so the pid
        # stays the gateway's.
        self.prefix = tuple(prefix)
        self.workdir = workdir
        self.config = config
        self.config_path = workdir / config_name
        self.log_path = workdir / "gateway.log"
        self.env = env
        self.proc = None
        self._log_file = None

    # -- life cycle --------------------------------------------------------

    def start(self):
        self.config_path.write_text(json.dumps(self.config, indent=2))
        env = dict(os.environ)
        env.pop("KOVAN_LOG", None)
        if self.env:
            env.update(self.env)
        self._log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([*self.prefix, self.binary, "--config", str(self.config_path)], cwd=self.workdir,
                                     env=env,
                                     stdin=subprocess.DEVNULL, stdout=self._log_file, stderr=subprocess.STDOUT)
        return self

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """Kills the process by its pid (it has no orderly shutdown) and
        reaps it; safe to call twice. Fails the test the first time when
        the output holds a sanitizer report."""
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc is not None:
            self.proc.wait(timeout=10)
        if self._log_file is not None:
            self._log_file.close()
            self._log_file = None
            report = sanitizer_report(self.text())
            if report is not None:
                raise AssertionError(f"the gateway's sanitizer reported (full output in {self.log_path}):\n"
                                     + report)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- the log -----------------------------------------------------------

    def text(self):
        try:
            return self.log_path.read_bytes().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def lines(self):
        """Every complete line written so far, parsed."""
        text = self.text()
        complete = text.split("\n")[:-1]
        return [LogLine(i, raw) for i, raw in enumerate(complete)]

    def find(self, needle, since=0):
        """The first line from index `since` whose message contains `needle`
        (a text) or matches it (a compiled pattern), or None."""
        for line in self.lines()[since:]:
            if _matches(line, needle):
                return line
        return None

    def find_all(self, needle, since=0):
        return [line for line in self.lines()[since:] if _matches(line, needle)]

    def wait_for(self, needle, timeout=DEFAULT_WAIT, since=0):
        """Waits (bounded) for a line as `find` gives it. Fails the test with
        the log's tail when none comes or the process ends first."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.find(needle, since)
            if line is not None:
                return line
            if not self.running():
                raise AssertionError(f"the gateway ended ({self.proc.returncode}) before logging {needle!r}:\n"
                                     + self.tail())
            if time.monotonic() >= deadline:
                raise AssertionError(f"no log line {needle!r} within {timeout} s:\n" + self.tail())
            time.sleep(0.05)

    def tail(self, n=40):
        return "\n".join(self.text().split("\n")[-n:])

    def wait_listening(self, timeout=DEFAULT_WAIT):
        """Waits for the Stratum listener's line, without connecting (a probe
        would use up a client id, which the ground share depends on)."""
        return self.wait_for("Stratum V1 Server Init complete: listening on", timeout)


def _matches(line, needle):
    if isinstance(needle, str):
        return needle in line.message
    return needle.search(line.message) is not None

"""The command line and the entry, run against the built binary: help and
version, command-line errors, the release fetch of a build without a key,
configuration errors, --check-config, and the first log lines of a real
start."""
import json
import os
import re
import select
import subprocess
import time

import pytest

USAGE = "Usage: kovan-gateway [OPTIONS]"
MAINNET = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"


def valid_config(**sections):
    """A non-pooled configuration that binds nothing beyond loopback."""
    cfg = {
        "bitcoind": {"rpcurl": "http://127.0.0.1:9/", "rpcuser": "u", "rpcpassword": "s3cret-pw"},
        "stratum": {"listen_addr": "127.0.0.1", "listen_port": 0},
        "mining": {"pool_address": MAINNET},
        "api": {"listen_port": 0, "miner_listen_addr": "127.0.0.1", "miner_listen_port": 0, "lan_view": False},
        "orvel": {"pool_host": "", "pooled_mining_only": False},
    }
    for name, keys in sections.items():
        cfg.setdefault(name, {}).update(keys)
    return json.dumps(cfg)


def write(tmp_path, text, name="orvel_gateway_config.json"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path


def test_help_and_version(run_gateway):
    for args in (["--help"], ["-h"]):
        r = run_gateway(*args)
        assert r.returncode == 0
        assert r.stderr == ""
        assert r.stdout.startswith("ORVEL Gateway for the Bitcoin Knots BLAKE2b hardfork\n")
        assert USAGE in r.stdout
        assert "--min-serial <MIN_SERIAL>" in r.stdout
    for args in (["--version"], ["-V"]):
        r = run_gateway(*args)
        assert r.returncode == 0
        assert re.fullmatch(r"kovan-gateway 0\.1\.29 \([0-9a-f]{12}\)\n", r.stdout), r.stdout


@pytest.mark.parametrize("args", [
    ["my.json"],
    ["--min-serial", "-5"],
    ["--min-serial", "abc"],
    ["--bogus"],
    ["-c", "a.json", "-c", "b.json"],
])
def test_command_line_errors_exit_2(run_gateway, args):
    r = run_gateway(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith("error: ")
    assert USAGE in r.stderr


def test_fetch_update_runs_before_any_configuration(run_gateway, tmp_path):
    # The default build has no release-signing key: it refuses at once,
    # without reading the configuration or reaching the network.
    broken = write(tmp_path, "{not json", "broken.json")
    r = run_gateway("--fetch-update", "linux", "--check-config", "--config", str(broken), "--min-serial", "7")
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout == '{"ok":false,"error":"this build has no release-signing key; update by hand"}\n'
    r = run_gateway("--fetch-update", "macos")
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout == '{"ok":false,"error":"platform must be linux or windows"}\n'


def test_missing_file_names_the_path_as_typed(run_gateway, tmp_path):
    r = run_gateway()
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == ("Error reading config file orvel_gateway_config.json: No such file or directory. "
                        "Check --help\n")
    r = run_gateway("-c", "./sub/../nope.json")
    assert r.stderr.startswith("Error reading config file ./sub/../nope.json: No such file or directory")
    r = run_gateway("-c", str(tmp_path))
    assert r.returncode == 1
    assert r.stderr == f"Error reading config file {tmp_path}: Is a directory. Check --help\n"


def test_path_that_is_not_a_regular_file_is_refused_at_once(run_gateway, tmp_path):
    # A FIFO with no writer would block a plain open for ever; a device
    # would be read as if it were the file.
    fifo = tmp_path / "config.fifo"
    os.mkfifo(fifo)
    for path, kind in ((str(fifo), "a FIFO"), ("/dev/null", "a character device")):
        r = run_gateway("--check-config", "-c", path, timeout=10)
        assert r.returncode == 1
        assert r.stderr == f"Error reading config file {path}: it is {kind}, not a regular file. Check --help\n"


@pytest.mark.parametrize("content,message", [
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b"\xef\xbb\xbf{}", "expected value at line 1 column 1 (the file begins with a UTF-8 byte-order mark; "
                         "save it without one)"),
    (b'{"bitcoind":null}', "invalid type: null, expected struct Bitcoind at line 1 column 16"),
    (b'{"bitcoind":{"rpcurl":"a","rpcurl":"b"}}', "duplicate field `rpcurl` at line 1 column 34"),
    (b'{"stratum":{"listen_port":70000}}', "invalid value: integer `70000`, expected u16 at line 1 column 31"),
    (b'{"mining":{"pool_address":"\xff"}}', "invalid unicode code point at line 1 column 29"),
    (b"{} x", "trailing characters at line 1 column 4"),
    (b'{"bitcoind":{"rpcpassword":271828}}',
     "invalid type: integer `***`, expected a string at line 1 column 33"),
    (b'{"x":' + b"[" * 500000, "EOF while parsing a list at line 1 column 500005"),
    (b"{}", "Required configuration option (bitcoind.rpcurl) not found"),
], ids=["empty", "bom", "null-section", "repeated-key", "u16-range", "invalid-utf8", "trailing", "secret",
        "deep-nesting", "no-rpcurl"])
def test_bad_configuration_exits_1_with_one_message(run_gateway, tmp_path, content, message):
    write(tmp_path, content)
    for args in ([], ["--check-config"]):
        r = run_gateway(*args)
        assert r.returncode == 1
        assert r.stdout == ""
        assert r.stderr == f"Error reading config file: {message}\n"
        assert "271828" not in r.stderr


def test_huge_file_is_refused(run_gateway, tmp_path):
    path = tmp_path / "orvel_gateway_config.json"
    with open(path, "wb") as f:
        f.write(b"{" + b" " * (17 << 20) + b"}")
    r = run_gateway("--check-config")
    assert r.returncode == 1
    assert r.stderr.startswith("Error reading config file orvel_gateway_config.json: the file is larger than")


def test_check_config(run_gateway, tmp_path):
    write(tmp_path, valid_config())
    r = run_gateway("--check-config")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Configuration valid\n", "")
    # Warnings only: still valid, and nothing else is shown.
    write(tmp_path, valid_config(stratum={"trust_proxy": 3, "vardiff_min": 20000}))
    r = run_gateway("--check-config")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Configuration valid\n", "")
    write(tmp_path, valid_config(stratum={"share_stale_seconds": 10}))
    r = run_gateway("--check-config")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == "Error reading config file: stratum.share_stale_seconds must be 60..150\n"


def test_log_file_that_cannot_be_opened(run_gateway, tmp_path):
    write(tmp_path, valid_config(logger={"log_to_file": True, "log_file": str(tmp_path / "no" / "g.log")}))
    r = run_gateway()
    assert r.returncode == 1
    assert r.stderr == f"cannot open log file {tmp_path / 'no' / 'g.log'}: No such file or directory\n"


def read_lines(proc, count, timeout):
    """Reads up to `count` lines from the process's stdout within `timeout`."""
    deadline = time.monotonic() + timeout
    buf = b""
    fd = proc.stdout.fileno()
    while buf.count(b"\n") < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        buf += chunk
    return buf.decode(errors="replace").splitlines()[:count]


def test_start_line_then_held_messages(gateway, tmp_path):
    write(tmp_path, valid_config(stratum={"trust_proxy": 3, "vardiff_min": 20000},
                                 api={"allow_insecure_auth": True, "miner_listen_port": 0,
                                      "miner_listen_addr": "127.0.0.1"}))
    env = dict(os.environ)
    env["KOVAN_LOG"] = "verbose"
    proc = subprocess.Popen([gateway], cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        lines = read_lines(proc, 5, timeout=10)
    finally:
        proc.kill()
        proc.wait(timeout=10)
        proc.stdout.close()
        proc.stderr.close()
    prefix = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} "
    assert len(lines) == 5, lines
    assert re.fullmatch(prefix + r"INFO  \[kovan_gateway\] kovan-gateway 0\.1\.29 \([0-9a-f]{12}\) starting",
                        lines[0]), lines[0]
    # The logger's own held warning first, then the configuration's in
    # check order.
    assert re.fullmatch(prefix + r'WARN  \[kovan_gateway\] KOVAN_LOG="verbose" is not a level name '
                        r"\(off, error, warn, info, debug, trace\); ignored", lines[1]), lines[1]
    assert lines[2].endswith("WARN  [kovan_gateway] stratum.vardiff_min 20000 is not a power of two; using 16384")
    assert "WARN  [kovan_gateway] stratum.trust_proxy is set" in lines[3]
    assert lines[4].endswith(
        "WARN  [kovan_gateway] api.allow_insecure_auth has no effect: the API uses HTTP Basic authentication")
    assert not any("s3cret-pw" in line for line in lines)


@pytest.mark.parametrize("bitcoind,shown", [
    ({"rpcurl": "ftp://alice:s3cret-pw@127.0.0.1:8332/"}, "bitcoind.rpcurl: cannot parse RPC url ftp://***@127.0.0.1:8332/"),
    ({"rpcuser": "", "rpcpassword": "", "rpccookiefile": "no-such.cookie"},
     "bitcoind.rpcurl: rpc io: No such file or directory (os error 2)"),
], ids=["bad-url", "missing-cookie"])
def test_node_client_start_up_failure_exits_1(run_gateway, tmp_path, bitcoind, shown):
    write(tmp_path, valid_config(bitcoind=bitcoind))
    r = run_gateway()
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    assert len(lines) >= 2 and lines[0].endswith(" starting"), r.stdout
    assert lines[-1].endswith("ERROR [kovan_gateway] " + shown), r.stdout
    assert "s3cret-pw" not in r.stdout + r.stderr


def run_for_a_while(gateway, tmp_path, done, timeout=10):
    """Runs the gateway (its node is unreachable) until `done()` holds or
    `timeout` passes, then stops it; returns (stdout, stderr), which it
    writes to stdout.txt and stderr.txt meanwhile."""
    out_path, err_path = tmp_path / "stdout.txt", tmp_path / "stderr.txt"
    env = dict(os.environ)
    env.pop("KOVAN_LOG", None)
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen([gateway], cwd=tmp_path, env=env, stdout=out, stderr=err)
        try:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline and not done():
                time.sleep(0.05)
        finally:
            proc.kill()
            proc.wait(timeout=10)
    return out_path.read_text(), err_path.read_text()


# The configured levels: 0 trace, 1 debug, 2 info, 3 warn, 4 and 5 error, 6
# and above off. Each sink filters on its own. Per sink: the levels that must
# appear and those that must not.
@pytest.mark.parametrize("logger,console_stream,console_levels,file_levels", [
    ({"log_level_console": 4, "log_to_file": True, "log_level_file": 1}, "stdout", ({"ERROR"}, {"INFO", "DEBUG"}),
     ({"ERROR", "INFO", "DEBUG"}, set())),
    ({"log_level_console": 2, "log_to_stderr": True}, "stderr", ({"ERROR", "INFO"}, {"DEBUG"}), None),
    ({"log_level_console": 6, "log_to_file": True, "log_level_file": 2}, None, None, ({"ERROR", "INFO"}, {"DEBUG"})),
    ({"log_to_console": False, "log_to_file": False}, None, None, None),
], ids=["console-errors-file-debug", "stderr", "console-off-by-level", "both-off"])
def test_logger_sinks_and_levels(gateway, tmp_path, logger, console_stream, console_levels, file_levels):
    log_file = tmp_path / "gateway.log"
    logger = dict(logger, log_file=str(log_file))
    write(tmp_path, valid_config(logger=logger))
    # An unreachable node: the start line (info), a failed template fetch
    # (error) at once and a failed best-hash poll (debug) every second.
    out_path, err_path = tmp_path / "stdout.txt", tmp_path / "stderr.txt"
    watched = {"stdout": out_path, "stderr": err_path}.get(console_stream, log_file)

    def done():
        text = watched.read_text() if watched.exists() else ""
        return "Could not fetch new template from" in text and (
            "DEBUG" not in (file_levels or ((), ()))[0] or "getbestblockhash failed" in text)

    out, err = run_for_a_while(gateway, tmp_path, done, timeout=10 if console_stream or file_levels else 3)

    def check(text, expected):
        seen = {line.split()[2] for line in text.splitlines() if len(line.split()) > 2}
        required, forbidden = expected
        assert required <= seen and not (forbidden & seen), (expected, text)

    for name, text in (("stdout", out), ("stderr", err)):
        if name == console_stream:
            check(text, console_levels)
        else:
            assert text == "", (name, text)
    if file_levels is None:
        assert not log_file.exists()
    else:
        check(log_file.read_text(), file_levels)

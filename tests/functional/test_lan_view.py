"""The network view, the quick switches and the miner lookup API against the
built gateway: the view from loopback and its refusals, the view-only page
in headless Chromium, the firewall step through a recording netsh on PATH
(and without one), the network-view switch off and on, the pool-mode switch
seen by fake pools standing in for the built-in pool, the miner commands,
the miner lookup by address, and a public-range peer refused from inside a
network namespace.

Every request goes to loopback, except in the namespace test, whose test
address (198.51.100.0/24) exists only inside the namespace."""
import base64
import contextlib
import json
import os
import pathlib
import shutil
import subprocess
import time
import uuid

import pytest

import gateway_harness as gh
import qen_templates as qt
from dashboard_client import Dashboard, RawConnection, request_text
from fake_node import FakeNode
from fake_pool import FakePool
from stratum_miner import StratumMiner

USER = "gw"
PASSWORD = "node-secret"
ADMIN = "lan-admin"
OTHER_ADDRESS = "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa"
RULE = '"Tovik-QEN-LAN-View"'
DELETE_TEXT = f"advfirewall firewall delete rule name={RULE}"
VIEW_HEADERS = [("X-Frame-Options", "DENY"), ("Referrer-Policy", "no-referrer")]
NO_NETSH_TEXT = "failed: could not run netsh: No such file or directory"
WAIT = 10.0

# A netsh that records its arguments (one JSON list per call) beside itself,
# and fails with the text of "netsh-answer" when that file exists.
FAKE_NETSH = """#!/usr/bin/python3
import json, pathlib, sys
here = pathlib.Path(__file__).resolve().parent
with open(here / "netsh-calls.jsonl", "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
answer = here / "netsh-answer"
if answer.exists():
    sys.stdout.write(answer.read_text())
    sys.exit(1)
"""


def add_text(port, program):
    return (f"advfirewall firewall add rule name={RULE} dir=in action=allow protocol=TCP localport={port} "
            f'program="{program}" profile=private remoteip=localsubnet enable=yes')


def basic(password):
    return "Basic " + base64.b64encode(f"admin:{password}".encode()).decode()


def path_without_netsh():
    dirs = [d for d in ("/usr/local/bin", "/usr/bin", "/bin") if os.path.isdir(d)]
    assert not any(os.path.exists(os.path.join(d, "netsh")) for d in dirs)
    return ":".join(dirs)


class Lan:
    """The gateway with its dashboard, its network view and its miner lookup
    API on free loopback-reachable ports."""

    def __init__(self, gw, node, dash_port, lan_port, miner_port, stratum_port, bin_dir):
        self.gw, self.node = gw, node
        self.dash = Dashboard(gw, node, dash_port)
        self.lan_port, self.miner_port, self.stratum_port = lan_port, miner_port, stratum_port
        self.bin_dir = bin_dir
        self._token = None

    def netsh_calls(self):
        path = self.bin_dir / "netsh-calls.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]

    def lan(self, method, target, headers=(), host="127.0.0.1", body=b""):
        with RawConnection(self.lan_port) as c:
            c.send(request_text(method, target, list(headers), body, host=host))
            return c.reply(head_request=method == "HEAD")

    def lookup(self, target, method="GET"):
        with RawConnection(self.miner_port) as c:
            c.send(request_text(method, target))
            return c.reply()

    def token(self):
        if self._token is None:
            reply = self.dash.call("GET", "/stats.json")
            assert reply.status == 200, reply
            self._token = json.loads(reply.body)["csrf"]
        return self._token

    def dashboard_post(self, target, payload):
        host = f"127.0.0.1:{self.dash.port}"
        headers = [("Host", host), ("Origin", f"http://{host}"), ("X-Tovik-Csrf", self.token()),
                   ("Content-Type", "application/json")]
        return self.dash.call("POST", target, headers=headers, body=json.dumps(payload))

    def miner(self, username):
        m = StratumMiner(port=self.stratum_port, timeout=WAIT)
        assert m.subscribe()["error"] is None
        assert m.authorize(username)["result"] is True
        return m


@contextlib.contextmanager
def lan_gateway(binary, workdir, netsh=True, api=None, env=None, **sections):
    node = FakeNode(user=USER, password=PASSWORD).start()
    bin_dir = workdir / "bin"
    bin_dir.mkdir(parents=True)
    if netsh:
        (bin_dir / "netsh").write_text(FAKE_NETSH)
        (bin_dir / "netsh").chmod(0o755)
    dash_port, lan_port, miner_port, stratum_port = (gh.free_port() for _ in range(4))
    api_section = {"listen_port": dash_port, "lan_view": True, "lan_view_port": lan_port,
                   "miner_listen_addr": "127.0.0.1", "miner_listen_port": miner_port, **(api or {})}
    config = gh.nonpooled_config(node, stratum_port, api=api_section, **sections)
    full_env = {"PATH": f"{bin_dir}:{path_without_netsh()}", **(env or {})}
    gw = gh.GatewayProcess(binary, workdir, config, env=full_env)
    try:
        gw.start()
        gw.wait_for("API listening on port")
        assert gh.wait_until(lambda: gh.can_connect(dash_port), timeout=WAIT)
        yield Lan(gw, node, dash_port, lan_port, miner_port, stratum_port, bin_dir)
    finally:
        gw.stop()
        node.stop()


@pytest.fixture
def lan(gateway, tmp_path):
    with lan_gateway(gateway, tmp_path, api={"admin_password": ADMIN}) as g:
        g.gw.wait_for("LAN view (view-only, private addresses only) listening on port")
        yield g


def test_start_line_firewall_calls_and_the_view_from_loopback(lan, gateway):
    line = lan.gw.find("LAN view (view-only")
    assert line.level == "INFO" and line.target == "kovan_gateway::api"
    assert line.message == (f"LAN view (view-only, private addresses only) listening on port {lan.lan_port} "
                            "(firewall: ok)")
    # The delete comes first, each text as one argument, unchanged.
    assert lan.netsh_calls() == [[DELETE_TEXT], [add_text(lan.lan_port, os.path.realpath(gateway))]]

    reply = lan.lan("GET", "/stats.json", host=f"127.0.0.1:{lan.lan_port}")
    assert reply.status == 200, reply
    assert reply.header("Content-Type") == "application/json"
    assert [h for h in reply.headers if h[0] in dict(VIEW_HEADERS)] == VIEW_HEADERS
    doc = json.loads(reply.body)
    keys = list(doc)
    assert doc["view_only"] is True and keys[-1] == "view_only"
    assert doc["csrf"] is None and "payout_change" not in doc
    assert keys[keys.index("csrf") - 1] == "coinbaser" and keys[keys.index("csrf") + 1] == "sia4"
    assert lan.token() not in reply.body

    assert json.loads(lan.lan("GET", "/?format=json").body)["view_only"] is True
    page = lan.lan("GET", "/", host="gateway.local")
    assert page.status == 200 and page.header("Content-Type") == "text/html; charset=utf-8"
    assert "<html" in page.body and lan.token() not in page.body
    assert lan.dash.call("GET", "/").body == page.body  # the dashboard's own page


def test_refusals_of_the_view(lan):
    host = f"127.0.0.1:{lan.lan_port}"
    cases = [
        # (method, target, headers, Host, status, body, view headers)
        *[("GET", "/", [(name, value)], host, 403, "the LAN view is not served through a proxy", False)
          for name, value in [("Forwarded", "for=203.0.113.9"), ("X-Forwarded-For", "203.0.113.9"),
                              ("x-real-ip", ""), ("X-Forwarded-Host", "gw.example")]],
        ("POST", "/", [("X-Forwarded-For", "1.2.3.4")], "evil.example", 403,
         "the LAN view is not served through a proxy", False),
        *[("GET", "/", [], h, 421, "use the gateway's IP address, not a hostname", False)
          for h in ["gateway.lan", ".local", "a_b.local", "[::1]x", "host:abc", "evil.example:80",
                    "localhost.evil.example", "[::1", ""]],
        ("POST", "/", [], "evil.example", 421, "use the gateway's IP address, not a hostname", False),
        *[(m, "/", [], host, 405, "method not allowed", True) for m in ["POST", "PUT", "DELETE", "BREW"]],
        ("HEAD", "/", [], host, 405, "", True),
        ("GET", "/config", [], host, 404, "not found", True),
        ("GET", "/api/wallet/status", [], host, 404, "not found", True),
        ("GET", "/stats.json/", [], host, 404, "not found", True),
        # Accepted forms of the Host.
        *[("GET", "/stats.json", [], h, 200, None, True)
          for h in [host, "GATEWAY.LOCAL", f"gateway.local:{lan.lan_port}", "[::1]", "::1",
                    f"[fe80::1]:{lan.lan_port}", "192.168.1.5", "localhost"]],
    ]
    for method, target, headers, host_value, status, body, view_headers in cases:
        reply = lan.lan(method, target, headers, host=host_value if host_value != "" else None,
                        body=b"x" if method == "POST" else b"")
        what = f"{method} {target} {headers} Host={host_value!r}"
        assert reply.status == status, (what, reply)
        if body is not None:
            assert reply.body == body, what
        names = [n for n, _ in reply.headers]
        if view_headers:
            assert [h for h in reply.headers if h[0] in dict(VIEW_HEADERS)] == VIEW_HEADERS, what
        else:
            assert "X-Frame-Options" not in names and "Referrer-Policy" not in names, what
            assert reply.header("Content-Type") == "text/plain; charset=UTF-8", what


def test_view_only_page_in_chromium(lan, browser):
    lan.miner(gh.PAYOUT_ADDRESS + ".rig1").close()
    browser.open(f"http://127.0.0.1:{lan.lan_port}/")
    browser.wait_text("#updated", lambda t: t.startswith("updated "))
    assert browser.js("return byId('modeButtons').hidden") is True
    assert browser.js("return byId('controls').hidden") is True
    assert browser.text("#phoneHelp") == "You are watching this page from your home network; it is read-only here."
    assert browser.js("return dash.viewOnly") is True
    assert browser.js("return dash.csrf || null") is None
    # The JSON the page reads carries no token, and neither does the page.
    token = lan.token()
    fetched = browser.js("return fetch('stats.json').then(r => r.text())")
    assert json.loads(fetched)["view_only"] is True and token not in fetched
    assert token not in browser.js("return document.documentElement.outerHTML")
    # The view serves the page and its status only: the update status the
    # page asks for at load is not found there, which the page expects.
    browser.assert_clean(tolerated=[f"127.0.0.1:{lan.lan_port}/api/update"])


def test_switch_off_and_on_twice(lan, gateway):
    assert gh.can_connect(lan.lan_port)
    calls_before = len(lan.netsh_calls())
    for enabled in (False, True, False, True):
        since = len(lan.gw.lines())
        reply = lan.dashboard_post("/api/lan-view", {"enabled": enabled})
        assert reply.status == 200, reply
        doc = json.loads(reply.body)
        assert list(doc) == ["ok", "enabled", "firewall", "saved", "save_error", "url"]
        assert (doc["ok"], doc["enabled"], doc["firewall"], doc["saved"], doc["save_error"]) == (
            True, enabled, "ok", True, None)
        assert doc["url"] is None or doc["url"].endswith(f":{lan.lan_port}")
        # The port is free again (or bound again) at once.
        assert gh.can_connect(lan.lan_port) is enabled
        if enabled:
            assert lan.lan("GET", "/stats.json").status == 200
        state = "ON" if enabled else "OFF"
        lan.gw.wait_for(f"Phone view switched {state} (firewall: ok)", since=since)
        on_disk = json.loads(lan.gw.config_path.read_text())
        assert on_disk["api"]["lan_view"] is enabled
    program = os.path.realpath(gateway)
    add = [add_text(lan.lan_port, program)]
    assert lan.netsh_calls()[calls_before:] == [[DELETE_TEXT], [DELETE_TEXT], add, [DELETE_TEXT], [DELETE_TEXT], add]

    # A failing netsh is reported and the view starts all the same.
    (lan.bin_dir / "netsh-answer").write_text("\r\nThe requested operation requires elevation.\r\n")
    lan.dashboard_post("/api/lan-view", {"enabled": False})
    doc = json.loads(lan.dashboard_post("/api/lan-view", {"enabled": True}).body)
    assert doc["firewall"] == "failed: The requested operation requires elevation." and doc["enabled"] is True
    assert lan.lan("GET", "/stats.json").status == 200

    # Refusals of the switch itself.
    assert lan.dashboard_post("/api/lan-view", {"enabled": "true"}).status == 400
    foreign = lan.dash.call("POST", "/api/lan-view", headers=[("Content-Type", "application/json")],
                            body='{"enabled": false}')
    assert foreign.status == 403
    assert json.loads(foreign.body)["error"] == "The phone view can only be switched from this PC's own dashboard."
    assert gh.can_connect(lan.lan_port)


def test_without_netsh_the_start_line_says_so_and_the_view_runs(gateway, tmp_path):
    with lan_gateway(gateway, tmp_path, netsh=False) as g:
        line = g.gw.wait_for("LAN view (view-only")
        assert line.message.endswith(f"listening on port {g.lan_port} (firewall: {NO_NETSH_TEXT})")
        assert g.lan("GET", "/stats.json").status == 200


def test_no_view_in_a_container_or_on_the_dashboard_port(gateway, tmp_path):
    with lan_gateway(gateway, tmp_path / "a", env={"TOVIK_ADVERTISE_HOST": " umbrel.local "}) as g:
        g.gw.wait_for("LAN view is not started inside a container: use the platform's own app link instead")
        g.gw.wait_for("Miner lookup API listening on port")
        assert g.netsh_calls() == [] and not gh.can_connect(g.lan_port)
        reply = g.dashboard_post("/api/lan-view", {"enabled": True})
        assert (reply.status, json.loads(reply.body)["error"]) == (
            400, "Not available here: use your platform's own app link instead.")
    (tmp_path / "b").mkdir()
    with lan_gateway(gateway, tmp_path / "b", api={"lan_view_port": 0}) as g:
        g.gw.wait_for("Miner lookup API listening on port")
        assert g.gw.find("LAN view") is None and g.netsh_calls() == []
        reply = g.dashboard_post("/api/lan-view", {"enabled": True})
        assert (reply.status, json.loads(reply.body)["error"]) == (
            400, "api.lan_view_port is not usable; pick another port in the configuration.")
        assert g.netsh_calls() == []


def test_disconnect_one_and_all(lan):
    lan.gw.wait_listening()
    miners = [lan.miner(f"{gh.PAYOUT_ADDRESS}.rig{i}") for i in range(1, 4)]  # client ids 1, 2, 3
    try:
        form = {"Authorization": basic(ADMIN), "Content-Type": "application/x-www-form-urlencoded"}

        def command(body, headers=form):
            return lan.dash.call("POST", "/cmd", headers=list(headers.items()), body=body)

        # Without the form token, or with a wrong password, nothing happens.
        assert (command("kill_client=2").status, command("kill_client=2").body) == (403, "Missing or stale form token.")
        assert command(f"csrf={lan.token()}&kill_client=2", {**form, "Authorization": basic("nope")}).status == 401

        reply = command(f"csrf={lan.token()}&kill_client=2&empty_thread=1")
        assert (reply.status, reply.body, reply.header("Location")) == (302, "", "/")
        assert miners[1].wait_closed(timeout=WAIT)
        lan.gw.wait_for("API kill request for client 2")
        time.sleep(0.3)
        assert not miners[0].closed and not miners[2].closed

        assert command(f"csrf={lan.token()}&kill_client=abc&empty_thread=1").status == 302
        assert miners[0].wait_closed(timeout=WAIT) and miners[2].wait_closed(timeout=WAIT)
        lan.gw.wait_for("Disconnecting all stratum clients")
    finally:
        for m in miners:
            m.close()


def test_miner_lookup_by_address(lan):
    lan.gw.wait_listening()
    lan.gw.wait_for("Miner lookup API listening on port")
    miners = [lan.miner(gh.PAYOUT_ADDRESS + ".rig1"), lan.miner(gh.PAYOUT_ADDRESS + "~d=2048"),
              lan.miner(OTHER_ADDRESS + ".shed")]
    try:
        mine = lan.lookup(f"/?addr={gh.PAYOUT_ADDRESS}")
        assert mine.status == 200 and mine.header("Content-Type") == "application/json"
        assert mine.header("X-Frame-Options") is None
        doc = json.loads(mine.body)
        assert doc["address"] == gh.PAYOUT_ADDRESS
        assert doc["connection_count"] == 2 and len(doc["connections"]) == 2
        assert list(doc["connections"][0])[-1] == "connected_seconds"
        assert doc["stratum_port"] == lan.stratum_port
        assert (doc["fee_bps"], doc["fee_address"], doc["pool_host"], doc["pool_url"]) == (0, "", None, None)

        other = json.loads(lan.lookup(f"/?addr={OTHER_ADDRESS}").body)
        assert (other["address"], other["connection_count"]) == (OTHER_ADDRESS, 1)

        for target in ["/", "/?addr=", "/?addr=not-an-address", f"/?addr={gh.PAYOUT_ADDRESS}.rig1",
                       f"/?addr={gh.PAYOUT_ADDRESS.upper()}x"]:
            doc = json.loads(lan.lookup(target).body)
            assert (doc["address"], doc["connection_count"], doc["connections"]) == (None, 0, []), target
        assert (lan.lookup("/", method="POST").status, lan.lookup("/x").status) == (405, 404)
    finally:
        for m in miners:
            m.close()


# ---- The pool-mode switch --------------------------------------------------

def pool_test_binary(gateway):
    path = os.environ.get("KOVAN_POOL_TEST_BIN") or str(pathlib.Path(gateway).with_name("kovan-gateway-pool-test"))
    assert os.access(path, os.X_OK), f"the pool-test build is missing: {path} (build the default targets)"
    return path


def established(pool, index=0, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready = [c for c in pool.connections if c.hello is not None]
        if len(ready) > index:
            return ready[index]
        time.sleep(0.02)
    raise AssertionError(f"no pool connection {index}")


def test_pool_mode_switch_restarts_only_the_pool_session(gateway, tmp_path):
    binary = pool_test_binary(gateway)
    prev = "00000000000000000002a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6"
    node = FakeNode(user=USER, password=PASSWORD, height=200)
    template = qt.make_template(prev, 201, tx_count=2, seed=7)
    node.best_hash = template["previousblockhash"]
    node.headers = {node.best_hash: 200}
    node.set_template(template)
    node.start()
    # The two fake pools stand in for the built-in pool's two modes.
    pplns = FakePool(v3=False, tag=b"Fake Pool").start()
    solo = FakePool(v3=False, tag=b"Tovik Pool SOLO").start()
    miners = []
    gw = None
    try:
        dash_port, stratum_port = gh.free_port(), gh.free_port()
        config = gh.nonpooled_config(
            node, stratum_port, api={"listen_port": dash_port}, stratum={"vardiff_min": 1},
            orvel={"pool_host": "127.0.0.1", "tovik_mode": "pplns", "protocol_v3": False,
                   "pooled_mining_only": False})
        env = {"KOVAN_TEST_BUILTIN_POOL": f"127.0.0.1;{pplns.port};{pplns.pubkey_text};{solo.port};{solo.pubkey_text}"}
        gw = gh.GatewayProcess(binary, tmp_path, config, env=env).start()
        first = established(pplns)
        assert b" tovik-mode=pplns" in first.hello.agent, first.hello.agent
        gw.wait_listening()
        lan = Lan(gw, node, dash_port, 0, 0, stratum_port, tmp_path)
        miners = [lan.miner(gh.PAYOUT_ADDRESS + ".a"), lan.miner(gh.PAYOUT_ADDRESS + ".b")]
        for m in miners:
            assert m.wait_jobs(1, timeout=15), gw.tail()
        jobs_before = [len(m.jobs) for m in miners]

        reply = lan.dashboard_post("/api/tovik/mode", {"mode": "solo"})
        assert (reply.status, reply.body) == (200, '{"ok":true,"mode":"solo"}')
        gw.wait_for("Tovik ORVEL mode changed to solo; restarting ORVEL session only")

        # A new session, at the solo pool, with the new mode in its agent.
        second = established(solo)
        assert f" tovik-mode=solo tovik-payee={gh.PAYOUT_ADDRESS}".encode() in second.hello.agent, second.hello.agent
        assert first.closed.wait(WAIT), "the pplns session did not end"
        assert json.loads(gw.config_path.read_text())["orvel"]["tovik_mode"] == "solo"

        # The miners kept their connections and get work from the new session.
        for m, before in zip(miners, jobs_before):
            assert m.wait_jobs(before + 1, timeout=15), gw.tail()
            assert not m.closed

        # The switch refuses anything but exactly one mode member.
        for body in ({"mode": "SOLO"}, {"mode": "solo", "x": 1}, {}):
            refused = lan.dashboard_post("/api/tovik/mode", body)
            assert refused.status == 400
            assert json.loads(refused.body)["error"] == "body must contain only mode: pplns or solo"
        foreign = lan.dash.call("POST", "/api/tovik/mode", body='{"mode": "pplns"}',
                                headers=[("Content-Type", "application/json")])
        assert foreign.status == 403
        assert json.loads(foreign.body)["error"].startswith("To change mode, use the Switch Tovik Mode shortcut")
        assert len([c for c in pplns.connections if c.hello is not None]) == 1
    finally:
        for m in miners:
            m.close()
        if gw is not None:
            gw.stop()
        solo.close()
        pplns.close()
        node.stop()


# ---- A public-range peer, from inside a network namespace -------------------

def can_make_namespaces():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return False
    name = f"kovan-probe-{uuid.uuid4().hex[:8]}"
    try:
        ok = subprocess.run(["ip", "netns", "add", name], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False
    subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)
    return ok


# A client run inside the namespace: one request from a chosen source
# address; prints the status code and the body.
NS_CLIENT = """
import socket, sys
src, dst, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.create_connection((dst, port), timeout=5, source_address=(src, 0))
s.sendall(f"GET /stats.json HTTP/1.1\\r\\nHost: {dst}:{port}\\r\\nConnection: close\\r\\n\\r\\n".encode())
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
head, _, body = data.partition(b"\\r\\n\\r\\n")
print(head.split(b" ")[1].decode())
print(body[:200].decode("utf-8", "replace"))
"""


@pytest.mark.skipif(not can_make_namespaces(), reason="network namespaces cannot be made here (needs root)")
def test_a_public_range_peer_gets_403_in_a_namespace(gateway, tmp_path):
    name = f"kovan-lan-{uuid.uuid4().hex[:8]}"
    def run(*args):
        return subprocess.run(["ip", "netns", "exec", name, *args], capture_output=True, text=True, timeout=15)

    subprocess.run(["ip", "netns", "add", name], check=True, capture_output=True, timeout=10)
    gw = None
    try:
        assert run("ip", "link", "set", "lo", "up").returncode == 0
        assert run("ip", "addr", "add", "198.51.100.2/24", "dev", "lo").returncode == 0
        lan_port = 7153
        # No node inside the namespace: the view starts before the template
        # loop and answers without one.
        config = {
            "bitcoind": {"rpcurl": "http://127.0.0.1:9", "rpcuser": "u", "rpcpassword": "p",
                         "notify_fallback": False},
            "stratum": {"listen_addr": "127.0.0.1", "listen_port": 23334},
            "mining": {"pool_address": gh.PAYOUT_ADDRESS},
            "api": {"listen_port": 0, "miner_listen_port": 0, "lan_view": True, "lan_view_port": lan_port},
            "orvel": {"pool_host": "", "pooled_mining_only": False},
        }
        gw = gh.GatewayProcess(gateway, tmp_path, config, env={"PATH": path_without_netsh()},
                               prefix=(shutil.which("ip"), "netns", "exec", name)).start()
        gw.wait_for(f"LAN view (view-only, private addresses only) listening on port {lan_port}")

        public = run("/usr/bin/python3", "-c", NS_CLIENT, "198.51.100.2", "198.51.100.2", str(lan_port))
        assert public.returncode == 0, public.stderr
        status, body = public.stdout.split("\n", 1)
        assert (status, body.strip()) == ("403", "the LAN view only answers devices on your home network")

        local = run("/usr/bin/python3", "-c", NS_CLIENT, "127.0.0.1", "127.0.0.1", str(lan_port))
        assert local.returncode == 0, local.stderr
        assert local.stdout.split("\n", 1)[0] == "200"
    finally:
        if gw is not None:
            gw.stop()
        subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)

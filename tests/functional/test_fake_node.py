"""Self-tests of the fake node that the gateway's functional tests run
against: its defaults match what the gateway needs of a node, and its
authorization and faults behave like the real thing."""
import base64
import http.client
import json
import pathlib
import select
import subprocess
import sys

import pytest

from fake_node import FakeNode, RpcFault

FAKE_NODE = pathlib.Path(__file__).resolve().parent / "framework" / "fake_node.py"


def post(node_or_port, body, path="/", auth=("u", "p"), timeout=10):
    """One raw POST; returns (status, body bytes)."""
    port = node_or_port if isinstance(node_or_port, int) else node_or_port.port
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Content-Type": "application/json"}
    if auth is not None:
        headers["Authorization"] = "Basic " + base64.b64encode(f"{auth[0]}:{auth[1]}".encode()).decode()
    try:
        conn.request("POST", path, body=body if isinstance(body, bytes) else json.dumps(body), headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def rpc(node, method, params=None, **kw):
    status, body = post(node, {"jsonrpc": "1.0", "id": "t", "method": method, "params": params or []}, **kw)
    return status, (json.loads(body) if body else None)


@pytest.fixture
def node():
    n = FakeNode(user="u", password="p").start()
    yield n
    n.stop()


def test_defaults_serve_a_template_the_gateway_can_parse(node):
    status, reply = rpc(node, "getblocktemplate", [{"rules": ["segwit", "blake2b"]}])
    assert status == 200 and reply["error"] is None
    t = reply["result"]
    assert t["height"] == node.height + 1 and t["previousblockhash"] == node.best_hash
    assert len(t["bits"]) == 8 and "!blake2b" in t["rules"]
    assert 38 <= len(t["default_witness_commitment"]) <= 95
    for key in ("coinbasevalue", "mintime", "sigoplimit", "curtime", "sizelimit", "weightlimit", "version"):
        assert isinstance(t[key], int) and t[key] > 0, key

    # Without the segwit rule the node refuses, as the real one does.
    status, reply = rpc(node, "getblocktemplate", [{}])
    assert status == 500 and reply["error"]["code"] == -8

    info = rpc(node, "getblockchaininfo")[1]["result"]
    assert info["blocks"] == node.height and info["initialblockdownload"] is False
    assert rpc(node, "getbestblockhash")[1]["result"] == node.best_hash
    assert "Satoshi:" in rpc(node, "getnetworkinfo")[1]["result"]["subversion"]

    block = "00" * 80
    status, reply = rpc(node, "submitblock", [block])
    assert (status, reply["result"], reply["error"]) == (200, None, None)
    assert node.submitted_blocks == [block]
    rpc(node, "preciousblock", ["ab" * 32])
    assert node.precious == ["ab" * 32]
    assert [c.method for c in node.calls][-2:] == ["submitblock", "preciousblock"]
    assert node.calls_of("submitblock")[0].headers["content-type"] == "application/json"


def test_template_hooks_and_new_blocks(node):
    old = node.best_hash
    new = node.new_block()
    assert new != old
    t = rpc(node, "getblocktemplate", [{"rules": ["segwit"]}])[1]["result"]
    assert t["previousblockhash"] == new

    node.template_source = lambda n, params: {"height": 7, "seen": params}
    assert rpc(node, "getblocktemplate", [{"rules": ["segwit"]}])[1]["result"] == {
        "height": 7, "seen": [{"rules": ["segwit"]}]}
    node.set_template({"height": 9})
    assert rpc(node, "getblocktemplate", [{"rules": ["segwit"]}])[1]["result"] == {"height": 9}
    node.set_template(None)
    assert rpc(node, "getblocktemplate", [{"rules": ["segwit"]}])[1]["result"]["height"] == 7


def test_authorization_basic_and_cookie(tmp_path):
    cookie = tmp_path / ".cookie"
    with FakeNode(user="u", password="p", cookie_file=str(cookie)) as n:
        assert post(n, {"method": "getblockcount"}, auth=None) == (401, b"")
        assert post(n, {"method": "getblockcount"}, auth=("u", "wrong"))[0] == 401
        assert rpc(n, "getblockcount")[0] == 200
        old_user, old_pass = cookie.read_text().split(":", 1)
        assert rpc(n, "getblockcount", auth=(old_user, old_pass))[0] == 200
        n.rotate_cookie()
        assert rpc(n, "getblockcount", auth=(old_user, old_pass))[0] == 401
        new_user, new_pass = cookie.read_text().split(":", 1)
        assert rpc(n, "getblockcount", auth=(new_user, new_pass))[0] == 200
        assert [c.authorized for c in n.calls_of("getblockcount")] == [False, False, True, True, False, True]


def test_faults_and_errors(node):
    node.add_fault("getblocktemplate", error=(-10, "in initial sync"), times=1)
    status, reply = rpc(node, "getblocktemplate", [{"rules": ["segwit"]}])
    assert status == 500 and reply["error"] == {"code": -10, "message": "in initial sync"}
    assert rpc(node, "getblocktemplate", [{"rules": ["segwit"]}])[0] == 200

    node.add_fault("getbestblockhash", status=500, body="<html>oops</html>", times=1)
    assert post(node, {"method": "getbestblockhash"}) == (500, b"<html>oops</html>")

    node.add_fault("getblockcount", close=True, times=1)
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        post(node, {"method": "getblockcount"})

    node.add_fault("*", delay=0.05, times=1)
    assert rpc(node, "getblockcount")[1]["result"] == node.height

    node.set_initial_download(True)
    status, reply = rpc(node, "getblocktemplate", [{"rules": ["segwit"]}])
    assert reply["error"]["code"] == -10
    node.set_initial_download(False)

    def handler(params, call):
        raise RpcFault(-25, "bad-prevblk")

    node.set_handler("submitblock", handler)
    assert rpc(node, "submitblock", ["00"])[1]["error"] == {"code": -25, "message": "bad-prevblk"}
    node.set_result("submitblock", "duplicate")
    assert rpc(node, "submitblock", ["00"])[1]["result"] == "duplicate"

    status, reply = rpc(node, "nosuchmethod")
    assert status == 404 and reply["error"]["code"] == -32601
    assert post(node, b"{not json")[0] == 500


def test_status_calls_in_sync_while_syncing_failing_and_down(node):
    info = rpc(node, "getblockchaininfo")[1]["result"]
    assert (info["blocks"], info["headers"], info["initialblockdownload"]) == (node.height, node.height, False)
    assert info["verificationprogress"] == 1.0 and info["chain"] == "main" and info["bestblockhash"] == node.best_hash
    for key in ("difficulty", "size_on_disk", "pruned", "warnings"):
        assert key in info
    assert rpc(node, "getnetworkhashps")[1]["result"] == node.network_hashps
    assert rpc(node, "getnetworkinfo")[1]["result"]["subversion"].startswith("/Satoshi:")

    # In its initial sync a real node knows headers beyond its tip.
    node.set_initial_download(True, headers_ahead=250)
    info = rpc(node, "getblockchaininfo")[1]["result"]
    assert info["initialblockdownload"] is True and info["verificationprogress"] < 0.999
    assert info["headers"] == info["blocks"] + 250
    node.set_initial_download(False)
    assert rpc(node, "getblockchaininfo")[1]["result"]["headers"] == node.height

    node.add_fault("getblockchaininfo", error=(-28, "Loading block index..."), times=1)
    status, reply = rpc(node, "getblockchaininfo")
    assert status == 500 and reply["error"] == {"code": -28, "message": "Loading block index..."}

    port = node.port
    node.go_down()
    assert not node.up
    with pytest.raises(ConnectionRefusedError):
        post(port, {"method": "getblockchaininfo"}, timeout=2)
    node.come_up()
    assert node.port == port and rpc(node, "getblockcount")[1]["result"] == node.height


def test_a_node_that_goes_down_closes_the_connections_it_kept(node):
    # A client that keeps its connection between calls (the gateway does)
    # must see a stopped node, as it would a node process that ends.
    conn = http.client.HTTPConnection("127.0.0.1", node.port, timeout=5)
    auth = "Basic " + base64.b64encode(b"u:p").decode()
    body = json.dumps({"jsonrpc": "1.0", "id": "t", "method": "getblockcount", "params": []})
    conn.request("POST", "/", body=body, headers={"Authorization": auth})
    assert json.loads(conn.getresponse().read())["result"] == node.height
    node.go_down()
    with pytest.raises((ConnectionError, http.client.HTTPException, OSError)):
        conn.request("POST", "/", body=body, headers={"Authorization": auth})
        conn.getresponse().read()
    conn.close()
    node.come_up()


def test_wallet_paths(node):
    node.wallets["my wallet/x"] = {"balance": 1.5}
    status, reply = rpc(node, "getwalletinfo", path="/wallet/my%20wallet%2Fx")
    assert status == 200 and reply["result"]["balance"] == 1.5
    assert node.calls_of("getwalletinfo")[0].wallet == "my wallet/x"
    status, reply = rpc(node, "getwalletinfo", path="/wallet/other")
    assert reply["error"]["code"] == -18


def test_command_line_prints_its_port_and_stops_on_terminate(tmp_path):
    proc = subprocess.Popen([sys.executable, str(FAKE_NODE), "--port", "0", "--user", "u", "--password", "p"],
                            stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 10)
        assert ready, "the fake node did not print its port"
        port = int(proc.stdout.readline())
        status, body = post(port, {"jsonrpc": "1.0", "id": 1, "method": "getblockcount", "params": []})
        assert status == 200 and json.loads(body)["result"] == 100
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
    assert proc.returncode == 0

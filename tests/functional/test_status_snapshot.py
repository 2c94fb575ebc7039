"""The status JSON on the wire: "/stats.json" and "/?format=json" of a
running gateway with the fake node and two test miners, checked key by key
and in order; which callers get the dashboard token; the node in its initial
sync and down; pooled with the fake pool; the payout change notice read and
dismissed. Every request goes to loopback; the gateway's LAN-address probe
only connects a UDP socket (which sends nothing)."""
import base64
import json
import re
import subprocess

import pytest

import gateway_harness as gh
import ground_share
import qen_templates as qt
from dashboard_client import Dashboard, RawConnection, dashboard_gateway, request_text
from fake_node import FakeNode
from fake_pool import FakePool
from stratum_miner import StratumMiner

ADMIN = "dash-admin"
TOP_KEYS = [
    "version", "containerized", "status", "uptime", "uptime_seconds", "work_update_seconds",
    "stale_window_seconds", "hashrate", "shares_accepted", "shares_rejected", "pool_host", "pool_url",
    "pool_pubkey", "pool_tag", "tovik_mode", "tovik", "secondary_tag", "pool_min_diff", "pool_motd",
    "gateway_fee_bps", "gateway_fee_address", "gateway_fee_collected", "node", "orvel_v3", "stratum", "job",
    "coinbaser", "payout_change", "sia4", "diff_preset", "lan_view", "clients", "csrf"]
NODE_KEYS = [
    "reachable", "synced", "syncing", "blocks", "headers", "blocks_remaining", "verification_progress",
    "sync_percent", "initial_block_download", "chain", "best_block_hash", "difficulty", "network_hashps", "pruned",
    "knots_version", "knots_user_agent", "knots_required", "knots_ok", "knots_tovik", "size_on_disk", "warnings"]
JOB_KEYS = [
    "job_id", "global_index", "created_seconds_ago", "height", "value_btc", "previous_block", "target",
    "witness_commitment", "difficulty", "version", "bits", "curtime", "mintime", "sizelimit", "weightlimit",
    "sigoplimit", "txn_count", "txn_total_size", "txn_total_weight", "txn_total_sigops", "is_orvel_job",
    "coinbaser_outputs"]
CLIENT_KEYS = [
    "last_accepted_seconds", "vardiff", "accepted_diff", "accepted_count", "rejected_diff", "rejected_count",
    "fee_diff", "fee_count", "hashrate_ths", "subscribed_seconds", "remote", "username", "unpayable", "useragent",
    "subscribed", "sia4"]
TOKEN = re.compile(r"^[0-9a-f]{32}$")


def basic(password):
    return "Basic " + base64.b64encode(f"admin:{password}".encode()).decode()


def snapshot(dash, target="/stats.json", host="127.0.0.1", headers=(), connect_host="127.0.0.1"):
    reply = dash.call("GET", target, headers=list(headers), host=host, connect_host=connect_host)
    assert reply.status == 200, reply
    assert reply.header("Content-Type") == "application/json"
    assert reply.header("Cache-Control") == "no-cache, no-store, must-revalidate"
    assert reply.header("X-Frame-Options") == "DENY"
    return json.loads(reply.body)  # dicts keep the order of the text


def keys(obj):
    return list(obj.keys())


def check_lan_host_url(value, scheme, port):
    # The gateway's own LAN address, or none when it has no route outward.
    assert value is None or re.fullmatch(rf"{scheme}://[0-9a-f.:]+:{port}", value), value


def test_whole_snapshot_key_by_key(gateway, tmp_path):
    fixture = json.loads(ground_share.FIXTURE.read_text())
    node = ground_share.make_node(fixture["template"])
    try:
        with dashboard_gateway(gateway, tmp_path, node=node, **fixture["sections"]) as dash:
            stratum_port = dash.gw.config["stratum"]["listen_port"]
            first, job = ground_share.first_job(dash.gw, stratum_port)
            with first, StratumMiner(port=stratum_port, timeout=10) as second:
                if ground_share.job_fields(first, job) != fixture["job"]:
                    pytest.fail("the first job differs from the ground share's: re-run tests/functional/framework/ground_share.py")
                assert first.authorize("rig1")["result"] is True
                en2, nonce = fixture["extranonce2"], fixture["nonce"]
                assert first.submit("rig1", job.job_id, en2, job.ntime, nonce)["result"] is True
                assert first.submit("rig1", job.job_id, en2, job.ntime, nonce)["result"] is None  # duplicate
                second_name = gh.PAYOUT_ADDRESS + '.rig "two"'
                assert second.subscribe(user_agent="second-miner/0.1 \"quoted\"")["error"] is None
                assert second.authorize(second_name)["result"] is True
                assert second.wait_jobs(1, timeout=10)

                s = snapshot(dash)
                again = snapshot(dash, "/?format=json")
                tmpl = fixture["template"]
                check_whole(s, dash, node, tmpl, job, stratum_port, first, second, second_name)
                assert keys(again) == TOP_KEYS and again["csrf"] == s["csrf"]
                assert again["clients"][0]["accepted_count"] == 1
    finally:
        node.stop()


def check_whole(s, dash, node, tmpl, job, stratum_port, first, second, second_name):
    assert keys(s) == TOP_KEYS
    assert re.fullmatch(r"0\.1\.29 \([0-9a-f]{12}\)", s["version"]), s["version"]
    assert s["containerized"] is False
    assert s["status"] == "Non-Pooled Mode"
    m = re.fullmatch(r"(\d+) days, (\d+) hours, (\d+) minutes, (\d+) seconds", s["uptime"])
    assert m and int(m[1]) * 86400 + int(m[2]) * 3600 + int(m[3]) * 60 + int(m[4]) == s["uptime_seconds"]
    assert 0 <= s["uptime_seconds"] < 120
    assert (s["work_update_seconds"], s["stale_window_seconds"]) == (120, 240)
    assert keys(s["hashrate"]) == ["interval_seconds", "history"] and s["hashrate"]["interval_seconds"] == 60
    history = s["hashrate"]["history"]
    assert len(history) == 1 and isinstance(history[0][0], int) and history[0][1] == 0.0  # taken at start
    assert s["shares_accepted"] == {"count": 0, "diff": 0} and keys(s["shares_rejected"]) == ["count", "diff"]
    assert (s["pool_host"], s["pool_url"]) == (None, None)
    assert isinstance(s["pool_pubkey"], str) and len(s["pool_pubkey"]) == 128
    assert s["pool_tag"] == "kovan-e2e"
    assert s["tovik_mode"] == {"selected": "pplns", "confirmed_tag": None}
    assert keys(s["tovik"]) == ["mode_selected", "mode_confirmed", "payee", "pool_endpoint"]
    assert s["tovik"] == {"mode_selected": "pplns", "mode_confirmed": None, "payee": gh.PAYOUT_ADDRESS,
                          "pool_endpoint": ":28915"}
    assert s["secondary_tag"] == "ground"
    assert (s["pool_min_diff"], s["pool_motd"]) == (None, "")
    assert (s["gateway_fee_bps"], s["gateway_fee_address"]) == (0, None)
    assert s["gateway_fee_collected"] == {"count": 0, "diff": 0}

    n = s["node"]
    assert keys(n) == NODE_KEYS
    assert n == {"reachable": True, "synced": True, "syncing": False, "blocks": node.height, "headers": node.height,
                 "blocks_remaining": 0, "verification_progress": 1.0, "sync_percent": 100.0,
                 "initial_block_download": False, "chain": "main", "best_block_hash": node.best_hash,
                 "difficulty": 1.0, "network_hashps": 1.5e18, "pruned": False, "knots_version": "29.4.3",
                 "knots_user_agent": node.subversion, "knots_required": "29.4.3", "knots_ok": True,
                 "knots_tovik": True, "size_on_disk": 123456789, "warnings": []}

    assert keys(s["orvel_v3"]) == ["requested", "connected", "anti_withholding_active", "pooled_mining_only"]
    assert s["orvel_v3"] == {"requested": True, "connected": False, "anti_withholding_active": False,
                             "pooled_mining_only": False}
    st = s["stratum"]
    assert keys(st) == ["listening", "listen_addr", "listen_port", "miner_url", "connections", "subscriptions",
                        "hashrate_ths"]
    assert (st["listening"], st["listen_addr"], st["listen_port"]) == (True, "127.0.0.1", stratum_port)
    check_lan_host_url(st["miner_url"], "stratum\\+tcp", stratum_port)
    assert (st["connections"], st["subscriptions"], st["hashrate_ths"]) == (2, 2, 0.0)

    j = s["job"]
    assert keys(j) == JOB_KEYS
    assert j["job_id"] == job.job_id[:14] and 0 <= j["global_index"] <= 255
    assert 0.0 <= j["created_seconds_ago"] < 120
    assert (j["height"], j["previous_block"], j["bits"]) == (tmpl["height"], tmpl["previousblockhash"], tmpl["bits"])
    assert j["value_btc"] == tmpl["coinbasevalue"] / 1e8
    assert j["target"] == "0000000000ffff" + "0" * 50
    assert j["witness_commitment"] == tmpl["default_witness_commitment"]
    assert j["difficulty"] == pytest.approx(2 ** 24 / 0xFFFF, rel=1e-12)
    assert j["version"] == f"{tmpl['version']:08x}"
    for key in ("curtime", "mintime", "sizelimit", "weightlimit", "sigoplimit"):
        assert j[key] == tmpl[key], key
    assert j["txn_count"] == len(tmpl["transactions"])
    assert j["txn_total_size"] == sum(len(t["data"]) // 2 for t in tmpl["transactions"])
    assert j["txn_total_weight"] == sum(t["weight"] for t in tmpl["transactions"])
    assert j["txn_total_sigops"] == sum(t["sigops"] for t in tmpl["transactions"])
    assert (j["is_orvel_job"], j["coinbaser_outputs"]) == (False, 0)
    assert s["coinbaser"] == [{"value_btc": tmpl["coinbasevalue"] / 1e8, "address": gh.PAYOUT_ADDRESS,
                               "remainder": True}]
    assert keys(s["coinbaser"][0]) == ["value_btc", "address", "remainder"]

    assert (s["payout_change"], s["sia4"]) == (None, False)
    assert s["diff_preset"] == {"vardiff_min": 1, "preset": "custom"}
    lan = s["lan_view"]
    assert keys(lan) == ["enabled", "port", "url", "available", "windows", "os"]
    assert (lan["enabled"], lan["port"], lan["available"], lan["windows"], lan["os"]) == (
        False, 7153, True, True, "windows")
    check_lan_host_url(lan["url"], "http", 7153)
    assert (lan["url"] is None) == (st["miner_url"] is None)

    a, b = s["clients"]
    assert keys(a) == CLIENT_KEYS and keys(b) == CLIENT_KEYS
    assert a["remote"] == f"127.0.0.1:{first.sock.getsockname()[1]}"
    assert b["remote"] == f"127.0.0.1:{second.sock.getsockname()[1]}"
    assert 0.0 <= a["last_accepted_seconds"] < 60 and b["last_accepted_seconds"] == -1.0
    assert 0.0 <= a["subscribed_seconds"] < 120 and 0.0 <= b["subscribed_seconds"] < 120
    assert {k: a[k] for k in CLIENT_KEYS[1:9]} == {
        "vardiff": 1, "accepted_diff": 1, "accepted_count": 1, "rejected_diff": 1, "rejected_count": 1,
        "fee_diff": 0, "fee_count": 0, "hashrate_ths": None}
    assert (a["username"], a["useragent"], a["unpayable"], a["subscribed"], a["sia4"]) == (
        "rig1", "kovan-test-miner/1.0", False, True, False)
    assert (b["accepted_count"], b["rejected_count"], b["hashrate_ths"]) == (0, 0, None)
    # The username as the miner sent it (the JSON writer escaped its quotes);
    # the user agent as the connection keeps it, its quotes dropped.
    assert (b["username"], b["useragent"]) == (second_name, "second-miner/0.1 quoted")
    assert TOKEN.match(s["csrf"])


@pytest.fixture(scope="module")
def dash(tmp_path_factory):
    with dashboard_gateway(gh.ROOT_BINARY, tmp_path_factory.mktemp("callers"), api={"admin_password": ADMIN}) as d:
        yield d


@pytest.mark.parametrize("target", ["/stats.json", "/?format=json", "/stats.json?x=1"])
@pytest.mark.parametrize("host,headers,token", [
    ("127.0.0.1", [], True),                                    # this PC's own page
    ("localhost:8080", [], True),
    ("[::1]", [], True),
    ("evil.example", [], False),                                # another site's name on a loopback address
    ("evil.example", [("Authorization", basic(ADMIN))], True),  # the admin password, from anywhere
    ("192.0.2.2:8080", [("Authorization", basic("wrong"))], False),
])
@pytest.mark.parametrize("connect_host", ["127.0.0.1", "::1"])
def test_token_goes_to_local_and_admin_callers_only(dash, target, host, headers, token, connect_host):
    s = snapshot(dash, target, host=host, headers=headers, connect_host=connect_host)
    assert keys(s) == TOP_KEYS  # "csrf" stays last either way
    if token:
        assert TOKEN.match(s["csrf"]), s["csrf"]
    else:
        assert s["csrf"] is None


def local_non_loopback_ipv4():
    """An address of this machine outside 127.0.0.0/8, to connect from (the
    connection still goes to 127.0.0.1, over the loopback interface)."""
    try:
        out = subprocess.run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True, timeout=5).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    for m in re.finditer(r"inet (\d+\.\d+\.\d+\.\d+)/", out):
        if not m[1].startswith("127."):
            return m[1]
    return None


@pytest.mark.parametrize("headers,token", [([], False), ([("Authorization", basic(ADMIN))], True)])
def test_a_peer_off_the_loopback_network_gets_the_token_only_as_admin(dash, headers, token):
    source = local_non_loopback_ipv4()
    if source is None:
        pytest.skip("no address outside 127.0.0.0/8 to connect from")
    with RawConnection(dash.port, "127.0.0.1", source=source) as c:
        c.send(request_text("GET", "/stats.json", headers))
        reply = c.reply()
    assert reply.status == 200
    s = json.loads(reply.body)
    assert keys(s) == TOP_KEYS
    assert (TOKEN.match(s["csrf"]) is not None) if token else s["csrf"] is None


def test_root_without_format_json_is_the_page(dash):
    for target in ["/", "/?format=JSON", "/?format=json2", "/?fmt=json"]:
        reply = dash.call("GET", target)
        assert reply.status == 200 and reply.header("Content-Type") == "text/html; charset=utf-8", target
        assert reply.body.lstrip().lower().startswith("<!doctype html"), target
    assert dash.call("POST", "/stats.json").status == 404


def test_node_in_initial_sync_then_down(gateway, tmp_path):
    node = FakeNode(user="gw", password="node-secret")
    node.set_initial_download(True, headers_ahead=500)
    node.start()
    try:
        with dashboard_gateway(gateway, tmp_path, node=node) as dash:
            s = snapshot(dash)
            assert s["status"] == "Syncing QEN node" and s["job"] is None and s["coinbaser"] is None
            assert (s["node"]["synced"], s["node"]["syncing"], s["node"]["initial_block_download"]) == (
                False, True, True)
            assert (s["node"]["blocks_remaining"], s["node"]["verification_progress"]) == (500, 0.42)
            assert s["node"]["sync_percent"] == pytest.approx(42.0)

            node.go_down()
            s = snapshot(dash)
            assert keys(s) == TOP_KEYS
            assert keys(s["node"]) == ["reachable", "synced", "error"]
            assert (s["node"]["reachable"], s["node"]["synced"]) == (False, False)
            assert s["node"]["error"].startswith("rpc transport: "), s["node"]["error"]
            # Not syncing any more as far as the gateway can tell; the template
            # loop's last problem shows.
            assert s["status"] == "ERROR: Waiting for the node to finish its initial sync"
    finally:
        node.stop()


def test_pooled_figures_from_the_fake_pool(gateway, tmp_path):
    node = FakeNode(user="gw", password="node-secret", height=200)
    tmpl = qt.make_template(node.best_hash, 201, tx_count=1, seed=3)
    node.set_template(tmpl)
    node.start()
    pool = FakePool(v3=False, motd="Hello \"miners\"")
    pool.start()
    try:
        port = gh.free_port()
        orvel = {"pool_host": "127.0.0.1", "pool_port": pool.port, "pool_pubkey": pool.pubkey_text,
                 "protocol_v3": False, "pooled_mining_only": False, "pool_url": "https://pool.example/"}
        config = gh.nonpooled_config(node, gh.free_port(), api={"listen_port": port}, orvel=orvel)
        with gh.GatewayProcess(gateway, tmp_path, config) as gw:
            gw.wait_listening()
            dash = Dashboard(gw, node, port)
            assert gh.wait_until(lambda: snapshot(dash)["status"] == "Connected and Ready", timeout=15), gw.tail()
            s = snapshot(dash)
            endpoint = f"127.0.0.1:{pool.port}"
            assert (s["pool_host"], s["pool_url"], s["pool_pubkey"]) == (endpoint, "https://pool.example/",
                                                                           pool.pubkey_text)
            assert (s["pool_tag"], s["pool_min_diff"], s["pool_motd"]) == ("Fake Pool", 1024, 'Hello "miners"')
            assert s["tovik_mode"] == {"selected": "pplns", "confirmed_tag": "Fake Pool"}
            assert (s["tovik"]["mode_confirmed"], s["tovik"]["pool_endpoint"]) == ("Fake Pool", endpoint)
            assert s["orvel_v3"] == {"requested": False, "connected": False, "anti_withholding_active": False,
                                     "pooled_mining_only": False}
            assert s["job"]["is_orvel_job"] is True
            total = sum(o["value_btc"] for o in s["coinbaser"])
            assert total == pytest.approx(tmpl["coinbasevalue"] / 1e8)
            assert s["job"]["coinbaser_outputs"] == len([o for o in s["coinbaser"] if not o["remainder"]])
    finally:
        pool.close()
        node.stop()


def test_payout_notice_read_and_dismissed(gateway, tmp_path):
    with dashboard_gateway(gateway, tmp_path) as dash:
        notice = dash.gw.config_path.parent / "payout_change_notice.json"
        notice.write_text('{"at":1700000000,"from":"%s","to":"bc1qother"}' % gh.PAYOUT_ADDRESS)
        s = snapshot(dash)
        assert s["payout_change"] == {"at": 1700000000, "from": gh.PAYOUT_ADDRESS, "to": "bc1qother"}
        assert keys(s["payout_change"]) == ["at", "from", "to"]
        token = s["csrf"]

        for headers, host in [([], "127.0.0.1"), ([("X-Tovik-Csrf", "0" * 32)], "127.0.0.1"),
                              ([("X-Tovik-Csrf", token), ("Origin", "http://evil.example")], "127.0.0.1")]:
            reply = dash.call("POST", "/api/payout-notice/dismiss", headers=headers, host=host)
            assert (reply.status, reply.body) == (
                403, '{"ok":false,"error":"only this PC\'s own dashboard can dismiss the notice"}')
            assert notice.exists()

        reply = dash.call("POST", "/api/payout-notice/dismiss", headers=[("X-Tovik-Csrf", token)])
        assert (reply.status, reply.body, reply.header("Content-Type")) == (200, '{"ok":true}', "application/json")
        assert not notice.exists()
        assert snapshot(dash)["payout_change"] is None
        # Nothing left to dismiss is fine too.
        assert dash.call("POST", "/api/payout-notice/dismiss", headers=[("X-Tovik-Csrf", token)]).body == '{"ok":true}'

        notice.write_text("not json")
        assert snapshot(dash)["payout_change"] is None

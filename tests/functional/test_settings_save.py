"""Saving the settings form against the built gateway: a new payout address
rewrites the configuration file in its fixed layout with its mode kept,
records the payout change notice and restarts the gateway in place (same
process, a fresh start in the log, miners reconnect and mine to the new
address, the dashboard answers again); every refused save leaves the file
byte for byte as it was, a planted "<path>.new" link is never written
through, and nothing restarts."""
import json
import os
import re
import stat
import time
import urllib.parse

import pytest

import block_check as bc
import gateway_harness as gh
import qen_chain as qc
import qen_templates as qt
from dashboard_client import PASSWORD, USER, dashboard_gateway
from fake_node import FakeNode
from stratum_miner import StratumMiner

NEW_ADDRESS = qc.segwit_address(0, bytes(range(20)))
NEW_SCRIPT = qc.segwit_script(0, bytes(range(20)))
STARTING = re.compile(r"^kovan-gateway .+ starting$")
FORM = [("Content-Type", "application/x-www-form-urlencoded")]
STALE_TOKEN = {"ok": False, "errors": ["Missing or stale form token."]}
RESTART_WAIT = 20.0
EASY_BITS = "207fffff"  # about every other hash is a block
# Keys the gateway does not know, with the text cases of the file layout:
# escapes, a control character, a non-ASCII letter and a slash; empty
# containers stay on their key's line.
OPERATOR_NOTE = {"text": "Zürich\ttab \"quoted\" back\\slash a/b \u0001", "kept": [1, 2, {"deep": True}],
                 "empty_object": {}, "empty_list": []}


def get_json(dash, target, host="127.0.0.1"):
    reply = dash.call("GET", target, host=host)
    assert reply.status == 200, reply
    return json.loads(reply.body)


def post_form(dash, pairs, host="127.0.0.1"):
    return dash.call("POST", "/config", headers=FORM, body=urllib.parse.urlencode(pairs), host=host)


def file_state(gw):
    """What a refused save must leave alone: the file's bytes and mode, and
    no temporary file or notice beside it."""
    path = gw.config_path
    return (path.read_bytes(), stat.S_IMODE(os.stat(path).st_mode), os.path.lexists(f"{path}.new"),
            (path.parent / "payout_change_notice.json").exists())


def coinbase_outputs(block_hex):
    r = bc.Reader(bytes.fromhex(block_hex), bc.HEADER_SIZE)
    r.compact()
    return bc.parse_tx(r).outputs


def submit_a_block(miner, node, username):
    """Finds a block solution for the miner's last job, submits it and gives
    back the block the node received."""
    job = miner.last_job()
    network = bc.target_from_bits(int(EASY_BITS, 16))
    en2 = miner.extranonce2_text(7)
    nonce = next(f"{n:016x}" for n in range(1 << 12)
                 if int.from_bytes(miner.share_hash(job, en2, job.ntime, f"{n:016x}"), "big") <= network)
    seen = len(node.submitted_blocks)
    miner.submit(username, job.job_id, en2, job.ntime, nonce)
    assert gh.wait_until(lambda: len(node.submitted_blocks) > seen)
    return node.submitted_blocks[seen]


@pytest.fixture
def easy_node():
    node = FakeNode(user=USER, password=PASSWORD)
    node.template_source = qt.source(tx_count=1, seed=5, bits=EASY_BITS)
    node.start()
    try:
        yield node
    finally:
        node.stop()


def test_a_saved_payout_address_rewrites_notices_and_restarts_in_place(gateway, tmp_path, easy_node):
    with dashboard_gateway(gateway, tmp_path, node=easy_node, operator_note=OPERATOR_NOTE) as dash:
        gw = dash.gw
        os.chmod(gw.config_path, 0o640)
        expected = json.loads(gw.config_path.read_text())
        expected["mining"]["pool_address"] = NEW_ADDRESS
        cmdline = open(f"/proc/{gw.pid}/cmdline", "rb").read()
        stratum_port = gw.config["stratum"]["listen_port"]
        gw.wait_listening()
        miner = StratumMiner(port=stratum_port)
        assert miner.subscribe()["error"] is None
        assert miner.authorize(gh.PAYOUT_ADDRESS + ".rig1")["result"] is True
        assert miner.wait_jobs(1, timeout=15)

        token = get_json(dash, "/config.json")["csrf"]
        before = time.time()
        reply = post_form(dash, [("csrf", token), ("mining_pool_address", " " + NEW_ADDRESS + " ")])
        assert (reply.status, reply.body) == (200, '{"ok":true,"restart":true}')
        assert reply.header("Content-Type") == "application/json"

        # The file: the document with the one value changed, in the fixed
        # layout (4-space indent, one line feed at the end), mode kept.
        path = gw.config_path
        assert path.read_text(encoding="utf-8") == json.dumps(expected, indent=4, ensure_ascii=False) + "\n"
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
        assert not os.path.lexists(f"{path}.new")
        raw_notice = (path.parent / "payout_change_notice.json").read_text()
        notice = json.loads(raw_notice)
        assert list(notice) == ["at", "from", "to"]
        assert (notice["from"], notice["to"]) == (gh.PAYOUT_ADDRESS, NEW_ADDRESS)
        assert int(before) <= notice["at"] <= time.time()
        assert raw_notice == json.dumps(notice, separators=(",", ":"))

        # The restart: the same process, a fresh start in the log.
        restarting = gw.wait_for("Restarting to apply the new configuration")
        assert restarting.level == "INFO" and restarting.target == "kovan_gateway::settings"
        started = gw.wait_for(STARTING, since=restarting.index, timeout=RESTART_WAIT)
        gw.wait_for("API listening on port", since=started.index, timeout=RESTART_WAIT)
        assert gw.running()
        assert open(f"/proc/{gw.pid}/cmdline", "rb").read() == cmdline
        assert len(gw.find_all(STARTING)) == 2
        wrote = gw.find(f"Wrote the new configuration to {path}")
        changed = gw.find(f"PAYOUT ADDRESS CHANGED from {gh.PAYOUT_ADDRESS} to {NEW_ADDRESS} "
                          "(saved from this PC's dashboard)")
        assert wrote.index < changed.index < restarting.index < started.index
        assert (changed.level, changed.target) == ("WARN", "kovan_gateway::api")
        assert gw.find("Could not restart") is None

        # The old miner connection went with the old image; a miner
        # reconnects, and the block it finds pays the new address.
        assert miner.wait_closed(timeout=RESTART_WAIT)
        miner.close()
        gw.wait_listening()
        assert gh.wait_until(lambda: len(gw.find_all("Stratum V1 Server Init complete: listening on")) == 2,
                             timeout=RESTART_WAIT)
        with StratumMiner(port=stratum_port) as again:
            assert again.subscribe()["error"] is None
            assert again.authorize(NEW_ADDRESS + ".rig1")["result"] is True
            assert again.wait_jobs(1, timeout=15)
            outputs = coinbase_outputs(submit_a_block(again, dash.node, NEW_ADDRESS + ".rig1"))
            paid = [script for value, script in outputs if value > 0]
            assert paid == [NEW_SCRIPT]

        # The dashboard answers again, with the new address and a new token.
        settings = get_json(dash, "/config.json")
        assert settings["mining_pool_address"] == NEW_ADDRESS
        assert settings["csrf"] != token and re.fullmatch(r"[0-9a-f]{32}", settings["csrf"])
        if dash.call("GET", "/stats.json").status != 404:
            status = get_json(dash, "/stats.json")
            assert status["tovik"]["payee"] == NEW_ADDRESS
            assert status["payout_change"] == notice

        # The notice is dismissed only with this run's token.
        dismiss = "/api/payout-notice/dismiss"
        reply = dash.call("POST", dismiss, headers=[("X-Tovik-Csrf", token)])
        assert (reply.status, json.loads(reply.body)) == (
            403, {"ok": False, "error": "only this PC's own dashboard can dismiss the notice"})
        assert (path.parent / "payout_change_notice.json").exists()
        reply = dash.call("POST", dismiss, headers=[("X-Tovik-Csrf", settings["csrf"])])
        assert (reply.status, reply.body) == (200, '{"ok":true}')
        assert not (path.parent / "payout_change_notice.json").exists()


def test_refused_saves_leave_the_file_byte_identical(gateway, tmp_path):
    with dashboard_gateway(gateway, tmp_path, operator_note=OPERATOR_NOTE) as dash:
        gw = dash.gw
        os.chmod(gw.config_path, 0o600)
        token = get_json(dash, "/config.json")["csrf"]
        untouched = file_state(gw)
        cases = [
            # (form pairs, Host, status, body: a JSON document or a text)
            ([("mining_pool_address", NEW_ADDRESS)], "127.0.0.1", 403, STALE_TOKEN),
            ([("csrf", "0" * 32), ("csrf", token + " "), ("mining_pool_address", NEW_ADDRESS)], "127.0.0.1", 403,
             STALE_TOKEN),
            # Not this PC's own browser, and api.modify_conf is not set.
            ([("csrf", token), ("mining_pool_address", NEW_ADDRESS)], "gateway.example", 403,
             "Saving settings requires api.modify_conf to be set."),
            # Texts the configuration check refuses: nothing is saved.
            ([("csrf", token), ("mining_pool_address", "not-an-address")], "127.0.0.1", 400,
             {"ok": False, "errors": ["mining.pool_address is not an address a coinbase output can pay"]}),
            ([("csrf", token), ("mining_pool_address", "  ")], "127.0.0.1", 400,
             {"ok": False, "errors": ["Required configuration option (mining.pool_address) not found"]}),
            # Nothing to change: the address in force, or only fields that are dropped.
            ([("csrf", token), ("mining_pool_address", gh.PAYOUT_ADDRESS)], "127.0.0.1", 200,
             {"ok": True, "restart": False}),
            ([("csrf", token), ("stratum_listen_port", "3333"), ("api_lan_view", "1")], "127.0.0.1", 200,
             {"ok": True, "restart": False}),
        ]
        for pairs, host, status, body in cases:
            reply = post_form(dash, pairs, host=host)
            got = json.loads(reply.body) if reply.header("Content-Type") == "application/json" else reply.body
            assert (reply.status, got) == (status, body), pairs
            assert file_state(gw) == untouched, pairs
        assert len(gw.find_all(STARTING)) == 1
        assert gw.find("Wrote the new configuration") is None and gw.find("PAYOUT ADDRESS CHANGED") is None
        assert gw.running()


@pytest.mark.parametrize("target", ["missing", "victim"])
def test_a_planted_new_link_is_not_followed(gateway, tmp_path, target):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    victim = elsewhere / "victim.txt"
    if target == "victim":
        victim.write_text("precious")
    with dashboard_gateway(gateway, tmp_path) as dash:
        gw = dash.gw
        link = f"{gw.config_path}.new"
        os.symlink(victim, link)
        token = get_json(dash, "/config.json")["csrf"]
        original = gw.config_path.read_bytes()

        reply = post_form(dash, [("csrf", token), ("mining_pool_address", NEW_ADDRESS)])
        message = f"could not write {gw.config_path}: File exists (os error 17)"
        assert (reply.status, json.loads(reply.body)) == (500, {"ok": False, "errors": [message]})
        warning = gw.wait_for(message)
        assert (warning.level, warning.target) == ("WARN", "kovan_gateway::api")
        assert gw.config_path.read_bytes() == original
        assert os.readlink(link) == str(victim)
        assert (victim.read_text() == "precious") if target == "victim" else not victim.exists()
        assert not (tmp_path / "payout_change_notice.json").exists()
        time.sleep(1.0)  # a restart would begin within half a second
        assert gw.find("Restarting to apply the new configuration") is None
        assert len(gw.find_all(STARTING)) == 1

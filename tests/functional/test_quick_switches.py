"""The dashboard's quick Stratum switches against the running gateway: the
difficulty preset and the 4-byte extranonce2 switch reach the next miner
that connects at once (miners already connected keep what they got), and
each saves its one key into the configuration file in the fixed layout;
a file the gateway would refuse is left alone while the switch still acts.
The access texts of the three quick actions are checked on the wire too."""
import base64
import copy
import json

import pytest

import gateway_harness as gh
from dashboard_client import dashboard_gateway
from stratum_miner import StratumMiner

ADMIN = "switch-admin"
BASIC = [("Authorization", "Basic " + base64.b64encode(f"admin:{ADMIN}".encode()).decode()),
         ("Content-Type", "application/json")]


def pretty(doc):
    """The gateway's configuration layout: 4-space indent, a final line feed."""
    return json.dumps(doc, indent=4, ensure_ascii=False) + "\n"


def post(dash, path, body):
    reply = dash.call("POST", path, headers=BASIC, body=json.dumps(body))
    assert reply.status == 200, reply
    return json.loads(reply.body)


def new_miner(port):
    """A miner that has subscribed and received its first difficulty."""
    miner = StratumMiner(port=port)
    assert miner.subscribe()["error"] is None
    assert miner.wait_for(lambda: miner.difficulty is not None), "no mining.set_difficulty after subscribe"
    return miner


def set_difficulty_count(miner):
    with miner.cond:
        return sum(1 for _, m in miner.pushes if m.get("method") == "mining.set_difficulty")


def test_switches_reach_the_next_miner_and_save_their_key(gateway, tmp_path):
    with dashboard_gateway(gateway, tmp_path, api={"admin_password": ADMIN}) as dash:
        gw = dash.gw
        gw.wait_listening()
        port = gw.config["stratum"]["listen_port"]
        expected = copy.deepcopy(gw.config)
        with new_miner(port) as first:
            assert (first.difficulty, first.extranonce2_size) == (16384, 8)

            assert post(dash, "/api/diff-preset", {"preset": "low"}) == {
                "ok": True, "preset": "low", "vardiff_min": 1024, "saved": True, "save_error": None}
            gw.wait_for("Share difficulty preset set to low (floor 1024) for new miner connections")
            expected["stratum"]["vardiff_min"] = 1024
            assert gw.config_path.read_text() == pretty(expected)
            with new_miner(port) as second:
                assert (second.difficulty, second.extranonce2_size) == (1024, 8)

            assert post(dash, "/api/sia4", {"enabled": True}) == {
                "ok": True, "enabled": True, "saved": True, "save_error": None}
            gw.wait_for("SC1 / Sia 4-byte extranonce2 switched ON for new miner connections")
            expected["stratum"]["sia_4byte_extranonce2"] = True
            assert gw.config_path.read_text() == pretty(expected)
            with new_miner(port) as third:
                assert (third.difficulty, third.extranonce2_size) == (1024, 4)
                assert len(third.extranonce1) == 8  # the whole 8-byte field minus 4 bytes of extranonce2

            # A later preset replaces the saved value in its place.
            assert post(dash, "/api/diff-preset", {"preset": "medium"})["vardiff_min"] == 8192
            assert post(dash, "/api/sia4", {"enabled": False})["enabled"] is False
            expected["stratum"]["vardiff_min"] = 8192
            expected["stratum"]["sia_4byte_extranonce2"] = False
            assert gw.config_path.read_text() == pretty(expected)
            with new_miner(port) as fourth:
                assert (fourth.difficulty, fourth.extranonce2_size) == (8192, 8)

            # The first miner was never told anything new.
            assert set_difficulty_count(first) == 1 and first.difficulty == 16384


def test_a_file_the_gateway_would_refuse_is_left_alone(gateway, tmp_path):
    with dashboard_gateway(gateway, tmp_path, api={"admin_password": ADMIN}) as dash:
        gw = dash.gw
        gw.wait_listening()
        # A hand edit since start-up that the next start would refuse.
        edited = copy.deepcopy(gw.config)
        del edited["mining"]["pool_address"]
        hand_text = json.dumps(edited, indent=2)
        gw.config_path.write_text(hand_text)

        assert post(dash, "/api/diff-preset", {"preset": "high"}) == {
            "ok": True, "preset": "high", "vardiff_min": 16384, "saved": False,
            "save_error": "Required configuration option (mining.pool_address) not found"}
        assert post(dash, "/api/sia4", {"enabled": True})["saved"] is False
        assert gw.config_path.read_text() == hand_text
        assert not (tmp_path / (gw.config_path.name + ".new")).exists()
        # The running server took the switch all the same.
        with new_miner(gw.config["stratum"]["listen_port"]) as miner:
            assert miner.extranonce2_size == 4

        gw.config_path.write_text("{ not json")
        reply = post(dash, "/api/diff-preset", {"preset": "low"})
        assert (reply["saved"], reply["save_error"]) == (False, "could not read configuration")
        assert gw.config_path.read_text() == "{ not json"


def test_bad_bodies_change_nothing(gateway, tmp_path):
    with dashboard_gateway(gateway, tmp_path, api={"admin_password": ADMIN}) as dash:
        before = dash.gw.config_path.read_bytes()
        for path, body, error in [
            ("/api/diff-preset", '{"preset": "Medium"}', "body must contain only preset: low, medium or high"),
            ("/api/diff-preset", '{"preset": "medium", "x": 1}', "body must contain only preset: low, medium or high"),
            ("/api/diff-preset", "", "body must contain only preset: low, medium or high"),
            ("/api/sia4", '{"enabled": "true"}', "body must contain only enabled: true or false"),
        ]:
            reply = dash.call("POST", path, headers=BASIC, body=body)
            assert (reply.status, json.loads(reply.body)) == (400, {"ok": False, "error": error}), (path, body)
        assert dash.gw.config_path.read_bytes() == before
        dash.gw.wait_listening()
        with new_miner(dash.gw.config["stratum"]["listen_port"]) as miner:
            assert (miner.difficulty, miner.extranonce2_size) == (16384, 8)


SWITCH = "Switch this from the dashboard on the mining PC itself."
UPDATE = "Start the update from the dashboard on the mining PC itself."


@pytest.mark.parametrize("password,headers,status,texts", [
    # No admin password: only this PC's dashboard (its token) may switch.
    (None, [], 403, {"/api/diff-preset": SWITCH, "/api/sia4": SWITCH, "/api/update": UPDATE}),
    (None, BASIC, 403, {"/api/diff-preset": SWITCH, "/api/sia4": SWITCH, "/api/update": UPDATE}),
    (None, [("X-Tovik-Csrf", "0" * 32)], 403, {"/api/diff-preset": SWITCH, "/api/sia4": SWITCH, "/api/update": UPDATE}),
    ("other", BASIC, 401, {"/api/diff-preset": "Wrong admin password.", "/api/sia4": "Wrong admin password.",
                           "/api/update": "Wrong admin password."}),
])
def test_quick_actions_refused_with_their_texts(gateway, tmp_path, password, headers, status, texts):
    api = {"admin_password": password} if password else {}
    with dashboard_gateway(gateway, tmp_path, api=api) as dash:
        before = dash.gw.config_path.read_bytes()
        for path, text in texts.items():
            reply = dash.call("POST", path, headers=headers, body='{"preset": "low"}')
            assert (reply.status, json.loads(reply.body)) == (status, {"ok": False, "error": text}), path
        assert dash.gw.config_path.read_bytes() == before
        assert not (tmp_path / "update.request").exists()

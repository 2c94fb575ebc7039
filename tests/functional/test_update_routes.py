"""The dashboard's update routes on the wire, with a recording fake updater
on the gateway's PATH: GET "/api/update" reads the files beside the
configuration file, POST "/api/update" leaves "update.request" and starts
the updater, and a container install refuses."""
import base64
import json
import time

import pytest

from dashboard_client import dashboard_gateway
from fake_updater import FakeUpdater

ADMIN = "upd-admin"
BASIC = [("Authorization", "Basic " + base64.b64encode(f"admin:{ADMIN}".encode()).decode())]
NOTHING = {"supported": True, "pending": False, "state": None, "message": None, "label": None,
           "installed_label": None, "at": None}


def status(dash):
    reply = dash.call("GET", "/api/update")
    assert reply.status == 200
    assert reply.header("Content-Type") == "application/json"
    assert reply.header("Cache-Control") == "no-cache, no-store, must-revalidate"
    return json.loads(reply.body)


def test_a_request_starts_the_updater_and_the_status_follows_it(gateway, tmp_path):
    updater = FakeUpdater(tmp_path / "updater", update_dir=tmp_path)
    updater.next_status = {"state": "checking", "message": "Looking for a newer release", "label": "1.5.0"}
    with dashboard_gateway(gateway, tmp_path, api={"admin_password": ADMIN},
                           env={"PATH": updater.path_env()}) as dash:
        reply = dash.call("GET", "/api/update")
        assert reply.body == json.dumps(NOTHING, separators=(",", ":"))

        (tmp_path / "VERSION").write_bytes(b"Tovik QEN ORVEL 1.4.0 (beta)\r\nbuilt somewhere\n")
        assert status(dash) == {**NOTHING, "installed_label": "1.4.0 beta"}

        # Neither this dashboard's token nor the password: refused, nothing run.
        reply = dash.call("POST", "/api/update", headers=[("Content-Type", "application/json")], body="{}")
        assert (reply.status, reply.body) == (401, '{"ok":false,"error":"Wrong admin password."}')
        assert updater.runs() == [] and not (tmp_path / "update.request").exists()

        before = int(time.time())
        reply = dash.call("POST", "/api/update", headers=BASIC + [("Content-Type", "application/json")], body="{}")
        after = int(time.time())
        assert (reply.status, reply.body) == (200, '{"ok":true}')
        dash.gw.wait_for("Update requested from the dashboard")
        runs = updater.runs()
        # Found by its name on PATH and started without arguments.
        assert [r["args"] for r in runs] == [[]]
        # The request was on disk before the updater started.
        assert runs[0]["request"] == (tmp_path / "update.request").read_text()
        assert before <= int(runs[0]["request"]) <= after and runs[0]["request"].endswith("\n")

        now = status(dash)
        assert now == {"supported": True, "pending": True, "state": "checking",
                       "message": "Looking for a newer release", "label": "1.5.0", "installed_label": "1.4.0 beta",
                       "at": now["at"]}
        assert before <= now["at"] <= after + 1

        # The updater reports its end; the gateway only shows what it finds.
        updater.write_status(state="done", message="Installed 1.5.0", label="1.5.0", at=after + 7, extra=[1])
        assert status(dash)["state"] == "done" and status(dash)["at"] == after + 7

        # A second request rewrites the file and starts the updater again.
        assert dash.call("POST", "/api/update", headers=BASIC, body="").status == 200
        assert len(updater.runs()) == 2


def test_a_request_file_that_cannot_be_written_is_a_500_and_runs_nothing(gateway, tmp_path):
    updater = FakeUpdater(tmp_path / "updater", update_dir=tmp_path)
    (tmp_path / "update.request").mkdir()
    with dashboard_gateway(gateway, tmp_path, api={"admin_password": ADMIN},
                           env={"PATH": updater.path_env()}) as dash:
        reply = dash.call("POST", "/api/update", headers=BASIC, body="{}")
        assert (reply.status, reply.body) == (500, '{"ok":false,"error":"could not leave the update request: '
                                                   'Is a directory"}')
        assert updater.runs() == []
        # Anything under the request's name counts as pending.
        assert status(dash)["pending"] is True


def test_a_container_install_is_updated_by_its_app_store(gateway, tmp_path):
    updater = FakeUpdater(tmp_path / "updater", update_dir=tmp_path)
    with dashboard_gateway(gateway, tmp_path, api={"admin_password": ADMIN},
                           env={"PATH": updater.path_env(), "TOVIK_ADVERTISE_HOST": " umbrel.local "}) as dash:
        assert status(dash) == {**NOTHING, "supported": False}
        reply = dash.call("POST", "/api/update", headers=BASIC, body="{}")
        assert (reply.status, reply.body) == (
            400, '{"ok":false,"error":"This install is updated from its app store (Umbrel or StartOS)."}')
        assert updater.runs() == [] and not (tmp_path / "update.request").exists()


@pytest.mark.parametrize("blank", ["", "  \t "])
def test_a_blank_advertised_host_is_no_container(gateway, tmp_path, blank):
    with dashboard_gateway(gateway, tmp_path, env={"TOVIK_ADVERTISE_HOST": blank}) as dash:
        assert status(dash)["supported"] is True

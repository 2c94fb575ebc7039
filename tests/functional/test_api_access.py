"""The dashboard's access checks on the wire, each as a table of what the
request carries against the exact reply: the admin password of "/login"
(HTTP Basic), and the wallet request check that guards every wallet
operation (its marker header, a JSON content type, an "Origin" that matches
"Host"). Requests arrive over IPv4 at the dual-stack listener (so the
gateway sees an IPv4-mapped peer) and over IPv6."""
import base64

import pytest

import gateway_harness as gh
from dashboard_client import dashboard_gateway

ADMIN = "s3cret:pass"  # a colon in the password itself
CHALLENGE = 'Basic realm="ORVEL Gateway"'


def basic(text):
    return "Basic " + base64.b64encode(text.encode()).decode()


@pytest.fixture(scope="module")
def dash(tmp_path_factory):
    with dashboard_gateway(gh.ROOT_BINARY, tmp_path_factory.mktemp("access"), api={"admin_password": ADMIN}) as d:
        yield d


@pytest.mark.parametrize("authorization,status", [
    (basic("admin:" + ADMIN), 302),
    (basic(":" + ADMIN), 302),                 # any user name
    ("Basic   " + base64.b64encode(("x:" + ADMIN).encode()).decode() + "  ", 302),
    (basic("admin:" + ADMIN + " "), 401),
    (basic("admin:s3cret"), 401),              # the password is all after the first colon
    (basic(ADMIN), 401),                       # "s3cret" as the user: the password is then "pass"
    (basic("no-colon"), 401),
    ("basic " + basic("admin:" + ADMIN)[6:], 401),
    ("Bearer " + basic("admin:" + ADMIN)[6:], 401),
    ("Basic " + basic("admin:" + ADMIN)[6:].rstrip("="), 401),  # padding left out
    ("Basic ***", 401),
    (None, 401),
])
@pytest.mark.parametrize("connect_host", ["127.0.0.1", "::1"])
def test_login_by_basic_credentials(dash, authorization, status, connect_host):
    headers = [("Authorization", authorization)] if authorization is not None else []
    reply = dash.call("GET", "/login", headers=headers, connect_host=connect_host)
    assert reply.status == status
    if status == 302:
        assert (reply.header("Location"), reply.body) == ("/", "")
    else:
        assert reply.body == "This action requires admin access."
        assert reply.header("WWW-Authenticate") == CHALLENGE


def test_login_without_an_admin_password_is_always_refused(gateway, tmp_path):
    with dashboard_gateway(gateway, tmp_path) as d:
        reply = d.call("GET", "/login", headers=[("Authorization", basic("admin:"))])
        assert (reply.status, reply.header("WWW-Authenticate")) == (401, CHALLENGE)


REFUSED = (403, '{"ok":false,"error":"Refused: not from this dashboard."}')
# Past the check, the operation name decides: none is known here.
PASSED = (404, "not found")
JSON = ("Content-Type", "application/json")
MARK = ("X-Tovik-Wallet", "1")


@pytest.mark.parametrize("headers,host,expected", [
    ([MARK, JSON], "127.0.0.1", PASSED),
    ([MARK, ("Content-Type", "Application/JSON; charset=UTF-8")], "127.0.0.1", PASSED),
    ([("X-Tovik-Wallet", "true"), JSON], "127.0.0.1", REFUSED),
    ([JSON], "127.0.0.1", REFUSED),
    ([MARK], "127.0.0.1", REFUSED),
    ([MARK, ("Content-Type", "text/plain")], "127.0.0.1", REFUSED),
    ([MARK, JSON, ("Origin", "http://127.0.0.1:8080")], "127.0.0.1:8080", PASSED),
    ([MARK, JSON, ("Origin", "http://LOCALHOST:8080")], "localhost:8080", PASSED),
    ([MARK, JSON, ("Origin", "http://127.0.0.1:8080")], "localhost:8080", REFUSED),
    ([MARK, JSON, ("Origin", "http://127.0.0.1:8080")], "127.0.0.1", REFUSED),
    ([MARK, JSON, ("Origin", "http://127.0.0.1:8080")], None, REFUSED),
    ([MARK, JSON, ("Origin", "http://evil.example")], "evil.example", PASSED),  # the access checks come after
])
def test_wallet_request_check(dash, headers, host, expected):
    reply = dash.call("POST", "/api/wallet/no-such-operation", headers=headers, body="{}", host=host)
    assert (reply.status, reply.body) == expected


@pytest.mark.parametrize("body", ["[]", "null", "", "{", '"x"'])
def test_wallet_body_must_be_a_json_object(dash, body):
    reply = dash.call("POST", "/api/wallet/no-such-operation", headers=[MARK, JSON], body=body)
    assert (reply.status, reply.body) == (400, '{"ok":false,"error":"Bad request body."}')
    assert reply.header("Content-Type") == "application/json"

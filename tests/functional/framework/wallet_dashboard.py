"""The gateway's wallet API on the wire for the wallet tests: the gateway
with its dashboard on a free loopback port against a fake node whose wallets
the test sets up (fake_wallet.WalletBook), and a client that calls the
wallet routes as a given kind of caller.

    with wallet_gateway(binary, tmp_path) as wg:       # wallet "main" selected
        w = wg.book.create("main", passphrase="pw")
        status, body = wg.status()                      # as the admin
        status, body = wg.op("backup", {"password": "pw"}, who="none")

Callers (`who`): "admin" (Basic with the admin password), "wrong" (Basic
with another password), "none" (this PC, no credentials), "token" (this
PC's dashboard token, read from the status JSON), "rebind" (a page of
another site whose name now resolves to this PC: its own Host and Origin,
and the token too, as if it had one). Every request goes to loopback.

Standard library only; the gateway and the node are stopped on leaving.
"""
import base64
import contextlib
import json

import gateway_harness as gh
from dashboard_client import PASSWORD, USER, Dashboard
from fake_node import FakeNode
from fake_wallet import WalletBook

ADMIN = "wallet-admin-pw"
REBIND_HOST = "evil.example"
WALLET_HEADERS = [("X-Tovik-Wallet", "1"), ("Content-Type", "application/json")]


def basic(password):
    return "Basic " + base64.b64encode(("admin:" + password).encode()).decode()


class WalletGateway:
    def __init__(self, binary, workdir, node, book, config, env=None):
        self.binary = binary
        self.workdir = workdir
        self.node = node
        self.book = book
        self.config = config
        self.env = env
        self.port = config["api"]["listen_port"]
        self.gw = None
        self.dash = None
        self._token = None

    def start(self, config=None):
        """Starts the gateway with `config` (default: the one it was made
        with) written to its configuration file."""
        self.gw = gh.GatewayProcess(self.binary, self.workdir, config or self.config, env=self.env)
        self.gw.start()
        self.gw.wait_for("API listening on port")
        assert gh.wait_until(lambda: gh.can_connect(self.port), timeout=5.0)
        self.dash = Dashboard(self.gw, self.node, self.port)
        self._token = None
        return self

    def stop(self):
        if self.gw is not None:
            self.gw.stop()

    def restart_from_file(self):
        """Stops the gateway and starts it again from the configuration file
        as it now stands."""
        self.stop()
        return self.start(json.loads(self.gw.config_path.read_text()))

    def config_file(self):
        return json.loads(self.gw.config_path.read_text())

    # -- callers ---------------------------------------------------------------

    def token(self):
        """This PC's dashboard token from the status JSON, or None while the
        gateway serves no status JSON."""
        if self._token is None:
            reply = self.dash.call("GET", "/stats.json")
            if reply.status == 200:
                self._token = json.loads(reply.body).get("csrf") or None
        return self._token

    def headers_of(self, who):
        host = f"127.0.0.1:{self.port}"
        if who == "admin":
            return host, [("Authorization", basic(ADMIN))]
        if who == "wrong":
            return host, [("Authorization", basic(ADMIN + "x"))]
        if who == "none":
            return host, []
        if who == "token":
            token = self.token()
            assert token, "the gateway gave this PC no dashboard token"
            return host, [("Origin", f"http://{host}"), ("X-Tovik-Csrf", token)]
        if who == "rebind":
            evil = f"{REBIND_HOST}:{self.port}"
            return evil, [("Origin", f"http://{evil}"), ("X-Tovik-Csrf", self.token() or "0" * 32)]
        raise ValueError(who)

    def reply(self, method, path, body=None, who="admin", wallet_headers=True):
        """The raw reply (dashboard_client.Reply) of one call."""
        host, headers = self.headers_of(who)
        if wallet_headers:
            headers = WALLET_HEADERS + headers
        data = b"" if body is None else (body if isinstance(body, (bytes, str)) else json.dumps(body))
        return self.dash.call(method, path, headers=headers, body=data, host=host)

    def call(self, method, path, body=None, who="admin", wallet_headers=True):
        """(status, parsed JSON reply or the raw text) of one call."""
        reply = self.reply(method, path, body, who, wallet_headers)
        try:
            return reply.status, json.loads(reply.body)
        except ValueError:
            return reply.status, reply.body

    def status(self, who="admin"):
        return self.call("GET", "/api/wallet", who=who, wallet_headers=False)

    def op(self, operation, body=None, who="admin"):
        return self.call("POST", "/api/wallet/" + operation, {} if body is None else body, who=who)

    def new_address(self, who="admin"):
        return self.call("POST", "/api/wallet/new-address", who=who, wallet_headers=False)


@contextlib.contextmanager
def wallet_gateway(binary, workdir, wallet_name="main", admin_password=ADMIN, env=None, book_clock=None, **sections):
    """The gateway with its dashboard on, `wallet_name` selected and the
    admin password set, against a fresh FakeNode with a WalletBook (no
    wallets yet: the test creates them). Stopped on leaving."""
    workdir.mkdir(parents=True, exist_ok=True)
    node = FakeNode(user=USER, password=PASSWORD).start()
    book = WalletBook(node, **({"clock": book_clock} if book_clock else {}))
    port = gh.free_port()
    config = gh.nonpooled_config(node, gh.free_port(), api={"listen_port": port, "admin_password": admin_password},
                                 **sections)
    config["bitcoind"]["wallet_name"] = wallet_name
    wg = WalletGateway(binary, workdir, node, book, config, env=env)
    try:
        wg.start()
        yield wg
    finally:
        wg.stop()
        node.stop()

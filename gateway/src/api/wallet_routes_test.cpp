/*
 * Drives the wallet routes through route_request, with a scripted node in place of a real one. The
 * fixture builds the API state around that node and a manual clock, and route() sends one request
 * and hands back its reply. The tests then look at both ends: the reply the caller would get and
 * the calls the node recorded. Access is checked by crossing a table of callers with a table of
 * routes.
 */
#include "api/wallet_routes.h"

#include <gtest/gtest.h>

#include "api/api_testing.h"
#include "http/helpers.h"
#include "rpc/testing/scripted_node.h"

namespace kovan_gateway::api {
namespace {

namespace http = kovan::http;
using kovan::rpc::Json;
using kovan::rpc::NodeReply;

// These carry no credential, so the caller's own headers still have to be added to them.
const std::vector<http::Header> kWalletHeaders = {{"X-Tovik-Wallet", "1"}, {"Content-Type", "application/json"}};

struct WalletApiRoutes : ::testing::Test {
  WalletApiRoutes() { make_state("pw"); }

  // May be called again within a test to swap the state; node and clock stay the same. The names
  // set here come back in the status reply: "main" as the wallet, "bc1qpayout" as the receive
  // address.
  void make_state(std::string admin_password) {
    config::Config cfg = config::config_default();
    cfg.api.admin_password = std::move(admin_password);
    cfg.bitcoind.wallet_name = "main";
    cfg.mining.pool_address = "bc1qpayout";
    state = make_test_api_state(cfg, node->client(), clock);
  }

  http::Response route(http::TestRequest spec, std::shared_ptr<http::RecordingExchange>* exchange = nullptr) {
    std::shared_ptr<http::RecordingExchange> ex;
    auto request = http::make_test_request(spec, &ex);
    route_request(state, request);
    if (exchange) *exchange = ex;
    // EXPECT rather than ASSERT, because this function returns a value; a missing reply therefore
    // falls through to the empty Response below instead of calling front() on an empty vector.
    EXPECT_EQ(ex->sent.size(), 1u);
    return ex->sent.empty() ? http::Response{} : ex->sent.front();
  }

  std::shared_ptr<kovan::rpc::ScriptedNode> node = std::make_shared<kovan::rpc::ScriptedNode>();
  kovan::ManualClock clock;
  ApiStatePtr state;
};

// Who calls: the headers and the peer that each kind of caller brings.
struct Caller {
  const char* name;
  std::vector<http::Header> headers;
  std::string peer;
  bool allowed;
};

const Caller kCallers[] = {
    {"this PC's dashboard", {{"X-Tovik-Csrf", kTestToken}}, "127.0.0.1", true},
    {"this PC, token and own Origin",
     {{"X-Tovik-Csrf", kTestToken}, {"Origin", "http://127.0.0.1:8080"}, {"Host", "127.0.0.1:8080"}},
     "127.0.0.1",
     true},
    {"the admin password from the LAN", {{"Authorization", "Basic YWRtaW46cHc="}}, "192.168.1.20", true},  // admin:pw
    {"this PC without either", {}, "127.0.0.1", false},
    {"the LAN with the token", {{"X-Tovik-Csrf", kTestToken}}, "192.168.1.20", false},
    {"a wrong admin password", {{"Authorization", "Basic YWRtaW46cHd4"}}, "127.0.0.1", false},  // admin:pwx
    {"a rebinding page with the token",
     {{"X-Tovik-Csrf", kTestToken}, {"Origin", "http://evil.example:8080"}, {"Host", "evil.example:8080"}},
     "127.0.0.1",
     false},
};

struct WalletRoute {
  std::string method, target, body;
  bool wallet_headers;
};

// The bodies need only be good enough for an allowed caller to get as far as the node.
const WalletRoute kRoutesUnderTest[] = {
    {"GET", "/api/wallet", "", false},
    {"POST", "/api/wallet/new-address", "", false},
    {"POST", "/api/wallet/select", R"({"name":"main"})", true},
    {"POST", "/api/wallet/backup", "{}", true},
    {"POST", "/api/wallet/backup", R"({"password":"typed"})", true},
    {"POST", "/api/wallet/import", R"({"name":"new","text":"x","confirm_qen":true})", true},
    {"POST", "/api/wallet/password/set", R"({"password":"long enough"})", true},
    {"POST", "/api/wallet/password/change", R"({"old":"long enough","new":"longer still"})", true},
    {"POST", "/api/wallet/send/prepare", R"({"amount":"1","address":"bc1qdest"})", true},
    {"POST", "/api/wallet/send/confirm", R"({"id":"x","password":"pw"})", true},
    {"POST", "/api/wallet/send/cancel", "{}", true},
};

TEST_F(WalletApiRoutes, EveryRouteNeedsThisPcsDashboardOrTheAdminPassword) {
  const std::string refusal =
      R"({"ok":false,"error":"Wrong or missing admin password. This needs this PC's own dashboard, or the gateway admin password.","needs_admin":true})";
  for (const auto& r : kRoutesUnderTest) {
    for (const auto& caller : kCallers) {
      // Cleared for each of the 77 pairs (11 routes by 7 callers), so the checks below see this
      // request's calls alone.
      node->clear_calls();
      std::vector<http::Header> headers = r.wallet_headers ? kWalletHeaders : std::vector<http::Header>{};
      headers.insert(headers.end(), caller.headers.begin(), caller.headers.end());
      http::Response reply =
          route({.method = r.method, .target = r.target, .headers = headers, .peer = caller.peer, .body = r.body});
      SCOPED_TRACE(r.target + " " + r.body + " by " + caller.name);
      if (caller.allowed) {
        // No node answers are scripted, so an allowed operation may still fail; any status but 401
        // shows that access was granted.
        EXPECT_NE(reply.status, 401);
        // Without a prepared send, confirm and cancel have nothing to ask.
        if (r.target.find("/send/c") == std::string::npos) {
          EXPECT_FALSE(node->calls().empty());
        }
      } else {
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.body, refusal);
        // A refusal has to come before the operation touches the node.
        EXPECT_TRUE(node->calls().empty());
      }
    }
  }
}

TEST_F(WalletApiRoutes, WithoutAnAdminPasswordTheRefusalSaysOnlyWhereToGo) {
  make_state("");
  http::Response reply = route({.target = "/api/wallet"});
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(
      reply.body,
      R"({"ok":false,"error":"This needs this PC's own dashboard, or the gateway admin password.","needs_admin":true})");
}

TEST_F(WalletApiRoutes, BackupReplyIsSecretAndNothingOfTheRequestIsKept) {
  // In Bitcoin Core an unlocked_until of 0 means an encrypted wallet that is locked, so the backup
  // has to unlock it first.
  node->reply("getwalletinfo", NodeReply::result(Json{{"walletname", "main"}, {"unlocked_until", 0}}));
  node->reply("walletpassphrase", NodeReply::result(nullptr));
  node->reply("walletlock", NodeReply::result(nullptr));
  node->reply(
      "listdescriptors",
      NodeReply::result(Json{
          {"descriptors",
           Json::array({Json{{"desc", "wpkh(xprv9s21/84h/0h/0h/0/*)#x"}, {"active", true}, {"internal", false}}})}}));
  std::vector<http::Header> headers = kWalletHeaders;
  headers.push_back({"X-Tovik-Csrf", kTestToken});
  std::shared_ptr<http::RecordingExchange> ex;
  http::Response reply = route({.method = "POST",
                                .target = "/api/wallet/backup",
                                .headers = headers,
                                .body = R"({"password":"pass \"phrase\""})"},
                               &ex);
  ASSERT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.secret);
  EXPECT_EQ(reply.header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const Json body = Json::parse(reply.body);
  EXPECT_EQ(body.at("ok"), true);
  // The newlines on both sides require the descriptor to fill a line of its own in the backup
  // text.
  EXPECT_NE(body.at("backup").get<std::string>().find("\nwpkh(xprv9s21/84h/0h/0h/0/*)#x\n"), std::string::npos);
  // Call 0 is getwalletinfo and call 1 walletpassphrase, with the passphrase and a time-out in
  // seconds. The quotes escaped in the JSON body must reach the node as plain quotes.
  EXPECT_EQ(node->calls().at(1).params, Json::array({"pass \"phrase\"", 20}));
  EXPECT_EQ(ex->body_wipes, 1);

  // A plain reply is not marked; the request body is wiped all the same.
  reply = route({.method = "POST", .target = "/api/wallet/select", .headers = headers, .body = R"({"name":"x"})"}, &ex);
  EXPECT_EQ(reply.status, 400);
  EXPECT_FALSE(reply.secret);
  // route() has replaced `ex` with the second request's exchange, so the count is 1 again, not 2.
  EXPECT_EQ(ex->body_wipes, 1);
}

TEST_F(WalletApiRoutes, StatusAndSpareAddressOfTheSelectedWallet) {
  node->reply("getbalances", NodeReply::result(Json{{"mine", {{"trusted", 1.5}}}}));
  node->reply("getnewaddress", NodeReply::result("bc1qspare"));
  // Neither route here is in the wallet table, so the token is enough without the wallet headers.
  const std::vector<http::Header> token = {{"X-Tovik-Csrf", kTestToken}};
  http::Response status = route({.target = "/api/wallet", .headers = token});
  EXPECT_EQ(status.status, 200);
  const Json body = Json::parse(status.body);
  EXPECT_EQ(body.at("name"), "main");
  EXPECT_EQ(body.at("receive_address"), "bc1qpayout");
  EXPECT_EQ(body.at("balances").at("spendable"), 1.5);
  EXPECT_EQ(body.at("import"), nullptr);

  http::Response address = route({.method = "POST", .target = "/api/wallet/new-address", .headers = token});
  EXPECT_EQ(address.status, 200);
  EXPECT_EQ(
      address.body,
      R"({"ok":true,"address":"bc1qspare","note":"A spare address in this wallet, not the mining payout address."})");
  // The call must name the configured wallet rather than leave the choice to the node.
  EXPECT_EQ(node->calls().back().wallet, "main");
}

}  // namespace
}  // namespace kovan_gateway::api

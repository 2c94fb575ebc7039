/*
 * Sends hand-made requests through the router and compares what comes back with tables of expected
 * replies. Most tests build a state with make_test_api_state, pass a request to route_request and
 * look at what the recording exchange captured; the rest call the request check, the operation
 * name parser or run_check directly. The order of the router's decisions is part of what is
 * tested: method before path, and for wallet operations the request check before the body and the
 * body before the operation name.
 */
#include "api/router.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "api/access.h"
#include "api/api_testing.h"
#include "http/helpers.h"

namespace kovan_gateway::api {
namespace {

namespace http = kovan::http;
using namespace std::chrono_literals;

// Routes one request and gives back the reply that went out.
http::Response route(const ApiStatePtr& state, http::TestRequest spec) {
  // The exchange stays with the caller, so the reply can be read after route_request has returned.
  std::shared_ptr<http::RecordingExchange> ex;
  auto request = http::make_test_request(spec, &ex);
  route_request(state, request);
  EXPECT_EQ(ex->sent.size(), 1u);
  // EXPECT_EQ lets the test run on after a failure, so the empty case needs its own answer:
  // front() on an empty vector is undefined.
  return ex->sent.empty() ? http::Response{} : ex->sent.front();
}

// The method is judged before the path: BREW on the unknown "/nowhere" gives 405, while GET on the
// unknown "/cmd" gives 404. Paths are compared as sent, apart from the query: "/NOTIFY?x=1"
// matches, but other letter case, a trailing slash or a percent-encoded letter does not. GET
// "/login" gives 401 because the default state has no admin password.
TEST(Router, MethodAndPathRules) {
  auto state = make_test_api_state();
  struct Case {
    std::string method, target;
    uint16_t status;
  } cases[] = {
      {"HEAD", "/", 405},          {"PUT", "/NOTIFY", 405}, {"BREW", "/nowhere", 405},
      {"OPTIONS", "/login", 405},  {"GET", "/NOTIFY", 200}, {"POST", "/NOTIFY", 200},
      {"GET", "/NOTIFY?x=1", 200}, {"GET", "/notify", 404}, {"GET", "/NOTIFY/", 404},
      {"GET", "/%4EOTIFY", 404},   {"GET", "/cmd", 404},    {"POST", "/stats.json", 404},
      {"POST", "/login", 404},     {"GET", "/login", 401},  {"GET", "/api/wallet/backup", 404},
  };
  for (const auto& c : cases) {
    http::Response r = route(state, {.method = c.method, .target = c.target});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Every reply, refusals included, carries the frame headers last.
    ASSERT_GE(r.headers.size(), 2u);
    // Indexing from the end pins the position of the two headers, whatever a handler put before
    // them.
    EXPECT_EQ(r.headers[r.headers.size() - 2], (http::Header{"X-Frame-Options", "DENY"}));
    EXPECT_EQ(r.headers.back(), (http::Header{"Content-Security-Policy", "frame-ancestors 'none'"}));
  }
  EXPECT_EQ(route(state, {.method = "PUT", .target = "/NOTIFY"}).body, "method not allowed");
  EXPECT_EQ(route(state, {.target = "/cmd"}).body, "not found");
}

TEST(Router, NotifyWakesTheTemplateLoopWithoutAHash) {
  auto state = make_test_api_state();
  auto& signal = *state->template_signal;
  // A wait of zero only polls. The timeout shows that no wake was pending, so the wake seen after
  // the request must come from that request.
  EXPECT_EQ(signal.wait_for_wake(0ms), TemplateWake::timeout());
  // Built by hand instead of through route(), because the test needs the exchange afterwards for
  // its count of body reads.
  std::shared_ptr<http::RecordingExchange> ex;
  auto request = http::make_test_request({.method = "POST", .target = "/NOTIFY", .body = "{\"any\":1}"}, &ex);
  route_request(state, request);
  EXPECT_EQ(signal.wait_for_wake(0ms), TemplateWake::block_event(std::nullopt));
  ASSERT_EQ(ex->sent.size(), 1u);
  EXPECT_EQ(ex->sent[0].body, "OK");
  EXPECT_EQ(ex->sent[0].header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(ex->body_reads, 0);  // the body is not read
}

// A configured password is needed for a pass: the same header that gives 302 here gives 401 on a
// state without one.
TEST(Router, LoginRedirectsOnlyWithTheAdminPassword) {
  config::Config cfg = config::config_default();
  cfg.api.admin_password = "pw";
  auto state = make_test_api_state(cfg);
  http::Response ok = route(state, {.target = "/login", .headers = {{"Authorization", "Basic eDpwdw=="}}});  // x:pw
  EXPECT_EQ(ok.status, 302);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.header("Location"), "/");
  http::Response wrong = route(state, {.target = "/login", .headers = {{"Authorization", "Basic eDpubw=="}}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "This action requires admin access.");
  EXPECT_EQ(wrong.header("WWW-Authenticate"), "Basic realm=\"ORVEL Gateway\"");
  // Without an admin password it is always the challenge.
  EXPECT_EQ(route(make_test_api_state(), {.target = "/login", .headers = {{"Authorization", "Basic eDpwdw=="}}}).status,
            401);
}

TEST(WalletRequestCheck, Table) {
  struct Case {
    std::vector<http::Header> headers;
    bool passes;
  } cases[] = {
      {{{"X-Tovik-Wallet", "1"}, {"Content-Type", "application/json"}}, true},
      {{{"X-Tovik-Wallet", "1"}, {"Content-Type", "APPLICATION/JSON; charset=utf-8"}}, true},
      {{{"X-Tovik-Wallet", "true"}, {"Content-Type", "application/json"}}, false},
      {{{"X-Tovik-Wallet", "1 "}, {"Content-Type", "application/json"}}, false},
      {{{"X-Tovik-Wallet", "1"}}, false},
      {{{"X-Tovik-Wallet", "1"}, {"Content-Type", "text/plain"}}, false},
      {{{"Content-Type", "application/json"}}, false},
      {{{"X-Tovik-Wallet", "1"},
        {"Content-Type", "application/json"},
        {"Origin", "http://127.0.0.1:8080"},
        {"Host", "127.0.0.1:8080"}},
       true},
      {{{"X-Tovik-Wallet", "1"},
        {"Content-Type", "application/json"},
        {"Origin", "http://LocalHost:8080/x"},
        {"Host", "localhost:8080"}},
       true},
      {{{"X-Tovik-Wallet", "1"},
        {"Content-Type", "application/json"},
        {"Origin", "http://127.0.0.1:8080"},
        {"Host", "localhost:8080"}},
       false},
      {{{"X-Tovik-Wallet", "1"},
        {"Content-Type", "application/json"},
        {"Origin", "http://127.0.0.1:8080"},
        {"Host", "127.0.0.1"}},
       false},
      {{{"X-Tovik-Wallet", "1"}, {"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:8080"}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The row index is the failure message, since a row has no name of its own.
    EXPECT_EQ(check_wallet_request(http::make_test_request({.headers = cases[i].headers})), cases[i].passes) << i;
  }
}

// The operation "nope" is used throughout, so each status shows which step answered: 403 and 400
// come before the name is looked up, and 404 appears once both earlier steps pass.
TEST(WalletRoutes, RequestCheckThenBodyThenOperation) {
  auto state = make_test_api_state();
  const std::vector<http::Header> good = {{"X-Tovik-Wallet", "1"}, {"Content-Type", "application/json"}};
  http::Response r = route(state, {.method = "POST", .target = "/api/wallet/nope", .body = "{}"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"ok":false,"error":"Refused: not from this dashboard."})");
  // "[]" and "null" are valid JSON but not objects, and are refused just like empty, malformed and
  // cut-off text.
  for (std::string body : {"[]", "null", "", "not json", "{\"a\":"}) {
    r = route(state, {.method = "POST", .target = "/api/wallet/nope", .headers = good, .body = body});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"ok":false,"error":"Bad request body."})");
  }
  r = route(state, {.method = "POST", .target = "/api/wallet/nope", .headers = good, .body = "{}"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found");
}

// The prefix is removed repeatedly: "/api/wallet//api/wallet/send/cancel" becomes
// "/api/wallet/send/cancel" and then "send/cancel". With nothing after the prefix the name is
// empty.
TEST(WalletRoutes, OperationNameDropsEveryLeadingPrefix) {
  EXPECT_EQ(wallet_operation("/api/wallet/backup"), "backup");
  EXPECT_EQ(wallet_operation("/api/wallet/send/prepare"), "send/prepare");
  EXPECT_EQ(wallet_operation("/api/wallet//api/wallet/send/cancel"), "send/cancel");
  EXPECT_EQ(wallet_operation("/api/wallet/"), "");
}

TEST(Checks, EachKindAsTheRouteTableNamesIt) {
  config::Config cfg = config::config_default();
  cfg.api.admin_password = "pw";
  auto state = make_test_api_state(cfg);
  // The remote caller has neither token nor credentials. The local one has a localhost Host and
  // the token but no password, which is why Admin is the one check it fails.
  auto remote = http::make_test_request({.headers = {{"Host", "gw:8080"}}, .peer = "10.0.0.2"});
  auto local = http::make_test_request({.headers = {{"Host", "localhost:8080"}, {"X-Tovik-Csrf", kTestToken}}});
  struct Case {
    Check check;
    uint16_t remote_status;  // 0: passes
    bool local_passes;
  } cases[] = {
      {Check::None, 0, true},
      {Check::LocalOrAdmin, 401, true},
      {Check::Admin, 401, false},
      {Check::DashboardCsrf, 403, true},
      {Check::DashboardOrAdmin, 401, true},
      {Check::DashboardOrPassword, 401, true},
  };
  for (const auto& c : cases) {
    auto refused = run_check(c.check, "refusal", "wrong", *state, remote);
    // run_check gives back a reply when it refuses and nothing when the request may go on; 0
    // stands for the second case.
    EXPECT_EQ(refused ? refused->status : 0, c.remote_status) << int(c.check);
    EXPECT_EQ(!run_check(c.check, "refusal", "wrong", *state, local), c.local_passes) << int(c.check);
  }
  EXPECT_EQ(run_check(Check::DashboardCsrf, "Only here.", "", *state, remote)->body,
            R"({"ok":false,"error":"Only here."})");
}

}  // namespace
}  // namespace kovan_gateway::api

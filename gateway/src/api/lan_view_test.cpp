/*
 * Tests the network view at three levels: single requests handed to handle_lan_request with a
 * recorded reply, the stripped JSON compared with the full snapshot, and real servers started and
 * stopped on bound ports. SnapshotFixture supplies the state and the seams, and answer turns a
 * request description into the response that was sent. The server tests share the LAN_VIEW_SERVER
 * slot, so their fixture stops the view after each test.
 */
#include "api/lan_view.h"

#include <gtest/gtest.h>

#include <fstream>

#include "api/lan_checks.h"
#include "api/pages.h"
#include "api/snapshot_testing.h"
#include "http/helpers.h"
#include "net/socket.h"

namespace kovan_gateway::api {
namespace {

namespace http = kovan::http;
using testing::SnapshotFixture;

// Runs one request through the gate and the routes without a socket and expects exactly one reply.
// If none was sent, the expectation fails and an empty response is returned, so front() is not
// called on an empty list.
http::Response answer(SnapshotFixture& f, http::TestRequest spec) {
  std::shared_ptr<http::RecordingExchange> ex;
  auto request = http::make_test_request(spec, &ex);
  handle_lan_request(*f.state, request, f.seams);
  EXPECT_EQ(ex->sent.size(), 1u);
  return ex->sent.empty() ? http::Response{} : ex->sent.front();
}

// Keeps the stored order, so comparing two lists also checks where each member sits.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

const http::Header kFrame{"X-Frame-Options", "DENY"};
const http::Header kReferrer{"Referrer-Policy", "no-referrer"};

bool has_view_headers(const http::Response& r) {
  // The two headers must be the last ones, in the order handle_lan_request adds them. The size
  // test comes first because size() - 2 would wrap around with fewer than two headers.
  return r.headers.size() >= 2 && r.headers[r.headers.size() - 2] == kFrame && r.headers.back() == kReferrer;
}

TEST(LanView, GateRefusalsInOrderWithoutTheViewHeaders) {
  SnapshotFixture f;
  const std::vector<http::Header> good_host = {{"Host", "192.168.1.5:7153"}};
  struct Case {
    std::string peer, method, target;
    std::vector<http::Header> headers;
    uint16_t status;
    std::string_view body;
  } cases[] = {
      // The peer comes first, whatever the method, path or headers.
      {"8.8.8.8", "GET", "/stats.json", good_host, 403, kLanPeerRefused},
      {"8.8.8.8", "POST", "/nowhere", {{"X-Forwarded-For", "10.0.0.1"}}, 403, kLanPeerRefused},
      {"::ffff:8.8.8.8", "GET", "/", good_host, 403, kLanPeerRefused},
      {"2001:db8::1", "GET", "/", good_host, 403, kLanPeerRefused},
      {"", "GET", "/", good_host, 403, kLanPeerRefused},
      // Then the proxy headers, before the Host and the method.
      {"192.168.1.20",
       "GET",
       "/",
       {{"Host", "192.168.1.5"}, {"X-Forwarded-For", "203.0.113.9"}},
       403,
       kLanProxyRefused},
      {"192.168.1.20", "POST", "/", {{"Host", "evil.example"}, {"forwarded", ""}}, 403, kLanProxyRefused},
      {"10.0.0.7", "GET", "/", {{"Host", "192.168.1.5"}, {"X-Real-IP", "1.2.3.4"}}, 403, kLanProxyRefused},
      {"10.0.0.7", "GET", "/", {{"Host", "192.168.1.5"}, {"X-Forwarded-Host", "x"}}, 403, kLanProxyRefused},
      // Then the Host, before the method.
      {"192.168.1.20", "POST", "/", {{"Host", "gateway.lan"}}, 421, kLanHostRefused},
      {"192.168.1.20", "GET", "/", {}, 421, kLanHostRefused},
      {"192.168.1.20", "GET", "/", {{"Host", "  "}}, 421, kLanHostRefused},
      {"fd12::1", "GET", "/", {{"Host", "a_b.local"}}, 421, kLanHostRefused},
      {"fe80::1", "GET", "/", {{"Host", "[::1]x"}}, 421, kLanHostRefused},
  };
  for (const auto& c : cases) {
    auto r = answer(f, {.method = c.method, .target = c.target, .headers = c.headers, .peer = c.peer});
    EXPECT_EQ(r.status, c.status) << c.peer << " " << c.method << " " << c.target;
    // Peer and proxy refusals share status 403, so only the body tells them apart.
    EXPECT_EQ(r.body, c.body) << c.peer;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_FALSE(r.header("X-Frame-Options")) << c.peer;
    EXPECT_FALSE(r.header("Referrer-Policy")) << c.peer;
  }
}

TEST(LanView, MethodAndRoutesCarryTheViewHeaders) {
  SnapshotFixture f;
  const std::vector<http::Header> host = {{"Host", "192.168.1.5:7153"}};
  auto post = answer(f, {.method = "POST", .target = "/", .headers = host, .peer = "192.168.1.20"});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed");
  EXPECT_TRUE(has_view_headers(post));
  // HEAD is not treated as a GET without a body; it is refused like POST.
  EXPECT_EQ(answer(f, {.method = "HEAD", .target = "/", .headers = host, .peer = "10.1.2.3"}).status, 405);

  auto missing = answer(f, {.target = "/config", .headers = host, .peer = "192.168.1.20"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(has_view_headers(missing));
  // A loopback peer passes the gate, yet a path outside the view's own routes is still not found.
  EXPECT_EQ(answer(f, {.target = "/api/wallet/status", .headers = host, .peer = "127.0.0.1"}).status, 404);

  // Also shows that a format other than json gives the page, that an upper-case .LOCAL host is
  // accepted and that an IPv6 loopback peer passes.
  auto page = answer(f, {.target = "/?format=html", .headers = {{"Host", "GATEWAY.LOCAL"}}, .peer = "::1"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, dashboard_page());
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(has_view_headers(page));

  for (const char* target : {"/stats.json", "/?format=json", "/stats.json?format=html"}) {
    auto json = answer(f, {.target = target, .headers = {{"Host", "[fe80::1]:7153"}}, .peer = "::ffff:10.0.0.7"});
    EXPECT_EQ(json.status, 200) << target;
    EXPECT_EQ(json.header("Content-Type"), "application/json") << target;
    EXPECT_EQ(json.header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_TRUE(has_view_headers(json));
    Json doc = Json::parse(json.body);
    EXPECT_EQ(doc["view_only"], true);
    EXPECT_TRUE(doc["csrf"].is_null());
    // Searches the raw body, so the token would be found under any member, not just under "csrf".
    EXPECT_EQ(json.body.find(testing::kToken), std::string::npos) << "the dashboard token leaked";
  }
}

TEST(LanView, StatusJsonIsTheSnapshotWithoutItsPrivateMembers) {
  SnapshotFixture f;
  // A pending payout notice: the view must not show it.
  std::ofstream(f.dir / "payout_change_notice.json") << R"({"at":1700000000,"from":"bc1qold","to":"bc1qnew"})";
  const Json full = f.snapshot(true);
  // Without a notice in the full snapshot, its absence from the view would prove nothing.
  ASSERT_TRUE(full.contains("payout_change"));
  const Json view = lan_status_json(*f.state, f.seams);

  // "csrf" (null) takes the place of "payout_change", "view_only" comes last.
  std::vector<std::string> expected = keys_of(full);
  const auto notice = std::find(expected.begin(), expected.end(), "payout_change");
  // The expected order replays the removal by hand: csrf, which must be last here, overwrites
  // payout_change, its old place is dropped, and view_only is appended.
  ASSERT_EQ(expected.back(), "csrf");
  *notice = "csrf";
  expected.pop_back();
  expected.push_back("view_only");
  EXPECT_EQ(keys_of(view), expected);
  const auto csrf = std::find(expected.begin(), expected.end(), "csrf");
  // Names the neighbours outright, so the position of csrf is also checked without relying on the
  // replayed list.
  EXPECT_EQ(*(csrf - 1), "coinbaser");
  EXPECT_EQ(*(csrf + 1), "sia4");
  EXPECT_TRUE(view["csrf"].is_null());
  EXPECT_EQ(view["view_only"], true);
  // One member went and one came, so the count is unchanged.
  EXPECT_EQ(view.size(), full.size());
}

// The server side: the slot, the bind, the thread, and a stop that frees
// the port at once. Binds real loopback-reachable ports.
class LanViewServerTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has ended the test early, so no server stays in the slot for the next
  // test.
  void TearDown() override { stop_lan_view(); }

  // Listening on port 0 makes the system choose a port; the listener closes on return, which
  // leaves the number for the test to bind.
  static uint16_t free_port() {
    auto listener = kovan::net::listen_tcp(kovan::net::SocketAddress::loopback_v4(0));
    EXPECT_TRUE(listener);
    return kovan::net::local_address(listener->get())->port();
  }

  SnapshotFixture f;
};

TEST_F(LanViewServerTest, StartTwiceIsOneServerAndStopFreesThePortAtOnce) {
  const uint16_t port = free_port();
  EXPECT_EQ(start_lan_view(f.state, port), std::nullopt);
  ASSERT_TRUE(lan_view_running());
  // Kept only as an identity: finding the same pointer after two more starts shows that the slot
  // was not refilled.
  const LanViewServer* first = kovan::lock_or_recover(LAN_VIEW_SERVER)->get();
  EXPECT_EQ(start_lan_view(f.state, port), std::nullopt);
  EXPECT_EQ(start_lan_view(f.state, free_port()), std::nullopt);  // another port changes nothing
  EXPECT_EQ(kovan::lock_or_recover(LAN_VIEW_SERVER)->get(), first);

  // Binding the same port straight after each stop would fail if stop_lan_view returned before the
  // listening socket was closed.
  for (int round = 0; round < 3; ++round) {
    stop_lan_view();
    EXPECT_FALSE(lan_view_running());
    stop_lan_view();  // stopping a stopped view does nothing
    EXPECT_EQ(start_lan_view(f.state, port), std::nullopt) << "round " << round;
    EXPECT_TRUE(lan_view_running());
  }
}

TEST_F(LanViewServerTest, ABindFailureLeavesTheViewOff) {
  const uint16_t port = free_port();
  // Occupies the port on the wildcard address that the view binds too, so the two must clash.
  auto taken = kovan::net::listen_tcp(kovan::net::SocketAddress::from_ip_text("0.0.0.0", port).value());
  ASSERT_TRUE(taken);
  auto failure = start_lan_view(f.state, port);
  ASSERT_TRUE(failure);
  // rfind with position 0 tests for a prefix; the reason that follows it is left open.
  EXPECT_EQ(failure->rfind(fmt::format("could not listen on port {}: 0.0.0.0:{}: ", port, port), 0), 0u) << *failure;
  EXPECT_FALSE(lan_view_running());
  // Once the port is released the same call succeeds, so the failed start left neither a filled
  // slot nor a held lock behind.
  taken->reset();
  EXPECT_EQ(start_lan_view(f.state, port), std::nullopt);
}

}  // namespace
}  // namespace kovan_gateway::api

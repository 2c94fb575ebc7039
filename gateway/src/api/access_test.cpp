/*
 * Pins which requests the access checks let through and the exact replies that the others get.
 * Most tests walk a table and print the row's inputs on failure, so a new case is one more row.
 * The helpers build the credentials, the configuration and the request, and an empty header text
 * in a row stands for a header that is absent. The host and comparison tables cover the pieces
 * that the later request tables and reply tests rely on.
 */
#include "api/access.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "api/api_testing.h"
#include "http/helpers.h"

namespace kovan_gateway::api {
namespace {

namespace http = kovan::http;

// The macro's length includes the zero that sodium writes at the end, and sodium aborts the
// program when the buffer is smaller. "u:pw" needs 9 bytes and leaves 8 characters.
std::string base64(std::string_view plain) {
  std::string out(sodium_base64_ENCODED_LEN(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// An empty password gives the gateway without admin access; the rest of the configuration stays at
// its defaults.
config::Config with_password(std::string password) {
  config::Config c = config::config_default();
  c.api.admin_password = std::move(password);
  return c;
}

// A request from `peer` with the headers that are not empty texts.
http::Request request(std::string peer, std::vector<http::Header> headers) {
  // Dropping the empty ones lets a table row say "not sent" with "". A header that is sent with an
  // empty value therefore cannot be tested through this helper.
  std::vector<http::Header> kept;
  for (auto& h : headers) {
    if (!h.value.empty()) kept.push_back(std::move(h));
  }
  return http::make_test_request({.headers = std::move(kept), .peer = std::move(peer)});
}

TEST(HostOf, Table) {
  struct Case {
    std::string value, host;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1"},
      {"localhost", "localhost"},
      {"[::1]:8080", "::1"},
      {"[::1]", "::1"},
      {"[::1", "[::1"},
      {"http://127.0.0.1:8080/config", "127.0.0.1"},
      {"http://localhost/config", "localhost/config"},  // a path is not cut off
      {"http://localhost", "localhost"},
      {"http://[::1]:8080/x", "::1"},
      {"a://b://c", "b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.value), c.host) << c.value;
}

TEST(ConstantTimeEqual, Table) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes: "\0"s is one byte long, while the plain literal would
  // become an empty string. For "a\0"s against "a" the padded bytes agree, so only the lengths, 2
  // ^ 1 = 3, tell them apart.
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},     {"abc", "abc", true}, {"abc", "abd", false},  {"abc", "ab", false},
      {"", "\0"s, false}, {"a\0"s, "a", false}, {"abc", "abc ", false}, {"\xff", "\xff", true},
  };
  // Both orders are checked because the shorter text is padded on whichever side it stands.
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// The rows fail at different steps: the scheme's exact spelling, the base64 padding, the missing
// colon, or the comparison. "a:b:pw" decodes well but yields the password "b:pw". Extra blanks
// around the encoded part are trimmed and do no harm, whereas a blank inside it, as in "u:pw ",
// belongs to the password.
TEST(CheckBasicAuth, Table) {
  const auto cfg = with_password("pw");
  struct Case {
    std::string authorization;  // empty: no header
    bool passes;
  } cases[] = {
      {"Basic " + base64("user:pw"), true},
      {"Basic " + base64(":pw"), true},  // any user name passes
      {"Basic  " + base64("u:pw") + " \t", true},
      {"Basic " + base64("\xff:pw"), true},  // a user name that is no UTF-8
      {"Basic " + base64("a:b:pw"), false},  // the password is all after the first colon
      {"Basic " + base64("u:pw "), false},
      {"Basic " + base64("userpw"), false},
      {"basic " + base64("u:pw"), false},
      {"Bearer " + base64("u:pw"), false},
      {"Basic dTpwdw", false},  // "u:pw" without its padding
      {"Basic dTpwdw=", false},
      {"Basic !!!!", false},
      {"Basic", false},
      {"", false},
  };
  // The peer is outside loopback on purpose: the password alone decides, wherever the request
  // comes from.
  for (const auto& c : cases) {
    EXPECT_EQ(check_basic_auth(cfg, request("10.0.0.9", {{"Authorization", c.authorization}})), c.passes)
        << c.authorization;
  }
  // Without an admin password nobody passes.
  EXPECT_FALSE(check_basic_auth(with_password(""), request("10.0.0.9", {{"Authorization", "Basic " + base64("u:")}})));
}

// Each refused row breaks one condition and leaves the others in order, so a failure points at the
// check that changed. Names are compared byte for byte, which is why "LOCALHOST" is refused. A
// "null" origin counts as present and is no loopback name.
TEST(LocalDashboard, Table) {
  struct Case {
    std::string peer, host, origin, referer;
    bool local;
  } cases[] = {
      {"127.0.0.1", "localhost:8080", "", "", true},
      {"127.0.0.1", "LOCALHOST:8080", "", "", false},
      {"127.0.0.1", "  localhost:8080 ", "", "", true},  // Host is trimmed
      {"127.0.0.2", "127.0.0.1", "", "", true},
      {"::1", "[::1]:8080", "", "", true},
      {"::1", "[::1:8080", "", "", false},
      // An IPv4 client of a dual-stack listener is this PC.
      {"::ffff:127.0.0.1", "127.0.0.1:8080", "", "", true},
      {"::ffff:192.168.1.5", "localhost", "", "", false},
      {"192.168.1.5", "localhost", "", "", false},
      {"", "localhost", "", "", false},
      {"127.0.0.1", "", "", "", false},
      {"127.0.0.1", "evil.example:8080", "", "", false},
      {"127.0.0.1", "localhost:8080", "http://localhost", "", true},
      {"127.0.0.1", "localhost:8080", "http://evil.example", "", false},
      {"127.0.0.1", "localhost:8080", "null", "", false},
      {"127.0.0.1", "localhost:8080", "", "http://127.0.0.1:8080/config", true},
      {"127.0.0.1", "localhost", "", "http://localhost/config", false},  // no port: the path stays on the host
      {"127.0.0.1", "localhost", "", "http://evil.example/", false},
  };
  // All three headers are passed for every row, and `request` leaves out those whose text is
  // empty.
  for (const auto& c : cases) {
    EXPECT_EQ(
        is_local_dashboard_request(request(c.peer, {{"Host", c.host}, {"Origin", c.origin}, {"Referer", c.referer}})),
        c.local)
        << c.peer << " " << c.host << " " << c.origin << " " << c.referer;
  }
}

// The token has to match exactly: one added blank or one missing first character fails, since the
// header is not trimmed. A right token does not help a peer outside loopback, nor a request
// without a peer.
TEST(DashboardCsrf, Table) {
  auto state = make_test_api_state();
  const std::string token = kTestToken;
  struct Case {
    std::string peer, host, origin, token;
    bool passes;
  } cases[] = {
      {"127.0.0.1", "", "", token, true},  // neither Host nor Referer is looked at
      {"127.0.0.1", "evil.example", "", token, true},
      {"::1", "", "http://[::1]:8080", token, true},
      {"127.0.0.1", "", "http://localhost:8080", token, true},
      {"127.0.0.1", "", "http://evil.example", token, false},
      {"127.0.0.1", "", "", token + " ", false},
      {"127.0.0.1", "", "", token.substr(1), false},
      {"127.0.0.1", "", "", "", false},
      {"10.0.0.1", "", "", token, false},
      {"", "", "", token, false},
  };
  // `kTokenHeader.data()` may serve as a C string only because the view covers a whole literal,
  // which ends in a zero.
  for (const auto& c : cases) {
    EXPECT_EQ(check_dashboard_csrf(
                  *state, request(c.peer, {{"Host", c.host}, {"Origin", c.origin}, {kTokenHeader.data(), c.token}})),
              c.passes)
        << c.peer << " " << c.origin << " " << c.token;
  }
}

// In the "rebound.example" row the peer is loopback, so the Host name alone has to stop the token
// from being shown.
TEST(TokenMayBeShown, LoopbackPeerAndLoopbackHost) {
  struct Case {
    std::string peer, host;
    bool shown;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:8080", true},
      {"::1", "[::1]:8080", true},
      {"::ffff:127.0.0.1", "localhost:8080", true},
      // A page of another site whose name resolves to 127.0.0.1.
      {"127.0.0.1", "rebound.example:8080", false},
      {"127.0.0.1", "", false},
      {"10.0.0.1", "localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_may_be_shown(request(c.peer, {{"Host", c.host}})), c.shown) << c.peer << " " << c.host;
  }
}

TEST(RequireAdmin, Replies) {
  const std::string right = "Basic " + base64("admin:pw");
  // No admin password: 403 with the route's text, whatever the credentials.
  auto none = require_admin(with_password(""), request("10.0.0.1", {{"Authorization", right}}), "Set one.");
  // ASSERT ends the test here when nothing was returned; the lines below would otherwise read an
  // empty optional.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 403);
  EXPECT_EQ(none->body, "Set one.");
  // Comparing with a plain 403 reply shows that no "WWW-Authenticate" header was added.
  EXPECT_EQ(none->headers, http::text_response(403, "").headers);

  const auto cfg = with_password("pw");
  // An empty optional means the handler may go on, so EXPECT_FALSE is the admitted case in these
  // tests.
  EXPECT_FALSE(require_admin(cfg, request("10.0.0.1", {{"Authorization", right}}), "Set one."));
  // Missing credentials and a wrong password must get the same reply. The empty text becomes a
  // request without the header.
  for (std::string auth : {std::string(), "Basic " + base64("admin:no")}) {
    auto refused = require_admin(cfg, request("10.0.0.1", {{"Authorization", auth}}), "Set one.");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // The texts are spelled out instead of using the constants, so a changed constant shows up as
    // a failure.
    EXPECT_EQ(refused->body, "This action requires admin access.");
    EXPECT_EQ(refused->header("WWW-Authenticate"), "Basic realm=\"ORVEL Gateway\"");
  }
}

TEST(RequireDashboardOrAdmin, Replies) {
  const std::string token = kTestToken;
  auto open = make_test_api_state();
  // The token is right and only the peer is wrong, so this refusal comes from the loopback check.
  auto refused = require_dashboard_or_admin(*open, request("10.0.0.1", {{kTokenHeader.data(), token}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(
      refused->body,
      R"({"ok":false,"error":"This needs this PC's own dashboard, or the gateway admin password.","needs_admin":true})");
  EXPECT_FALSE(require_dashboard_or_admin(*open, request("127.0.0.1", {{kTokenHeader.data(), token}})));

  auto guarded = make_test_api_state(with_password("pw"));
  // With a password set, the message gains its first sentence; the status and the "needs_admin"
  // flag stay the same.
  refused = require_dashboard_or_admin(*guarded, request("10.0.0.1", {}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(
      refused->body,
      R"({"ok":false,"error":"Wrong or missing admin password. This needs this PC's own dashboard, or the gateway admin password.","needs_admin":true})");
  EXPECT_FALSE(
      require_dashboard_or_admin(*guarded, request("10.0.0.1", {{"Authorization", "Basic " + base64("x:pw")}})));
}

TEST(RequireDashboardOrPassword, Replies) {
  const std::string token = kTestToken;
  auto open = make_test_api_state();
  // Without a password the caller gets the first text and a 403, as no credentials could help.
  auto refused = require_dashboard_or_password(*open, request("10.0.0.1", {}), "Do it here.", "Wrong.");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"ok":false,"error":"Do it here."})");
  EXPECT_EQ(refused->header("Content-Type"), "application/json");
  // The texts "x" and "y" are never used, because the token admits the request before either is
  // needed.
  EXPECT_FALSE(require_dashboard_or_password(*open, request("::1", {{kTokenHeader.data(), token}}), "x", "y"));

  auto guarded = make_test_api_state(with_password("pw"));
  // With a password set, the same outside peer gets the second text and a 401, and the right
  // password then admits it.
  refused = require_dashboard_or_password(*guarded, request("10.0.0.1", {{"Authorization", "Basic " + base64("x:no")}}),
                                          "Do it here.", "Wrong.");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, R"({"ok":false,"error":"Wrong."})");
  EXPECT_FALSE(require_dashboard_or_password(
      *guarded, request("10.0.0.1", {{"Authorization", "Basic " + base64("x:pw")}}), "Do it here.", "Wrong."));
}

TEST(ReplyHelpers, ErrorsUrlAndToken) {
  // The quote inside the second text checks that the texts are escaped as JSON and not pasted into
  // the body.
  auto r = errors_response(400, {"a", "b\"c"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"ok":false,"errors":["a","b\"c"]})");
  EXPECT_EQ(http_url("192.168.1.5", 7153), "http://192.168.1.5:7153");
  // Two tokens are drawn so that a fixed value would fail. The 32 lower-case hexadecimal digits
  // stand for 16 bytes, and npos means no other character was found.
  const std::string a = new_token(), b = new_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kovan_gateway::api

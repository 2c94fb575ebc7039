// The settings routes and the payout notice's dismissal through the router:
// who may read and save, the form token, the reply of a save and the file
// it leaves behind.
#include "api/settings_routes.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "api/api_testing.h"
#include "api/pages.h"
#include "api/payout_notice.h"
#include "http/helpers.h"
#include "settings/payout_notice.h"
#include "settings/settings_testing.h"

namespace kovan_gateway::api {
namespace {

namespace http = kovan::http;
using settings::testing::base_config_text;
using settings::testing::kAddressA;
using settings::testing::kAddressB;
using settings::testing::load_or_fail;
using settings::testing::patched;

// Must equal the admin_password in the configuration patches below, or the admin cases would turn
// into 401.
constexpr const char* kPassword = "hunter2";

// Builds the value of an Authorization header from "user:password".
std::string basic(std::string_view user_password) {
  // The length macro counts the terminating NUL that sodium writes: ten input bytes need 16
  // characters plus one, so 17.
  std::string out(sodium_base64_ENCODED_LEN(user_password.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(user_password.data()),
                    user_password.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL, which would otherwise become part of the header value.
  out.resize(out.size() - 1);
  return "Basic " + out;
}

// How a caller reaches the dashboard.
struct Caller {
  // Peer and Host are separate so that a case can pair a loopback connection with a foreign host
  // name.
  std::string peer = "127.0.0.1";
  std::string host = "127.0.0.1:8080";
  std::string authorization;  // empty: none
};

const Caller kLocal{};
const Caller kRemote{"192.168.1.30", "192.168.1.5:8080", ""};
const Caller kRemoteAdmin{"192.168.1.30", "192.168.1.5:8080", basic(std::string("admin:") + kPassword)};
const Caller kRemoteWrong{"192.168.1.30", "192.168.1.5:8080", basic("admin:nope")};
// The right peer, but a page of another site whose name resolves here.
const Caller kRebound{"127.0.0.1", "evil.example:8080", ""};

// Gives each test a scratch configuration file and a state loaded from the same text. use() has to
// run before call(), which needs the state, and may run again to start over with another api
// section.
class SettingsRoutes : public settings::testing::ScratchDir {
 public:
  // The argument is the JSON object for the "api" section, such as {"modify_conf": true}, and is
  // laid over the base configuration.
  void use(std::string_view api_patch) {
    config_text_ = patched(base_config_text(), std::string(R"({"api": )") + std::string(api_patch) + "}");
    state_ = make_test_api_state(load_or_fail(config_text_));
    state_->config_path = path("gateway.json");
    // The file starts out identical to config_text_, so a later comparison with it shows whether a
    // request touched the file. The unusual mode lets a test see that a rewrite keeps it.
    write_file(state_->config_path, config_text_, 0640);
  }

  // Goes through dispatch, so the route table and its checks run, but returns the RouteReply
  // itself: the restart flag can be tested without restarting anything.
  RouteReply call(const std::string& method, const std::string& target, const Caller& who, std::string body = {},
                  std::vector<http::Header> extra = {}) {
    std::vector<http::Header> headers{{"Host", who.host}};
    // An empty string means that no header is sent, which is not the same as sending an empty one.
    if (!who.authorization.empty()) headers.push_back({"Authorization", who.authorization});
    for (auto& h : extra) headers.push_back(std::move(h));
    auto request = http::make_test_request(
        {.method = method, .target = target, .headers = std::move(headers), .peer = who.peer, .body = std::move(body)});
    return dispatch(state_, request);
  }

  // Does no form encoding, so it suits values without reserved characters; a test that needs
  // encoding writes its own body.
  std::string form(std::string_view address, std::string_view token = kTestToken) {
    return "csrf=" + std::string(token) + "&mining_pool_address=" + std::string(address);
  }

 protected:
  std::string config_text_;
  ApiStatePtr state_;
};

// Being local and being admin are separate rights. The remote admin reads both pages without
// modify_conf but cannot save, and modify_conf without a configured password still gives a remote
// caller 403. The rebound caller has a loopback peer, yet its Host makes it count as remote.
TEST_F(SettingsRoutes, WhoMayReadAndSave) {
  struct Case {
    const char* api;  // the configuration's api section
    const Caller* who;
    uint16_t page, json, save;  // GET /config, GET /config.json, POST /config (a form that changes nothing)
    const char* save_body;      // the save's body, when it is not the JSON reply
  } cases[] = {
      {R"({})", &kLocal, 200, 200, 200, nullptr},
      {R"({})", &kRemote, 403, 403, 403, "Saving settings requires api.modify_conf to be set."},
      {R"({})", &kRebound, 403, 403, 403, "Saving settings requires api.modify_conf to be set."},
      {R"({"admin_password": "hunter2"})", &kRemoteAdmin, 200, 200, 403,
       "Saving settings requires api.modify_conf to be set."},
      {R"({"modify_conf": true})", &kRemote, 403, 403, 403, "The settings page requires api.admin_password to be set."},
      {R"({"modify_conf": true, "admin_password": "hunter2"})", &kRemoteWrong, 401, 401, 401,
       "This action requires admin access."},
      {R"({"modify_conf": true, "admin_password": "hunter2"})", &kRemoteAdmin, 200, 200, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.api) + " from " + c.who->peer + " " + c.who->host);
    // Each row starts with a new state and a fresh file, so no row depends on the one before.
    use(c.api);
    RouteReply page = call("GET", "/config", *c.who);
    EXPECT_EQ(page.response.status, c.page);
    if (c.page == 200) {
      EXPECT_EQ(page.response.body, settings_page());
    } else if (c.page == 403) {
      EXPECT_EQ(page.response.body, kSettingsPageRefusal);
    } else {
      EXPECT_EQ(page.response.header("WWW-Authenticate"), "Basic realm=\"ORVEL Gateway\"");
    }
    EXPECT_EQ(call("GET", "/config.json", *c.who).response.status, c.json);

    // Address A is already the configured one, so even an accepted save has nothing to change: it
    // answers ok with restart false, and the file stays as it was in each row.
    RouteReply save = call("POST", "/config", *c.who, form(kAddressA));
    EXPECT_EQ(save.response.status, c.save);
    EXPECT_FALSE(save.restart_after_send);
    EXPECT_EQ(save.response.body, c.save_body ? c.save_body : R"({"ok":true,"restart":false})");
    EXPECT_EQ(read_file(state_->config_path), config_text_);
  }
}

// Both callers may read, but without modify_conf only the local one may save. Once modify_conf is
// on, the remote admin is editable too.
TEST_F(SettingsRoutes, SettingsJsonSaysWhoMaySave) {
  use(R"({"admin_password": "hunter2"})");
  for (const Caller* who : {&kLocal, &kRemoteAdmin}) {
    // The query is there to show that it plays no part in matching the path.
    RouteReply r = call("GET", "/config.json?x=1", *who);
    ASSERT_EQ(r.response.status, 200);
    EXPECT_EQ(r.response.header("Content-Type"), "application/json");
    const auto json = nlohmann::ordered_json::parse(r.response.body);
    // Pins the number of members, so adding or dropping a setting in the JSON has to be done here
    // as well.
    EXPECT_EQ(json.size(), 24u);
    EXPECT_EQ(json["editable"], who == &kLocal);
    EXPECT_EQ(json["bitcoind_rpcuser"], "");
    EXPECT_EQ(json["config_path"], state_->config_path);
    EXPECT_EQ(json["csrf"], kTestToken);
    EXPECT_EQ(json["mining_pool_address"], kAddressA);
  }
  use(R"({"admin_password": "hunter2", "modify_conf": true})");
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/config.json", kRemoteAdmin).response.body)["editable"], true);
}

// The first three bodies carry no token, a different one, and an empty one followed by the right
// one with a letter too many. The last has a matching token and a bad address: its 400 shows that
// the request got past the token to the settings code.
TEST_F(SettingsRoutes, TheFormTokenIsCheckedBeforeAnything) {
  use("{}");
  struct Case {
    std::string body;
    uint16_t status;
    std::string reply;
  } cases[] = {
      {"mining_pool_address=" + std::string(kAddressB), 403,
       R"({"ok":false,"errors":["Missing or stale form token."]})"},
      {form(kAddressB, "00112233445566778899aabbccddeefF"), 403,
       R"({"ok":false,"errors":["Missing or stale form token."]})"},
      {"csrf=&csrf=" + std::string(kTestToken) + "x&mining_pool_address=" + kAddressB, 403,
       R"({"ok":false,"errors":["Missing or stale form token."]})"},
      // Any matching "csrf" will do, also after a wrong one.
      {"csrf=wrong&csrf=" + std::string(kTestToken) + "&mining_pool_address=nonsense", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RouteReply r = call("POST", "/config", kLocal, c.body);
    EXPECT_EQ(r.response.status, c.status);
    // An empty expected reply means that the body is not compared for that row.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.response.body, c.reply);
    }
    EXPECT_FALSE(r.restart_after_send);
    EXPECT_EQ(read_file(state_->config_path), config_text_);
  }
}

// The posted address arrives as "+", the address and "%20", that is, with a blank on each side,
// and must be stored without them.
TEST_F(SettingsRoutes, ASavedAddressRewritesNoticesAndAsksForTheRestart) {
  use("{}");
  // Form-encoded, with blanks around the address and the other fields dropped.
  RouteReply r =
      call("POST", "/config", kLocal,
           "csrf=" + std::string(kTestToken) + "&stratum_listen_port=1&mining_pool_address=+" + kAddressB + "%20",
           {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.body, R"({"ok":true,"restart":true})");
  EXPECT_EQ(r.response.header("Content-Type"), "application/json");
  EXPECT_TRUE(r.restart_after_send);
  const std::string text = read_file(state_->config_path);
  EXPECT_NE(text.find(std::string("\"pool_address\": \"") + kAddressB + "\""), std::string::npos) << text;
  // The form also posted stratum_listen_port; the file must not have gained it.
  EXPECT_EQ(text.find("listen_port"), std::string::npos);
  // The rewrite must keep the permissions that use() gave the file.
  EXPECT_EQ(mode_of(state_->config_path), 0640u);
  // The notice is found from the configuration path and holds the old and the new payout address.
  const auto notice = settings::read_payout_change_notice(state_->config_path);
  EXPECT_EQ(notice["from"], kAddressA);
  EXPECT_EQ(notice["to"], kAddressB);

  // Refused edits answer 400 with the messages and leave the file alone.
  RouteReply bad = call("POST", "/config", kLocal, form("not-an-address"));
  EXPECT_EQ(bad.response.status, 400);
  const auto errors = nlohmann::json::parse(bad.response.body);
  EXPECT_EQ(errors["ok"], false);
  ASSERT_EQ(errors["errors"].size(), 1u);
  EXPECT_FALSE(bad.restart_after_send);
  // Compared with the text after the first save, not with config_text_, which the accepted save
  // has already made outdated.
  EXPECT_EQ(read_file(state_->config_path), text);
}

// The save reads the configuration file itself, so a deleted file fails it even though the
// settings are loaded in memory.
TEST_F(SettingsRoutes, AnUnreadableFileIsA500) {
  use("{}");
  ASSERT_EQ(::unlink(state_->config_path.c_str()), 0);
  RouteReply r = call("POST", "/config", kLocal, form(kAddressB));
  EXPECT_EQ(r.response.status, 500);
  // The second raw string needs the delimiter x because its text contains a parenthesis followed
  // by a quote, which would end a plain raw string.
  EXPECT_EQ(r.response.body, R"({"ok":false,"errors":["could not read )" + state_->config_path +
                                 R"x(: No such file or directory (os error 2)"]})x");
  // A failed save must not leave a new file in place of the missing one.
  EXPECT_FALSE(exists(state_->config_path));
  // The settings JSON still answers, from the settings in force.
  const auto json = nlohmann::json::parse(call("GET", "/config.json", kLocal).response.body);
  EXPECT_EQ(json["mining_pool_address"], kAddressA);
}

// The rows share one notice file, so their order matters: three refusals must leave it in place,
// the fourth row deletes it, and the fifth repeats the request with the file gone.
TEST_F(SettingsRoutes, DismissingTheNoticeNeedsThisDashboard) {
  use("{}");
  const std::string notice = settings::payout_notice_path(state_->config_path);
  write_file(notice, R"({"at":1,"from":"a","to":"b"})");
  struct Case {
    std::vector<http::Header> headers;
    std::string peer;
    uint16_t status;
    std::string body;
    bool deleted;
  } cases[] = {
      {{}, "127.0.0.1", 403, R"({"ok":false,"error":"only this PC's own dashboard can dismiss the notice"})", false},
      {{{"X-Tovik-Csrf", kTestToken}}, "192.168.1.30", 403, "", false},
      {{{"X-Tovik-Csrf", kTestToken}, {"Origin", "http://evil.example"}}, "127.0.0.1", 403, "", false},
      {{{"X-Tovik-Csrf", kTestToken}}, "127.0.0.1", 200, R"({"ok":true})", true},
      // Nothing left to dismiss: still fine.
      {{{"X-Tovik-Csrf", kTestToken}}, "127.0.0.1", 200, R"({"ok":true})", true},
  };
  for (const auto& c : cases) {
    // Host is the same in each row, so the outcome depends on the peer, the token and the Origin
    // alone.
    Caller who{c.peer, "127.0.0.1:8080", ""};
    RouteReply r = call("POST", "/api/payout-notice/dismiss", who, "", c.headers);
    EXPECT_EQ(r.response.status, c.status);
    // Rows with an empty body check the status and the file, not the wording.
    if (!c.body.empty()) {
      EXPECT_EQ(r.response.body, c.body);
    }
    EXPECT_EQ(!exists(notice), c.deleted);
  }
  // The route exists for POST alone, and a known path with the other method is 404, not 405.
  EXPECT_EQ(call("GET", "/api/payout-notice/dismiss", kLocal).response.status, 404);
}

// The page needs no right at all: a remote caller without credentials gets it.
TEST_F(SettingsRoutes, TheDashboardPageIsServedAtTheRoot) {
  use("{}");
  for (const char* target : {"/", "/?x=1"}) {
    RouteReply r = call("GET", target, kRemote);
    EXPECT_EQ(r.response.status, 200);
    EXPECT_EQ(r.response.body, dashboard_page());
    EXPECT_EQ(r.response.header("Content-Type"), "text/html; charset=utf-8");
  }
  EXPECT_EQ(call("POST", "/", kLocal).response.status, 404);
}

}  // namespace
}  // namespace kovan_gateway::api

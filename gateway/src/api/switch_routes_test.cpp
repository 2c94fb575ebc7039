// The quick Stratum switches through the router: the running server changes
// at once, the one key is saved, and a refused body changes nothing.
#include "api/switch_routes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/api_testing.h"
#include "http/helpers.h"
#include "util/log.h"

namespace kovan_gateway::api {
namespace {

namespace http = kovan::http;
namespace fs = std::filesystem;

// The tests compare this text byte for byte, so its spacing and key order matter. "16384" must
// occur once, as a test finds and replaces it, and sia_4byte_extranonce2 must be absent, so that
// the switch test sees the key being added.
constexpr const char* kFile =
    "{\n"
    "    \"bitcoind\": {\n"
    "        \"rpcurl\": \"http://127.0.0.1:8332\",\n"
    "        \"rpcuser\": \"u\",\n"
    "        \"rpcpassword\": \"p\"\n"
    "    },\n"
    "    \"mining\": {\n"
    "        \"pool_address\": \"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4\"\n"
    "    },\n"
    "    \"stratum\": {\n"
    "        \"vardiff_min\": 16384,\n"
    "        \"listen_port\": 3333\n"
    "    }\n"
    "}\n";

// Gives each test its own directory, state and configuration file. Requests go through
// route_request, so the route table and its guard are exercised along with the handlers.
class Switches : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kovan-switches-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The state comes before the file, since write() takes the path from it. The server is
    // therefore built without reading kFile, and its starting floor does not come from that text.
    state_ = make_test_api_state();
    state_->config_path = (dir_ / "orvel_gateway_config.json").string();
    write(kFile);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next request. Binary mode keeps the newlines as written.
  void write(const std::string& text) const { std::ofstream(state_->config_path, std::ios::binary) << text; }
  std::string file() const {
    std::ifstream f(state_->config_path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

  // A state-changing call of this PC's own dashboard.
  http::Response post(const std::string& target, const std::string& body) const {
    // Keeps hold of the exchange so that the recorded replies can be read after routing.
    std::shared_ptr<http::RecordingExchange> ex;
    auto request = http::make_test_request({.method = "POST",
                                            .target = target,
                                            .headers = {{"Host", "127.0.0.1:8080"}, {"X-Tovik-Csrf", kTestToken}},
                                            .body = body},
                                           &ex);
    route_request(state_, request);
    // Each request must be answered exactly once. With no reply at all, the empty Response lets
    // the test fail on its expectations and not crash on front().
    EXPECT_EQ(ex->sent.size(), 1u);
    return ex->sent.empty() ? http::Response{} : ex->sent.front();
  }

  // Reads the server's atomic directly, so a test can tell the running value from the one in the
  // file.
  uint64_t running_floor() const { return state_->stratum_server->vardiff_min.load(); }
  bool running_sia4() const { return state_->stratum_server->sia4_all.load(); }

  fs::path dir_;
  std::shared_ptr<ApiState> state_;
};

TEST_F(Switches, APresetChangesTheRunningFloorAndSavesIt) {
  // The capture must exist before the request, or the handler's log line would be missed.
  kovan::log::Capture log;
  http::Response r = post("/api/diff-preset", R"({"preset": "medium"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"preset":"medium","vardiff_min":8192,"saved":true,"save_error":null})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(running_floor(), 8192u);
  EXPECT_EQ(state_->stratum_server->vardiff_floor(), 8192u);
  std::string expected = kFile;
  // Swaps the five characters "16384" for the four of "8192". Comparing the whole file then proves
  // that the save left every other byte alone, including the spacing and the RPC settings.
  expected.replace(expected.find("16384"), 5, "8192");
  EXPECT_EQ(file(), expected);
  EXPECT_EQ(log.count(kovan::log::Level::Info,
                      "Share difficulty preset set to medium (floor 8192) for new miner connections"),
            1u);

  // A second choice must replace the first, in the server as well as in the reply.
  EXPECT_EQ(post("/api/diff-preset", R"({"preset":"low"})").body,
            R"({"ok":true,"preset":"low","vardiff_min":1024,"saved":true,"save_error":null})");
  EXPECT_EQ(running_floor(), 1024u);
}

TEST_F(Switches, RefusedBodiesChangeNothing) {
  const std::string preset_error = R"({"ok":false,"error":"body must contain only preset: low, medium or high"})";
  const std::string sia4_error = R"({"ok":false,"error":"body must contain only enabled: true or false"})";
  // The error member is a reference, so the two message strings have to be named locals that
  // outlive the array.
  struct Case {
    const char* target;
    const char* body;
    const std::string& error;
  } cases[] = {
      {"/api/diff-preset", R"({"preset": "Medium"})", preset_error},
      {"/api/diff-preset", R"({"preset": "medium", "x": 1})", preset_error},
      {"/api/diff-preset", R"({"preset": 8192})", preset_error},
      {"/api/diff-preset", R"({"level": "low"})", preset_error},
      {"/api/diff-preset", R"(["preset", "low"])", preset_error},
      {"/api/diff-preset", R"({"preset": "low")", preset_error},
      {"/api/diff-preset", "", preset_error},
      {"/api/sia4", R"({"enabled": "true"})", sia4_error},
      {"/api/sia4", R"({"enabled": 1})", sia4_error},
      {"/api/sia4", R"({"enabled": true, "preset": "low"})", sia4_error},
      {"/api/sia4", "{}", sia4_error},
      {"/api/sia4", "true", sia4_error},
  };
  // The bodies cover a name in the wrong case, an extra member, a wrong type, another name, a
  // value that is no object, cut-off JSON and empty text. For each switch they all lead to the
  // same message.
  for (const auto& c : cases) {
    http::Response r = post(c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.error) << c.body;
  }
  // Looked at once after all the cases, which share one state and one file: the floor is still
  // 16384, the flag is off and the file is unchanged.
  EXPECT_EQ(running_floor(), 16384u);
  EXPECT_FALSE(running_sia4());
  EXPECT_EQ(file(), kFile);
}

TEST_F(Switches, TheExtranonce2SwitchFlipsTheRunningFlagAndSavesIt) {
  kovan::log::Capture log;
  EXPECT_EQ(post("/api/sia4", R"({"enabled": true})").body,
            R"({"ok":true,"enabled":true,"saved":true,"save_error":null})");
  EXPECT_TRUE(running_sia4());
  // kFile lacks this key, so the save has to add it as the last member of "stratum", with a comma
  // after 3333 and the file's own indentation. The closing braces in the expected text pin that
  // position.
  EXPECT_NE(file().find("        \"listen_port\": 3333,\n        \"sia_4byte_extranonce2\": true\n    }\n}\n"),
            std::string::npos);
  EXPECT_EQ(post("/api/sia4", R"({"enabled": false})").body,
            R"({"ok":true,"enabled":false,"saved":true,"save_error":null})");
  EXPECT_FALSE(running_sia4());
  // Now the key exists, and the save has to change its value.
  EXPECT_NE(file().find("\"sia_4byte_extranonce2\": false"), std::string::npos);
  EXPECT_EQ(log.count(kovan::log::Level::Info, "SC1 / Sia 4-byte extranonce2 switched ON for new miner connections"),
            1u);
  EXPECT_EQ(log.count(kovan::log::Level::Info, "SC1 / Sia 4-byte extranonce2 switched OFF for new miner connections"),
            1u);
}

TEST_F(Switches, AFailedSaveKeepsTheRunningChange) {
  // Valid JSON, but listen_port is a string. The save must fail on it and leave the file exactly
  // as it was, while the request still gets status 200.
  const std::string refused = "{\"stratum\": {\"listen_port\": \"x\"}}";
  write(refused);
  http::Response r = post("/api/diff-preset", R"({"preset": "high"})");
  EXPECT_EQ(r.status, 200);
  auto reply = nlohmann::json::parse(r.body);
  EXPECT_EQ(reply["saved"], false);
  ASSERT_TRUE(reply["save_error"].is_string());
  EXPECT_FALSE(reply["save_error"].get<std::string>().empty());
  EXPECT_EQ(running_floor(), 16384u);
  EXPECT_EQ(file(), refused);

  // A second way to fail: there is no file to read. The flag starts off here, so finding it on
  // afterwards shows that the running change survived the failed save.
  fs::remove(state_->config_path);
  r = post("/api/sia4", R"({"enabled": true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"enabled":true,"saved":false,"save_error":"could not read configuration"})");
  EXPECT_TRUE(running_sia4());
}

TEST_F(Switches, TheCallerMustBeThisDashboardOrKnowThePassword) {
  // Unlike post(), this lets the test choose the state, the headers and the peer address, which
  // are what the guard is tried with.
  auto call = [](const ApiStatePtr& state, std::vector<http::Header> headers, std::string peer) {
    std::shared_ptr<http::RecordingExchange> ex;
    auto request = http::make_test_request({.method = "POST",
                                            .target = "/api/sia4",
                                            .headers = std::move(headers),
                                            .peer = peer,
                                            .body = "{\"enabled\":true}"},
                                           &ex);
    route_request(state, request);
    return ex->sent.front();
  };
  // No admin password: only this PC's dashboard.
  http::Response r = call(state_, {{"Host", "gw:8080"}}, "10.0.0.2");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"ok":false,"error":"Switch this from the dashboard on the mining PC itself."})");
  // A loopback peer is not enough by itself: with a token other than the dashboard's it is refused
  // too.
  r = call(state_, {{"X-Tovik-Csrf", "0"}}, "127.0.0.1");
  EXPECT_EQ(r.status, 403);

  // A separate state with a password set. It has its own server and flag but shares the
  // configuration file with state_.
  config::Config cfg = config::config_default();
  cfg.api.admin_password = "pw";
  auto with_password = make_test_api_state(cfg);
  with_password->config_path = state_->config_path;
  r = call(with_password, {{"Authorization", "Basic eDpubw=="}}, "10.0.0.2");  // x:no
  // With a password configured, a wrong one gives 401 and its own text, where the calls without a
  // configured password gave 403.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"ok":false,"error":"Wrong admin password."})");
  // The first two refused calls went to state_ and the third to with_password, so both flags are
  // checked.
  EXPECT_FALSE(running_sia4());
  EXPECT_FALSE(with_password->stratum_server->sia4_all.load());
  // The same remote peer without any dashboard token gets through on the right password alone.
  r = call(with_password, {{"Authorization", "Basic eDpwdw=="}}, "10.0.0.2");  // x:pw
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(with_password->stratum_server->sia4_all.load());
}

}  // namespace
}  // namespace kovan_gateway::api

// The dashboard's pool-mode switch, network-view switch and miner commands,
// through the router (so each route's check is the one in the table).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "api/access.h"
#include "api/client_commands.h"
#include "api/lan_view.h"
#include "api/lan_view_switch.h"
#include "api/pool_mode_route.h"
#include "api/router.h"
#include "api/snapshot_testing.h"
#include "config/builtin_pool.h"
#include "http/helpers.h"
#include "net/socket.h"
#include "orvel/session_settings.h"
#include "orvel/shared.h"
#include "util/log.h"

namespace kovan_gateway::api {
namespace {

namespace fs = std::filesystem;
namespace http = kovan::http;
using testing::kPayout;
using testing::kToken;
using testing::SnapshotFixture;

// The headers of a call from this PC's own dashboard.
std::vector<http::Header> dashboard_headers() {
  return {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}, {std::string(kTokenHeader), kToken}};
}

// Sends one request through route_request, so path lookup, access check, handler and frame headers
// take part. The recording exchange keeps what was sent, and exactly one reply is expected.
// EXPECT_EQ does not stop the test, so an empty response is returned when nothing was sent rather
// than calling front() on an empty vector.
http::Response route(const ApiStatePtr& state, http::TestRequest spec) {
  std::shared_ptr<http::RecordingExchange> ex;
  auto request = http::make_test_request(spec, &ex);
  route_request(state, request);
  EXPECT_EQ(ex->sent.size(), 1u);
  return ex->sent.empty() ? http::Response{} : ex->sent.front();
}

// Reads through stream buffer iterators, which do not skip whitespace, so results can be compared
// with a file's former text character for character. A file that cannot be opened gives an empty
// string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Throws when the body is not JSON, which fails the calling test. The plain-text replies of "/cmd"
// are therefore compared as strings.
Json body_of(const http::Response& r) { return Json::parse(r.body); }

// A configuration that load_config accepts with the default orvel object, which has no pool host.
// Tests pass another orvel object to get a pool session or a bad key. The doubled braces are fmt
// escapes for single ones; only the two bare {} are filled in, with the payout address and the
// orvel text.
std::string file_config(std::string_view orvel = R"({"pool_host": "", "pooled_mining_only": false})") {
  return fmt::format(R"({{"bitcoind": {{"rpcurl": "http://127.0.0.1:8332", "rpcuser": "u", "rpcpassword": "p"}}, )"
                     R"("mining": {{"pool_address": "{}"}}, "api": {{"listen_port": 8080}}, "orvel": {}}})",
                     kPayout, orvel);
}

// Each test gets a fresh fixture, and its configuration file does not exist until write is called.
// Requests go through the router, so the default headers and peer are what lets them past the
// route's check.
class PoolModeSwitch : public ::testing::Test {
 protected:
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // text is on disk before a following post reads it.
  void write(const std::string& text) { std::ofstream(f.state->config_path) << text; }
  http::Response post(std::string body, std::vector<http::Header> headers = dashboard_headers(),
                      std::string peer = "127.0.0.1") {
    return route(f.state, {.method = "POST",
                           .target = "/api/tovik/mode",
                           .headers = std::move(headers),
                           .peer = std::move(peer),
                           .body = std::move(body)});
  }
  SnapshotFixture f;
};

// The bodies cover an extra member, wrong case in the value and in the name, wrong types, valid
// JSON that is not an object, and text that does not parse. All get the same reply, since
// requested_mode gives nullopt for each of them.
TEST_F(PoolModeSwitch, BodyMustBeExactlyOneModeMember) {
  write(file_config());
  for (const char* body : {R"({"mode":"solo","x":1})", R"({"mode":"SOLO"})", R"({"mode":"Pplns"})", R"({"mode":1})",
                           R"({"Mode":"solo"})", R"(["solo"])", R"("solo")", "", "{", R"({})", R"({"mode":null})"}) {
    auto r = post(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"ok":false,"error":"body must contain only mode: pplns or solo"})") << body;
  }
  EXPECT_EQ(read_file(f.state->config_path), file_config()) << "a refused body must not touch the file";
}

// Walks the handler's failures in the order it meets them: unreadable file, unparsable text, no
// orvel object, then a text that load_config refuses. The first three are 500 because the file is
// at fault before any edit; the last is 400 and carries load_config's own message.
TEST_F(PoolModeSwitch, FileProblemsAndARefusedText) {
  auto r = post(R"({"mode":"solo"})");  // no file yet
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r)["error"], "could not read configuration");
  write("{not json");
  EXPECT_EQ(body_of(post(R"({"mode":"solo"})"))["error"], "could not read configuration");
  // "[1]" parses but is not an object. The handler then uses end() in place of a member lookup, so
  // it gives the same error as a missing orvel or one of the wrong type.
  for (const char* text : {R"({"mining": {}})", R"({"orvel": []})", "[1]"}) {
    write(text);
    r = post(R"({"mode":"solo"})");
    EXPECT_EQ(r.status, 500) << text;
    EXPECT_EQ(body_of(r)["error"], "configuration has no orvel object") << text;
  }
  // The built-in host takes only pplns or solo, but a file that the gateway
  // would refuse for another reason is refused as it stands.
  const std::string bad = R"({"bitcoind": {"rpcurl": "http://127.0.0.1:8332", "rpcuser": "u", "rpcpassword": "p"}, )"
                          R"("mining": {"pool_address": "nope"}, )"
                          R"("orvel": {}})";
  // Here the orvel object exists, so the mode is set in the parsed document and load_config
  // refuses the rewritten text. The final comparison shows that the edit stayed in memory.
  write(bad);
  r = post(R"({"mode":"solo"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"], "mining.pool_address is not an address a coinbase output can pay");
  EXPECT_EQ(read_file(f.state->config_path), bad);
}

TEST_F(PoolModeSwitch, WritesTheModeInPlaceAndRestartsOnlyThePoolSession) {
  // The pool host is set so that the handler installs session settings, and tovik_mode stands
  // between two other members so that its place in the rewritten file can be checked.
  const std::string orvel =
      fmt::format(R"({{"pool_host": "{}", "tovik_mode": "pplns", "pool_url": "u"}})", config::kBuiltinPoolHost);
  write(file_config(orvel));
  // The counter goes up by one for each installed set of settings, so differences from this
  // starting value count the session restarts.
  const uint64_t generation = f.pool->settings_generation.load();
  kovan::log::Capture log;
  auto r = post(R"({"mode":"solo"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"mode":"solo"})");
  EXPECT_TRUE(log.contains("Tovik ORVEL mode changed to solo; restarting ORVEL session only"));

  auto written = config::load_config(read_file(f.state->config_path));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->orvel.tovik_mode, "solo");
  const std::string text = read_file(f.state->config_path);
  // The old value sat before pool_url. A member removed and added again would come after it, and a
  // missing one would give npos, the largest position; both fail this comparison.
  EXPECT_LT(text.find("\"tovik_mode\": \"solo\""), text.find("\"pool_url\"")) << "the member kept its place";

  EXPECT_EQ(f.pool->settings_generation.load(), generation + 1);
  auto settings = f.pool->settings_copy();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->mode, "solo");
  EXPECT_NE(settings->user_agent.find(std::string(" tovik-mode=solo tovik-payee=") + kPayout), std::string::npos)
      << settings->user_agent;
  // The file names no port, so the port here follows from the mode: solo selects the solo port of
  // the built-in pool.
  EXPECT_EQ(settings->pool_port, config::kBuiltinPoolPortSolo);
  EXPECT_EQ(*f.state->stratum_server->config, *f.config) << "the running configuration is not replaced";

  // The same mode again rewrites the file and restarts the session all the same.
  EXPECT_EQ(post(R"({"mode":"solo"})").status, 200);
  // The second request changes nothing in the mode, yet the count goes from generation + 1 to
  // generation + 2.
  EXPECT_EQ(f.pool->settings_generation.load(), generation + 2);
  EXPECT_EQ(body_of(post(R"({"mode":"pplns"})"))["mode"], "pplns");
  EXPECT_NE(f.pool->settings_copy()->user_agent.find(" tovik-mode=pplns"), std::string::npos);
}

TEST_F(PoolModeSwitch, NonPooledFileInstallsNoSessionSettings) {
  // Without a pool host the pool key is not checked, so session settings
  // built from it could fail; there is no session to restart anyway.
  write(file_config(R"({"pool_host": "", "pooled_mining_only": false, "pool_pubkey": "not a key"})"));
  // The count must stay equal, since install_settings is skipped for an empty pool host. The mode
  // is still saved: the file had no tovik_mode member, and reading it back gives solo.
  const uint64_t generation = f.pool->settings_generation.load();
  EXPECT_EQ(post(R"({"mode":"solo"})").status, 200);
  EXPECT_EQ(f.pool->settings_generation.load(), generation);
  EXPECT_EQ(config::load_config(read_file(f.state->config_path))->orvel.tovik_mode, "solo");
}

// Covers both refusal texts of the route. With no admin password set, a request from another
// machine gets 403 and the shortcut hint; with one set, a wrong password gets 401 and its own
// text, and the right one is enough without the dashboard token.
TEST_F(PoolModeSwitch, AccessNeedsTheDashboardOrThePassword) {
  write(file_config());
  auto r = post(R"({"mode":"solo"})", {{"Host", "192.168.1.5:8080"}}, "192.168.1.20");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(body_of(r)["error"], kModeShortcut);

  config::Config with_password = testing::snapshot_config();
  with_password.api.admin_password = "pw";
  SnapshotFixture g(with_password);
  // The request with the right password goes on to the handler, which reads the configuration
  // file, so this second fixture needs one too.
  std::ofstream(g.state->config_path) << file_config();
  auto wrong = route(g.state, {.method = "POST",
                               .target = "/api/tovik/mode",
                               .headers = {{"Authorization", "Basic eDpubw=="}},  // x:no
                               .peer = "192.168.1.20",
                               .body = R"({"mode":"solo"})"});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(body_of(wrong)["error"], kModeWrongPassword);
  auto right = route(g.state, {.method = "POST",
                               .target = "/api/tovik/mode",
                               .headers = {{"Authorization", "Basic eDpwdw=="}},  // x:pw
                               .peer = "192.168.1.20",
                               .body = R"({"mode":"solo"})"});
  EXPECT_EQ(right.status, 200);
}

// ---- Network-view switch ----

class LanViewSwitch : public ::testing::Test {
 protected:
  // port_config is static because it runs before any member of the fixture exists. The seams point
  // into f and the firewall lambda captures this, so a test can change the environment, the probe
  // or the firewall's answer after construction and the next request sees it.
  LanViewSwitch() : f(port_config()) {
    seams.env = &f.env;
    seams.lan_probe = &f.probe;
    seams.firewall = [this](bool add, uint16_t port) {
      firewall_calls.push_back(fmt::format("{} {}", add ? "add" : "delete", port));
      return firewall_answer;
    };
    std::ofstream(f.state->config_path) << file_config();
  }
  // A test may end with the view still running, so it is stopped here, before the fixture's
  // members are destroyed and the next test starts.
  ~LanViewSwitch() override { stop_lan_view(); }

  static config::Config port_config() {
    config::Config c = testing::snapshot_config();
    c.api.listen_port = 8080;
    // Port 0 lets the system pick a free port. The listener closes when this function returns,
    // which leaves that port for the view to bind.
    auto listener = kovan::net::listen_tcp(kovan::net::SocketAddress::loopback_v4(0));
    c.api.lan_view_port = kovan::net::local_address(listener->get())->port();
    return c;
  }

  // Calls the switch directly, because the router has no way to pass the seams. The route's access
  // check does not run here; LanViewSwitchRoute tests that through the router.
  http::Response post(std::string body) {
    std::shared_ptr<http::RecordingExchange> ex;
    auto request = http::make_test_request(
        {.method = "POST", .target = "/api/lan-view", .headers = dashboard_headers(), .body = std::move(body)}, &ex);
    return switch_lan_view_with(f.state, request, seams).response;
  }

  SnapshotFixture f;
  LanSwitchSeams seams;
  std::vector<std::string> firewall_calls;
  std::string firewall_answer = "ok";
};

TEST_F(LanViewSwitch, OnThenOffWithFirewallAndSave) {
  const uint16_t port = f.config->api.lan_view_port;
  kovan::log::Capture log;
  auto on = post(R"({"enabled":true})");
  EXPECT_EQ(on.status, 200);
  // Compared as text, which fixes the order of the members as well as their values.
  EXPECT_EQ(on.body, fmt::format(R"({{"ok":true,"enabled":true,"firewall":"ok","saved":true,"save_error":null,)"
                                 R"("url":"http://192.168.1.20:{}"}})",
                                 port));
  EXPECT_TRUE(lan_view_running());
  EXPECT_EQ(firewall_calls, std::vector<std::string>{fmt::format("add {}", port)});
  EXPECT_TRUE(config::load_config(read_file(f.state->config_path))->api.lan_view);
  EXPECT_TRUE(log.contains("Phone view switched ON (firewall: ok)"));

  // A failed firewall command does not fail the switch: the reply is still 200 with ok true, and
  // the failure text is passed on in the firewall member and in the log.
  firewall_answer = "failed: could not run netsh: No such file or directory";
  f.probe = testing::fixed_probe(std::nullopt);  // no LAN host known: no address in the reply
  auto off = post(R"({"enabled":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"ok":true,"enabled":false,"firewall":"failed: could not run netsh: No such file or )"
                      R"(directory","saved":true,"save_error":null,"url":null})");
  EXPECT_FALSE(lan_view_running());
  EXPECT_EQ(firewall_calls.back(), fmt::format("delete {}", port));
  EXPECT_FALSE(config::load_config(read_file(f.state->config_path))->api.lan_view);
  EXPECT_TRUE(
      log.contains("Phone view switched OFF (firewall: failed: could not run netsh: No such file or "
                   "directory)"));

  // Off while off still deletes the rule and saves the choice.
  EXPECT_EQ(post(R"({"enabled":false})").status, 200);
  // One add from switching on, then one delete for each of the two requests to switch off.
  EXPECT_EQ(firewall_calls.size(), 3u);
}

// Each refusal must leave no trace: no firewall call, no change to the file and no running view.
// The cases are a bad body, an advertised host in the environment, and an unusable port.
TEST_F(LanViewSwitch, RefusalsComeBeforeTheFirewallAndTheFile) {
  const std::string before = read_file(f.state->config_path);
  for (const char* body : {R"({"enabled":"true"})", R"({"enabled":1})", R"({"enabled":true,"x":1})", R"({})", "",
                           "true", R"({"Enabled":true})"}) {
    auto r = post(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(body_of(r)["error"], "body must contain only enabled: true or false") << body;
  }
  // The environment variable alone causes the refusal; the body is valid and the same request
  // succeeds in the test above. It is cleared afterwards so that it cannot be the cause of later
  // refusals.
  f.env.vars[kAdvertiseHostVar] = " umbrel.local ";
  auto container = post(R"({"enabled":true})");
  EXPECT_EQ(container.status, 400);
  EXPECT_EQ(body_of(container)["error"], "Not available here: use your platform's own app link instead.");
  f.env.vars.clear();
  EXPECT_TRUE(firewall_calls.empty());
  EXPECT_EQ(read_file(f.state->config_path), before);
  EXPECT_FALSE(lan_view_running());

  // Port 0 is no fixed port, and 8080 is the one the dashboard itself listens on. The second
  // fixture uses the seams of the first, so firewall calls for either would show up in the check
  // after the loop.
  for (uint16_t port : {uint16_t{0}, uint16_t{8080}}) {
    config::Config c = testing::snapshot_config();
    c.api.listen_port = 8080;
    c.api.lan_view_port = port;
    SnapshotFixture g(c);
    std::ofstream(g.state->config_path) << before;
    std::shared_ptr<http::RecordingExchange> ex;
    auto request =
        http::make_test_request({.method = "POST", .target = "/api/lan-view", .body = R"({"enabled":true})"});
    auto r = switch_lan_view_with(g.state, request, seams).response;
    EXPECT_EQ(r.status, 400) << port;
    EXPECT_EQ(body_of(r)["error"], "api.lan_view_port is not usable; pick another port in the configuration.");
    EXPECT_EQ(read_file(g.state->config_path), before);
  }
  EXPECT_TRUE(firewall_calls.empty());
}

TEST_F(LanViewSwitch, AFailedStartIsReportedAndNotSaved) {
  // Holds the view's port on all IPv4 addresses for the length of the test, so that the start
  // fails with a listen error.
  auto taken =
      kovan::net::listen_tcp(kovan::net::SocketAddress::from_ip_text("0.0.0.0", f.config->api.lan_view_port).value());
  ASSERT_TRUE(taken);
  const std::string before = read_file(f.state->config_path);
  auto r = post(R"({"enabled":true})");
  EXPECT_EQ(r.status, 500);
  Json body = body_of(r);
  EXPECT_EQ(body.size(), 3u);
  EXPECT_EQ(body["ok"], false);
  // rfind with position 0 tests for a prefix. What follows the colon is the reason for the failure
  // and is left open.
  EXPECT_EQ(body["error"].get<std::string>().rfind(
                fmt::format("could not listen on port {}: ", f.config->api.lan_view_port), 0),
            0u);
  EXPECT_EQ(body["firewall"], "ok");
  // Checks the order in which the keys are iterated. Sorted keys would give error, firewall, ok,
  // so this also relies on Json keeping insertion order.
  EXPECT_EQ(
      std::vector<std::string>({"ok", "error", "firewall"}),
      std::vector<std::string>({body.begin().key(), std::next(body.begin()).key(), std::next(body.begin(), 2).key()}));
  EXPECT_EQ(read_file(f.state->config_path), before);
  EXPECT_FALSE(lan_view_running());
}

// The opposite of a failed start: once the view listens, a file that cannot be updated is reported
// in saved and save_error, with status 200, and the view keeps running.
TEST_F(LanViewSwitch, AFailedSaveKeepsTheSwitch) {
  std::ofstream(f.state->config_path) << R"({"mining": {}})";  // no api object
  auto r = post(R"({"enabled":true})");
  EXPECT_EQ(r.status, 200);
  Json body = body_of(r);
  EXPECT_EQ(body["enabled"], true);
  EXPECT_EQ(body["saved"], false);
  EXPECT_EQ(body["save_error"], "configuration has no api object");
  EXPECT_TRUE(lan_view_running());
}

// Gives nullopt on success and the error text otherwise. The files come in the order of the steps
// they fail: missing, unparsable, api not an object, and a sound api object in a configuration
// that load_config refuses. Only the last file is saved.
TEST(UpdateApiConfigSection, Table) {
  SnapshotFixture f;
  const std::string& path = f.state->config_path;
  EXPECT_EQ(update_api_config_section(path, true), "could not read configuration");
  std::ofstream(path) << "[";
  EXPECT_EQ(update_api_config_section(path, true), "could not read configuration");
  std::ofstream(path) << R"({"api": 5})";
  EXPECT_EQ(update_api_config_section(path, true), "configuration has no api object");
  std::ofstream(path) << R"({"api": {"lan_view": false, "lan_view_port": 7153}})";
  EXPECT_EQ(update_api_config_section(path, true), "Required configuration option (bitcoind.rpcurl) not found");

  std::ofstream(path) << file_config();
  EXPECT_EQ(update_api_config_section(path, true), std::nullopt);
  const std::string text = read_file(path);
  // The file had no lan_view, so it is added after listen_port as the last member, with no comma
  // behind it. Eight spaces are two levels of indentation.
  EXPECT_NE(text.find("\"listen_port\": 8080,\n        \"lan_view\": true\n"), std::string::npos) << text;
}

// The first request has the right token but comes from another machine; the second leaves the
// token out. Each is refused, so neither the token nor the place of origin is enough alone.
TEST(LanViewSwitchRoute, OnlyFromThisPcsDashboard) {
  SnapshotFixture f;
  auto r = route(f.state, {.method = "POST",
                           .target = "/api/lan-view",
                           .headers = {{"Host", "192.168.1.5:8080"}, {std::string(kTokenHeader), kToken}},
                           .peer = "192.168.1.20",
                           .body = R"({"enabled":true})"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(body_of(r)["error"], kLanSwitchRefused);
  auto no_token = route(f.state, {.method = "POST", .target = "/api/lan-view", .body = R"({"enabled":true})"});
  EXPECT_EQ(no_token.status, 403);
  EXPECT_FALSE(lan_view_running());
}

// ---- Miner commands ----

TEST(ClientCommands, ClientIdTable) {
  struct Case {
    std::string text;
    std::optional<uint64_t> id;
  } cases[] = {
      {"5", 5},
      {"+5", 5},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"abc", std::nullopt},
      {"5x", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_client_id(c.text), c.id) << c.text;
}

// Six clients with ids 1 to 6 are connected, so the client with id n is at index n - 1 in handles
// and in the result of killed.
class ClientCommandsTest : public ::testing::Test {
 protected:
  ClientCommandsTest() : f(with_password()) {
    for (int i = 0; i < 6; ++i) handles.push_back(f.add_client({}));  // ids 1..6
  }
  static config::Config with_password() {
    config::Config c = testing::snapshot_config();
    c.api.admin_password = "pw";
    return c;
  }
  // The default header carries the right admin password. Passing {} sends no credentials at all.
  http::Response cmd(std::string form, std::vector<http::Header> headers = {{"Authorization", "Basic eDpwdw=="}}) {
    return route(f.state, {.method = "POST", .target = "/cmd", .headers = std::move(headers), .body = std::move(form)});
  }
  // The commands act by setting each client's kill flag, so a snapshot of the flags shows exactly
  // whom a request reached.
  std::vector<bool> killed() const {
    std::vector<bool> out;
    for (const auto& h : handles) out.push_back(h->kill.load());
    return out;
  }
  SnapshotFixture f;
  std::vector<stratum::ClientHandlePtr> handles;
};

TEST_F(ClientCommandsTest, KillOneOrAll) {
  kovan::log::Capture log;
  // Both commands are in the form, but kill_client has a valid id and wins: only index 4, client
  // 5, is flagged.
  auto r = cmd(fmt::format("csrf={}&kill_client=5&empty_thread=1", kToken));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Location"), "/");
  EXPECT_EQ(killed(), std::vector<bool>({false, false, false, false, true, false}));
  EXPECT_TRUE(log.contains("API kill request for client 5"));

  // The plus sign is escaped because a bare one means a space in form encoding, and an id with a
  // leading space is refused. Client 5 stays flagged from the request before.
  EXPECT_EQ(cmd(fmt::format("kill_client=%2B3&csrf={}", kToken)).status, 302);  // "+3"
  EXPECT_EQ(killed(), std::vector<bool>({false, false, true, false, true, false}));

  // Cleared so that the messages of the two earlier kills cannot match the next check. An id that
  // nobody has still gets the redirect, but logs and flags nothing.
  log.clear();
  EXPECT_EQ(cmd(fmt::format("csrf={}&kill_client=999", kToken)).status, 302);  // nobody has it
  EXPECT_FALSE(log.contains("API kill request"));
  EXPECT_EQ(killed(), std::vector<bool>({false, false, true, false, true, false}));

  // "abc" is not an id, so the request falls through to empty_thread, which counts by being
  // present even though its value is empty. All six flags end up set.
  EXPECT_EQ(cmd(fmt::format("csrf={}&kill_client=abc&empty_thread=", kToken)).status, 302);
  EXPECT_EQ(killed(), std::vector<bool>(6, true));
  EXPECT_TRUE(log.contains("Disconnecting all stratum clients"));
}

TEST_F(ClientCommandsTest, RefusalsKillNobody) {
  // In the first four rows the password is right and the form token is missing, empty, wrong or
  // shadowed by an earlier field, which gives 403. In the last two the token is right and the
  // credentials are wrong or absent, which gives 401.
  struct Case {
    std::string form;
    std::vector<http::Header> headers;
    uint16_t status;
    std::string body;
  } cases[] = {
      {"empty_thread=1", {{"Authorization", "Basic eDpwdw=="}}, 403, "Missing or stale form token."},
      {"csrf=&empty_thread=1", {{"Authorization", "Basic eDpwdw=="}}, 403, "Missing or stale form token."},
      {"csrf=00112233445566778899aabbccddeeff&empty_thread=1",
       {{"Authorization", "Basic eDpwdw=="}},
       403,
       "Missing or stale form token."},
      // The first "csrf" field counts.
      {fmt::format("csrf=x&csrf={}&empty_thread=1", kToken),
       {{"Authorization", "Basic eDpwdw=="}},
       403,
       "Missing or stale form token."},
      {fmt::format("csrf={}&empty_thread=1", kToken),
       {{"Authorization", "Basic eDpubw=="}},
       401,
       "This action requires admin access."},
      {fmt::format("csrf={}&empty_thread=1", kToken), {}, 401, "This action requires admin access."},
  };
  for (const auto& c : cases) {
    auto r = cmd(c.form, c.headers);
    EXPECT_EQ(r.status, c.status) << c.form;
    EXPECT_EQ(r.body, c.body) << c.form;
  }
  EXPECT_EQ(killed(), std::vector<bool>(6, false));

  // With no admin password configured, a valid form token is not enough: the commands are refused
  // with a text of their own.
  SnapshotFixture no_password;
  no_password.add_client({});
  auto r = route(no_password.state,
                 {.method = "POST", .target = "/cmd", .body = fmt::format("csrf={}&empty_thread=1", kToken)});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kCommandsNeedPassword);
}

}  // namespace
}  // namespace kovan_gateway::api

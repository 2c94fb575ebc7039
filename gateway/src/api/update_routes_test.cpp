// The update status and request routes through the router, over the files
// beside the configuration file.
#include "api/update_routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/api_testing.h"
#include "api/install_facts.h"
#include "http/helpers.h"
#include "util/log.h"

namespace kovan_gateway::api {
namespace {

namespace http = kovan::http;
namespace fs = std::filesystem;

// Sets or clears TOVIK_ADVERTISE_HOST for one test.
class AdvertiseHost {
 public:
  // Null unsets the variable, so a test starts outside a container whatever environment it was
  // launched with.
  explicit AdvertiseHost(const char* value) {
    if (value != nullptr)
      ::setenv(kAdvertiseHostVar, value, 1);
    else
      ::unsetenv(kAdvertiseHostVar);
  }
  // Unsets rather than restores the earlier value. A nested object that ends therefore leaves the
  // variable unset, which is the state the outer `unset` object of these tests had set up.
  ~AdvertiseHost() { ::unsetenv(kAdvertiseHostVar); }
};

// Each test gets its own temporary directory and an API state whose configuration path lies in it,
// so the update files found beside that path belong to that test alone.
class UpdateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kovan-update-routes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    state_ = make_test_api_state();
    state_->config_path = (dir_ / "orvel_gateway_config.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Passes one request through route_request, so the route table's checks run as well as the
  // handler. The defaults stand for the dashboard on the gateway's own machine, with its CSRF
  // token.
  http::Response call(std::string method, std::vector<http::Header> headers = {{"X-Tovik-Csrf", kTestToken}},
                      std::string peer = "127.0.0.1") const {
    std::shared_ptr<http::RecordingExchange> ex;
    auto request = http::make_test_request(
        {.method = std::move(method), .target = "/api/update", .headers = std::move(headers), .peer = peer}, &ex);
    route_request(state_, request);
    EXPECT_EQ(ex->sent.size(), 1u);
    // EXPECT_EQ does not stop on a failure, so an empty list is still possible here and front()
    // must not be reached.
    return ex->sent.empty() ? http::Response{} : ex->sent.front();
  }

  fs::path dir_;
  std::shared_ptr<ApiState> state_;
};

TEST_F(UpdateRoutes, StatusReadsTheFilesAndTheContainerFlag) {
  AdvertiseHost unset(nullptr);
  http::Response r = call("GET", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"supported":true,"pending":false,"state":null,"message":null,"label":null,)"
                    R"("installed_label":null,"at":null})");

  std::ofstream(dir_ / "update-status.json") << R"({"state":"installing","message":"Fetching","at":1700000000})";
  // The label comes back shortened: "Tovik QEN ORVEL 1.4.0 (beta)" with its line end is reported
  // as "1.4.0 beta".
  std::ofstream(dir_ / "VERSION") << "Tovik QEN ORVEL 1.4.0 (beta)\r\n";
  std::ofstream(dir_ / "update.request") << "1\n";
  {
    AdvertiseHost container(" umbrel.local ");
    EXPECT_EQ(call("GET", {}).body,
              R"({"supported":false,"pending":true,"state":"installing","message":"Fetching","label":null,)"
              R"("installed_label":"1.4.0 beta","at":1700000000})");
  }
  {
    // A value of blanks alone does not count as a container, while " umbrel.local " above does.
    AdvertiseHost blank(" \t");
    EXPECT_EQ(nlohmann::json::parse(call("GET", {}).body)["supported"], true);
  }
}

TEST_F(UpdateRoutes, ARequestLeavesTheFileAndIsReported) {
  AdvertiseHost unset(nullptr);
  kovan::log::Capture log;
  http::Response r = call("POST");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "update.request"));
  EXPECT_EQ(log.count(kovan::log::Level::Info, "Update requested from the dashboard"), 1u);
  EXPECT_EQ(nlohmann::json::parse(call("GET", {}).body)["pending"], true);
}

TEST_F(UpdateRoutes, Refusals) {
  AdvertiseHost unset(nullptr);
  // Another machine, no admin password set.
  http::Response r = call("POST", {{"Host", "gw:8080"}}, "10.0.0.2");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"ok":false,"error":"Start the update from the dashboard on the mining PC itself."})");

  config::Config cfg = config::config_default();
  cfg.api.admin_password = "pw";
  auto with_password = make_test_api_state(cfg);
  std::shared_ptr<http::RecordingExchange> ex;
  auto wrong = http::make_test_request(
      {.method = "POST", .target = "/api/update", .headers = {{"Authorization", "Basic eDpubw=="}}, .peer = "10.0.0.2"},
      &ex);
  route_request(with_password, wrong);
  EXPECT_EQ(ex->sent.at(0).status, 401);
  EXPECT_EQ(ex->sent.at(0).body, R"({"ok":false,"error":"Wrong admin password."})");
  EXPECT_FALSE(fs::exists(dir_ / "update.request"));

  {
    AdvertiseHost container("umbrel.local");
    r = call("POST");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"ok":false,"error":"This install is updated from its app store (Umbrel or StartOS)."})");
    EXPECT_FALSE(fs::exists(dir_ / "update.request"));
  }

  // The inner container value is gone by now, so the request reaches the write. The directory
  // "gone" does not exist, which makes that write fail and gives 500 instead of 400.
  state_->config_path = (dir_ / "gone" / "orvel_gateway_config.json").string();
  r = call("POST");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"ok":false,"error":"could not leave the update request: No such file or directory"})");
}

}  // namespace
}  // namespace kovan_gateway::api

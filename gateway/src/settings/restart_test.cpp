// The self-restart with a recording spawner.
#include "settings/restart.h"

#include <gtest/gtest.h>

#include "util/log.h"

namespace kovan_gateway::settings {
namespace {

struct RecordingSpawner : kovan::ProcessSpawner {
  std::optional<std::string> failure;
  std::string path;
  std::vector<std::string> argv;
  int calls = 0;
  std::optional<std::string> spawn(const std::string& p, const std::vector<std::string>& a) override {
    ++calls;
    path = p;
    argv = a;
    return failure;
  }
};

TEST(RestartSelf, StartsTheSameCommandLineAndEndsWithZero) {
  kovan::log::Capture capture;
  RecordingSpawner spawner;
  const std::vector<std::string> argv = {"./kovan-gateway", "-c", "my config.json"};
  EXPECT_EQ(restart_with(spawner, kSelfExecutable, argv, std::chrono::milliseconds(0)), 0);
  EXPECT_EQ(spawner.calls, 1);
  EXPECT_EQ(spawner.path, "/proc/self/exe");
  EXPECT_EQ(spawner.argv, argv);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kovan::log::Level::Info);
  EXPECT_EQ(lines[0].target, "kovan_gateway::settings");
  EXPECT_EQ(lines[0].message, "Restarting to apply the new configuration");
}

TEST(RestartSelf, AFailedStartIsLoggedAndEndsWithOne) {
  kovan::log::Capture capture;
  RecordingSpawner spawner;
  spawner.failure = "No such file or directory";
  EXPECT_EQ(restart_with(spawner, kSelfExecutable, {"x"}, std::chrono::milliseconds(0)), 1);
  EXPECT_TRUE(capture.contains("Could not restart: No such file or directory"));
}

TEST(RestartSelf, PosixSpawnerReportsTheSystemError) {
  kovan::PosixSpawner spawner;
  auto failure = spawner.spawn("/nonexistent/kovan-gateway", {"kovan-gateway"});
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "No such file or directory");
}

}  // namespace
}  // namespace kovan_gateway::settings

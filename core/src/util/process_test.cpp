// The process spawner's failure report.
#include "util/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace kovan {
namespace {

TEST(PosixSpawner, ReportsTheSystemError) {
  PosixSpawner spawner;
  auto failure = spawner.spawn("/nonexistent/kovan-gateway", {"kovan-gateway"});
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "No such file or directory");
}

TEST(PosixSpawner, RunQuietlyWaitsAndReportsOnlyAFailedStart) {
  char tmpl[] = "/tmp/kovan-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path done = std::filesystem::path(tmpl) / "done";
  PosixSpawner spawner;
  EXPECT_EQ(spawner.run_quietly("/bin/sh",
                                {"sh", "-c", "sleep 0.2; echo out; echo err >&2; : > \"$0\"; exit 3", done.string()}),
            std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(done)) << "returned before the program ended";
  EXPECT_EQ(spawner.run_quietly("/nonexistent/updater", {"updater"}), "No such file or directory");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace kovan

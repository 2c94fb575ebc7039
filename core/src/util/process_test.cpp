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

TEST(RunForOutput, CollectsStandardOutputAndTheExitCode) {
  auto run =
      run_for_output("/bin/sh", {"sh", "-c", "echo one; echo two; echo err >&2; exit 3"}, std::chrono::seconds(20));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->standard_output, "one\ntwo\n");
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_FALSE(run->timed_out);

  auto ok = run_for_output("/bin/sh", {"sh", "-c", "exec cat"}, std::chrono::seconds(20));  // stdin is /dev/null
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->standard_output, "");
  EXPECT_EQ(ok->exit_code, 0);
}

TEST(RunForOutput, CapsTheOutputAndReportsAFailedStart) {
  auto run =
      run_for_output("/bin/sh", {"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x"}, std::chrono::seconds(20), 10);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->standard_output, "xxxxxxxxxx");
  EXPECT_EQ(run->exit_code, 0);

  auto missing = run_for_output("/nonexistent/netsh", {"netsh"}, std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(RunForOutput, StopsAProgramThatOutlivesTheLimit) {
  auto run = run_for_output("/bin/sh", {"sh", "-c", "echo started; exec sleep 30"}, std::chrono::milliseconds(300));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, -1);
  EXPECT_EQ(run->standard_output, "started\n");
}

}  // namespace
}  // namespace kovan

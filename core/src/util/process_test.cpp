// The process spawner's failure report.
#include "util/process.h"

#include <gtest/gtest.h>

namespace kovan {
namespace {

TEST(PosixSpawner, ReportsTheSystemError) {
  PosixSpawner spawner;
  auto failure = spawner.spawn("/nonexistent/kovan-gateway", {"kovan-gateway"});
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "No such file or directory");
}

}  // namespace
}  // namespace kovan

/*
 * Checks that appended members keep their order and that special numbers and elapsed times take
 * their fixed forms.
 */
#include "api/json_edit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kovan_gateway::api {
namespace {

using namespace std::chrono_literals;

TEST(JsonEdit, AppendKeepsTheOrderOfTheCalls) {
  Json j = Json::object();
  append_member(j, "z", 1);
  append_member(j, "a", nullptr);
  append_member(j, "m", Json::array());
  EXPECT_EQ(j.dump(), R"({"z":1,"a":null,"m":[]})");
  EXPECT_EQ(j["a"], nullptr);  // lookups work on appended members
}

TEST(JsonEdit, NumbersAndElapsedTimes) {
  EXPECT_EQ(number_or_null(1.5).dump(), "1.5");
  EXPECT_EQ(number_or_null(std::nan("")).dump(), "null");
  // -HUGE_VAL is minus infinity.
  EXPECT_EQ(number_or_null(-HUGE_VAL).dump(), "null");
  EXPECT_EQ(number_or_null(std::optional<double>()).dump(), "null");

  const kovan::SteadyTime now = kovan::SteadyTime{} + 1000s;
  EXPECT_EQ(elapsed_seconds(std::nullopt, now), -1.0);
  EXPECT_EQ(elapsed_seconds(now, now), 0.0);
  // 2 whole seconds plus 250,000,000 ns / 1e9 give 2.25, which a double holds exactly.
  EXPECT_EQ(elapsed_seconds(now - 2s - 250ms, now), 2.25);
  EXPECT_EQ(elapsed_seconds(now - 1ns, now), 1e-9);
  // A later instant gives 0.0 and not -1.0, which would read as an unset one.
  EXPECT_EQ(elapsed_seconds(now + 1s, now), 0.0);
}

}  // namespace
}  // namespace kovan_gateway::api

#include "api/json_edit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kovan_gateway::api {
namespace {

using namespace std::chrono_literals;

Json abcd() { return Json::parse(R"({"a":1,"b":2,"c":3,"d":4})"); }

TEST(JsonEdit, SetKeepsThePlaceOrAppends) {
  Json j = abcd();
  set_member(j, "b", "two");
  EXPECT_EQ(j.dump(), R"({"a":1,"b":"two","c":3,"d":4})");
  set_member(j, "e", nullptr);
  EXPECT_EQ(j.dump(), R"({"a":1,"b":"two","c":3,"d":4,"e":null})");
  Json not_object = 5;
  set_member(not_object, "x", 1);
  EXPECT_EQ(not_object.dump(), R"({"x":1})");
}

TEST(JsonEdit, RemoveMovesTheLastMemberIntoThePlace) {
  struct Case {
    const char* key;
    const char* expected;
    bool removed;
  };
  for (const Case c : {Case{"a", R"({"d":4,"b":2,"c":3})", true}, Case{"b", R"({"a":1,"d":4,"c":3})", true},
                       Case{"d", R"({"a":1,"b":2,"c":3})", true}, Case{"z", R"({"a":1,"b":2,"c":3,"d":4})", false}}) {
    Json j = abcd();
    EXPECT_EQ(remove_member(j, c.key), c.removed) << c.key;
    EXPECT_EQ(j.dump(), c.expected) << c.key;
    // Lookups still work on the rebuilt object.
    if (c.removed) {
      EXPECT_FALSE(j.contains(c.key));
    }
  }
  Json one = Json::parse(R"({"only":{"x":[1]}})");
  EXPECT_TRUE(remove_member(one, "only"));
  EXPECT_EQ(one.dump(), "{}");
  Json array = Json::array({1});
  EXPECT_FALSE(remove_member(array, "0"));
}

TEST(JsonEdit, NumbersAndElapsedTimes) {
  EXPECT_EQ(number_or_null(1.5).dump(), "1.5");
  EXPECT_EQ(number_or_null(std::nan("")).dump(), "null");
  EXPECT_EQ(number_or_null(-HUGE_VAL).dump(), "null");
  EXPECT_EQ(number_or_null(std::optional<double>()).dump(), "null");

  const kovan::SteadyTime now = kovan::SteadyTime{} + 1000s;
  EXPECT_EQ(elapsed_seconds(std::nullopt, now), -1.0);
  EXPECT_EQ(elapsed_seconds(now, now), 0.0);
  EXPECT_EQ(elapsed_seconds(now - 2s - 250ms, now), 2.25);
  EXPECT_EQ(elapsed_seconds(now - 1ns, now), 1e-9);
  EXPECT_EQ(elapsed_seconds(now + 1s, now), 0.0);
}

}  // namespace
}  // namespace kovan_gateway::api

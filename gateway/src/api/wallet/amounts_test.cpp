/*
 * Checks the amount conversions with tables of inputs and expected results, chosen at the edges:
 * one satoshi, the 21,000,000 coin limit, and values where 64-bit arithmetic would wrap. A failed
 * comparison prints the input that caused it.
 */
#include "api/wallet/amounts.h"

#include <gtest/gtest.h>

#include <limits>

namespace kovan_gateway::api::wallet {
namespace {

TEST(Amounts, FormatCoins) {
  // The minimum of int64_t has no positive counterpart, so its digits end in 8 where the maximum
  // ends in 7.
  const std::pair<int64_t, const char*> cases[] = {
      {150'000'000, "1.50000000"},
      {-1, "-0.00000001"},
      {0, "0.00000000"},
      {kMaxMoneySats, "21000000.00000000"},
      {std::numeric_limits<int64_t>::max(), "92233720368.54775807"},
      {std::numeric_limits<int64_t>::min(), "-92233720368.54775808"},
  };
  for (auto [sats, text] : cases) EXPECT_EQ(format_coins(sats), text) << sats;
}

TEST(Amounts, ParseAmount) {
  const std::pair<const char*, int64_t> good[] = {
      {"1.5", 150'000'000},    {".5", 50'000'000},          {"5.", 500'000'000},  {"0.00000001", 1},
      {" 1.5\t", 150'000'000}, {"21000000", kMaxMoneySats}, {"007", 700'000'000},
  };
  for (auto [text, sats] : good) EXPECT_EQ(parse_amount(text), sats) << text;
  // 184467440737.09551616 coins are exactly 2^64 satoshis, which would wrap to 0; the whole part
  // fits and only the addition check stops it. Without the point, 18446744073709551616 already
  // fails in the integer parse.
  const char* bad[] = {"",
                       "  ",
                       "0",
                       "0.0",
                       "1e3",
                       "1,5",
                       "-1",
                       "+1",
                       "0.000000001",
                       ".",
                       "1.5.2",
                       "21000000.00000001",
                       "184467440737.09551616",
                       "18446744073709551616",
                       "1 5",
                       "\xd9\xa1",
                       "max",
                       "0x10"};
  for (const char* text : bad) EXPECT_EQ(parse_amount(text), std::nullopt) << text;
}

TEST(Amounts, CoinsToSats) {
  // Doubles near 21,000,000 lie about 4e-9 apart, so 21,000,000.00000001 stays distinct from the
  // limit and is refused.
  const std::pair<Json, std::optional<int64_t>> cases[] = {
      {0.1, 10'000'000},  // 0.1 x 1e8 is a hair above in floating point
      {0.00000001, 1},
      {-0.00000001, -1},
      {Json(" 2 "), 200'000'000},
      {Json("1.23456789"), 123'456'789},
      {21'000'000, kMaxMoneySats},
      {21'000'000.00000001, std::nullopt},
      {-21'000'001, std::nullopt},
      {Json("abc"), std::nullopt},
      {Json(""), std::nullopt},
      {Json("1.5x"), std::nullopt},
      {Json("inf"), std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [value, sats] : cases) EXPECT_EQ(coins_to_sats(value), sats) << value.dump();
}

}  // namespace
}  // namespace kovan_gateway::api::wallet

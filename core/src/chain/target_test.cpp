/*
 * Checks the target arithmetic against tables of hand-picked values, mostly at the borders where a
 * result saturates, loses a byte or is refused. Targets are compared as 64-digit hex text, so a
 * misplaced byte shows in the failure message. One sweep over the exponents also runs encoder,
 * decoder, share target and difficulty against each other, which catches disagreements that the
 * separate tables could miss.
 */
#include "chain/target.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/hex.h"

namespace kovan::chain {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Covers zero, exact powers and their neighbours, and the top bit, where the largest input must
// give 2^63 without shifting out of range.
TEST(PowerOfTwo, PrevPowerAndLog2) {
  struct Case {
    uint64_t x, prev;
    uint32_t log2;
  } cases[] = {{0, 0, 0},
               {1, 1, 0},
               {2, 2, 1},
               {3, 2, 1},
               {4, 4, 2},
               {1023, 512, 9},
               {1024, 1024, 10},
               {kMax, uint64_t{1} << 63, 63},
               {uint64_t{1} << 63, uint64_t{1} << 63, 63}};
  for (auto c : cases) {
    EXPECT_EQ(prev_power_of_two(c.x), c.prev) << c.x;
    EXPECT_EQ(log2_floor(c.x), c.log2) << c.x;
  }
}

// 223 reaches 255 by addition and 224 by the cap, so the two sides of the border must agree.
TEST(TargetZeroBits, Table) {
  struct Case {
    uint8_t e, bits;
  } cases[] = {{0, 32}, {14, 46}, {223, 255}, {224, 255}, {255, 255}};
  for (auto c : cases) EXPECT_EQ(target_zero_bits(c.e), c.bits) << int(c.e);
}

// Exponents 0 and 8 start with a 0xff byte and need the sign-bit shift, while 1 starts with 0x7f
// and keeps all three mantissa bytes: 0x1c7fffff.
TEST(DifficultyExponent, CompactBits) {
  struct Case {
    uint8_t e;
    uint32_t bits;
  } cases[] = {{0, 0x1d00ffff},   {1, 0x1c7fffff}, {8, 0x1c00ffff}, {14, 0x1b03ffff}, {16, 0x1b00ffff},
               {223, 0x01010000}, {224, 0},        {240, 0},        {255, 0}};
  for (auto c : cases) EXPECT_EQ(bits_for_difficulty_exponent(c.e), c.bits) << int(c.e);

  // Every exponent's bits decode to a target below 2^(224 - e) that the
  // compact form gives back unchanged, at a difficulty of at least 2^e (just
  // above while the target still has three significant bytes).
  for (int e = 0; e <= 223; ++e) {
    uint32_t bits = bits_for_difficulty_exponent(static_cast<uint8_t>(e));
    auto t = target_from_bits(bits);
    ASSERT_TRUE(t.has_value()) << e;
    // Strictly below, because the encoded value is one less than the share target and the encoding
    // can only round it down further.
    EXPECT_LT(*t, share_target(static_cast<uint8_t>(e))) << e;
    EXPECT_EQ(bits_from_target(*t), bits) << e;
    auto d = difficulty_from_bits(bits);
    ASSERT_TRUE(d.has_value()) << e;
    EXPECT_GE(*d, std::ldexp(1.0, e)) << e;
    // The largest rounding loss is about 1 in 65535, where the leading byte is 0xff, well inside
    // the factor 1.0001. For tiny targets the missing 1 itself weighs more: at 223 the target is 1
    // instead of 2, which doubles the difficulty.
    if (e <= 200) {
      EXPECT_LT(*d, std::ldexp(1.0, e) * 1.0001) << e;
    }
  }
}

// The accepted rows move the mantissa across the whole number, from bytes dropped at the low end
// to exponents 33 and 34, which fit only with leading zero mantissa bytes. A zero target decodes
// normally here; refusing it is left to the difficulty.
TEST(TargetFromBits, Table) {
  struct Case {
    uint32_t bits;
    const char* target;  // nullptr: refused
  } cases[] = {
      {0x1d00ffff, "00000000ffff0000000000000000000000000000000000000000000000000000"},
      {0x01010000, "0000000000000000000000000000000000000000000000000000000000000001"},
      {0x02012345, "0000000000000000000000000000000000000000000000000000000000000123"},
      {0x03123456, "0000000000000000000000000000000000000000000000000000000000123456"},
      {0x04123456, "0000000000000000000000000000000000000000000000000000000012345600"},
      {0x00123456, "0000000000000000000000000000000000000000000000000000000000000000"},
      {0x20123456, "1234560000000000000000000000000000000000000000000000000000000000"},
      {0x21003456, "3456000000000000000000000000000000000000000000000000000000000000"},
      {0x22000001, "0100000000000000000000000000000000000000000000000000000000000000"},
      {0x1d000000, "0000000000000000000000000000000000000000000000000000000000000000"},
      {0x00800000, nullptr},  // sign bit, zero mantissa
      {0x1d800001, nullptr},  // sign bit
      {0x21013456, nullptr},  // mantissa byte above bit 255
      {0x22000100, nullptr},
      {0x22010000, nullptr},
      {0x23000000, nullptr},  // exponent 35
      {0xff7fffff, nullptr},
  };
  for (auto c : cases) {
    auto t = target_from_bits(c.bits);
    if (c.target == nullptr) {
      EXPECT_FALSE(t.has_value()) << std::hex << c.bits;
    } else {
      // An ASSERT leaves the test at once, so an empty optional is not dereferenced on the next
      // line.
      ASSERT_TRUE(t.has_value()) << std::hex << c.bits;
      EXPECT_EQ(to_hex(*t), c.target) << std::hex << c.bits;
    }
  }
}

TEST(DifficultyFromBits, Table) {
  // 0x1d00ffff is 65535 * 2^208, and 2^224 divided by that is 65536 / 65535.
  EXPECT_DOUBLE_EQ(*difficulty_from_bits(0x1d00ffff), 65536.0 / 65535.0);
  EXPECT_NEAR(*difficulty_from_bits(0x1d00ffff), 1.0000152590218967, 1e-15);
  EXPECT_NEAR(*difficulty_from_bits(0x1c7fffff), 2.0000002384186075, 1e-15);
  // Exponent 34 puts the lowest mantissa byte at index 0, so the target is 2^248 and the
  // difficulty falls below 1.
  EXPECT_DOUBLE_EQ(*difficulty_from_bits(0x22000001), std::ldexp(1.0, -24));
  EXPECT_DOUBLE_EQ(*difficulty_from_bits(0x01010000), std::ldexp(1.0, 224));
  // The first three values decode to a zero target and are stopped before the division; the others
  // are already refused by the decoder.
  for (uint32_t refused : {0x1d000000u, 0x00123456u, 0x01000000u, 0x1d800000u, 0x1d8fffffu, 0x23000001u, 0x22000100u})
    EXPECT_FALSE(difficulty_from_bits(refused).has_value()) << std::hex << refused;
}

TEST(ShareTarget, PowersOfTwoAndComparison) {
  EXPECT_EQ(to_hex(share_target(0)), "0000000100000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(to_hex(share_target(14)), "0000000000040000000000000000000000000000000000000000000000000000");
  for (uint8_t e : {224, 225, 255})
    EXPECT_EQ(to_hex(share_target(e)), "0000000000000000000000000000000000000000000000000000000000000001") << int(e);

  Target t = share_target(14);
  Target above = t;
  above[31] = 1;
  // Byte 5 is 0x03 against 0x04 in the target, so this hash is lower even though its last byte is
  // larger: the most significant difference decides.
  Target below{};
  below[5] = 0x03;
  below.back() = 0xff;
  EXPECT_TRUE(hash_meets_target(t, t));
  EXPECT_FALSE(hash_meets_target(above, t));
  EXPECT_TRUE(hash_meets_target(below, t));
}

}  // namespace
}  // namespace kovan::chain

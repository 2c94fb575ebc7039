/*
 * Converts between difficulty exponents, compact bits, full 256-bit targets and floating-point
 * difficulty. Exponents become compact bits by building the full target and encoding it, and bits
 * become a difficulty by decoding them first, so the range checks of the decoder cover both uses.
 */
#include "chain/target.h"

#include <bit>
#include <cmath>

namespace kovan::chain {

uint64_t prev_power_of_two(uint64_t x) { return x == 0 ? 0 : uint64_t{1} << log2_floor(x); }

uint32_t log2_floor(uint64_t x) { return x == 0 ? 0 : 63 - static_cast<uint32_t>(std::countl_zero(x)); }

// 223 + 32 = 255 is the last sum that fits a byte; 224 would wrap to 0.
uint8_t target_zero_bits(uint8_t e) { return e < 224 ? static_cast<uint8_t>(e + 32) : 255; }

uint32_t bits_from_target(const Target& target) {
  size_t i = 0;
  while (i < target.size() && target[i] == 0) ++i;
  if (i == target.size()) return 0;
  uint32_t size = static_cast<uint32_t>(target.size() - i);
  uint32_t mantissa = 0;
  for (size_t k = 0; k < 3; ++k) {
    size_t at = i + k;
    // Targets shorter than three bytes are filled with zeros on the right: target 1 has size 1 and
    // mantissa 0x010000, giving 0x01010000.
    mantissa = (mantissa << 8) | (at < target.size() ? target[at] : 0);
  }
  // The compact form has a sign bit; a mantissa that would set it moves one
  // byte down instead.
  if (mantissa & 0x00800000) {
    // For 2^224 - 1 the size is 28 and the mantissa 0xffffff, which becomes 0x00ffff with size 29:
    // 0x1d00ffff. The byte shifted out is lost, so the encoding rounds down.
    mantissa >>= 8;
    ++size;
  }
  return (size << 24) | mantissa;
}

uint32_t bits_for_difficulty_exponent(uint8_t e) {
  if (e >= 224) return 0;
  Target t;
  t.fill(0xFF);
  size_t zero_bytes = 4 + e / 8;
  for (size_t k = 0; k < zero_bytes; ++k) t[k] = 0;
  // For e = 14 there are 5 zero bytes, then 0xFF >> 6 = 0x03. At e = 223 this is the last byte,
  // index 31.
  t[zero_bytes] = static_cast<uint8_t>(0xFF >> (e % 8));
  return bits_from_target(t);
}

std::optional<Target> target_from_bits(uint32_t bits) {
  if (bits & 0x00800000) return std::nullopt;
  int exponent = static_cast<int>(bits >> 24);
  if (exponent > 34) return std::nullopt;
  uint8_t m2 = static_cast<uint8_t>((bits >> 16) & 0x7F);
  uint8_t m1 = static_cast<uint8_t>((bits >> 8) & 0xFF);
  uint8_t m0 = static_cast<uint8_t>(bits & 0xFF);
  // Above 32 bytes the high mantissa bytes would fall outside the 256 bits.
  if (exponent == 33 && m2 != 0) return std::nullopt;
  if (exponent == 34 && (m2 != 0 || m1 != 0)) return std::nullopt;
  Target t{};
  // Index of the top mantissa byte; negative for exponents 33 and 34, where the checks above
  // ensure that the bytes skipped at the front are zero. Small exponents drop bytes off the end
  // instead: 0x02012345 keeps 0x0123.
  int p = 32 - exponent;
  const uint8_t mantissa[3] = {m2, m1, m0};
  for (int k = 0; k < 3; ++k) {
    int at = p + k;
    if (at >= 0 && at < 32) t[static_cast<size_t>(at)] = mantissa[k];
  }
  return t;
}

std::optional<double> difficulty_from_bits(uint32_t bits) {
  std::optional<Target> t = target_from_bits(bits);
  if (!t) return std::nullopt;
  double value = 0;
  // At most three bytes are nonzero, so the double holds the target exactly.
  for (uint8_t b : *t) value = std::fma(value, 256.0, static_cast<double>(b));
  if (!(value > 0)) return std::nullopt;
  return std::ldexp(1.0, 224) / value;
}

Target share_target(uint8_t e) {
  Target t{};
  if (e > 224) {
    t[31] = 1;
    return t;
  }
  unsigned bit = 224u - e;  // 0..224
  // For e = 14, bit is 210, which is bit 2 of byte 31 - 26 = 5, so that byte becomes 0x04.
  t[31 - bit / 8] = static_cast<uint8_t>(1u << (bit % 8));
  return t;
}

// Arrays compare from byte 0 on, which for big-endian numbers is numeric order.
bool hash_meets_target(const std::array<uint8_t, 32>& hash, const Target& target) { return hash <= target; }

}  // namespace kovan::chain

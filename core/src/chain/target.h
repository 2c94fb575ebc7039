// Proof-of-work targets and difficulty. A target is a 256-bit unsigned number
// stored big-endian (byte 0 most significant); proof-of-work hashes compare
// with it in the same byte order. Difficulty 1 is the target 2^224, so a
// difficulty exponent e (share difficulty 2^e) stands for the target
// 2^(224 - e). Compact bits are Bitcoin's nBits encoding.
// Pure functions without state; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace kovan::chain {

using Target = std::array<uint8_t, 32>;

// The largest power of two not above x; 0 for 0.
uint64_t prev_power_of_two(uint64_t x);
// Index of the highest set bit; 0 for 0 and 1.
uint32_t log2_floor(uint64_t x);

// Mask bit count for a difficulty exponent: e + 32 below 224, else 255.
uint8_t target_zero_bits(uint8_t e);

// Compact bits of the target 2^(224 - e) - 1 for e up to 223; 0 from 224 on.
uint32_t bits_for_difficulty_exponent(uint8_t e);

// The target of compact bits; none for a set sign bit, an exponent above 34
// or mantissa bytes that would lie above the 256 bits.
std::optional<Target> target_from_bits(uint32_t bits);

// 2^224 / target; none where target_from_bits refuses or the target is zero.
std::optional<double> difficulty_from_bits(uint32_t bits);

// Compact encoding of a target (the mantissa keeps three significant bytes;
// a zero target gives 0).
uint32_t bits_from_target(const Target& target);

// The share target of a difficulty exponent: 2^(224 - e), and 1 for e above
// 224.
Target share_target(uint8_t e);

// A hash meets a target when, read big-endian, it is not above it.
bool hash_meets_target(const std::array<uint8_t, 32>& hash, const Target& target);

}  // namespace kovan::chain

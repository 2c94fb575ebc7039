// Bech32 (BIP173) and Bech32m (BIP350) codecs and the segregated-witness
// address form built on them. Texts are at most 90 characters, all lower
// case or all upper case. Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovan_gateway::config {

enum class Bech32Variant : uint8_t { Bech32, Bech32m };

struct Bech32Text {
  Bech32Variant variant = Bech32Variant::Bech32;
  std::string hrp;              // lower case
  std::vector<uint8_t> values;  // 5-bit values without the checksum
};

// Decodes and verifies the checksum; the variant is the one the checksum
// matches. None for any malformed text.
std::optional<Bech32Text> bech32_decode(std::string_view text);
// Lower-case text; none when the result would exceed 90 characters or the
// hrp is empty or holds a character outside 33..126 or an upper-case letter.
std::optional<std::string> bech32_encode(std::string_view hrp, std::span<const uint8_t> values, Bech32Variant variant);

// Regroups bits (8 to 5 or 5 to 8). With `pad` false, leftover bits must be
// fewer than `from` and all zero.
std::optional<std::vector<uint8_t>> convert_bits(std::span<const uint8_t> in, int from, int to, bool pad);

struct SegwitAddress {
  std::string hrp;  // lower case
  uint8_t version = 0;
  std::vector<uint8_t> program;
};

// A segwit address: version 0 with Bech32 and a 20- or 32-byte program,
// versions 1 to 16 with Bech32m and a 2- to 40-byte program.
std::optional<SegwitAddress> segwit_decode(std::string_view text);
std::optional<std::string> segwit_encode(std::string_view hrp, uint8_t version, std::span<const uint8_t> program);

}  // namespace kovan_gateway::config

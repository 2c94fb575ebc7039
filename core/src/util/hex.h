// Hexadecimal. `from_hex` is strict: an even number of digits, no blanks, no
// "0x"; either letter case. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovan {

using Bytes = std::vector<uint8_t>;

namespace hex_detail {
// The value of every hex digit, -1 for any other byte. A table, not range
// tests: digits and letters alternate at random in a transaction's hex, and
// the branches of range tests would mispredict on every other character of a
// 4 MB template.
inline constexpr std::array<int8_t, 256> kDigitValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();
}  // namespace hex_detail

// The value of one hex digit of either case, -1 for any other byte.
constexpr int hex_digit(uint8_t c) { return hex_detail::kDigitValue[c]; }
constexpr int hex_digit(char c) { return hex_digit(static_cast<uint8_t>(c)); }

std::string to_hex(std::span<const uint8_t> bytes);
// Writes the 2 * bytes.size() lower-case digits of `bytes` to `out`.
void write_hex(std::span<const uint8_t> bytes, char* out);
// Reversed byte order, as node texts show hashes.
std::string to_hex_reversed(std::span<const uint8_t> bytes);
std::optional<Bytes> from_hex(std::string_view text);
// Decodes into exactly out.size() bytes; false on any bad digit or length.
bool from_hex_into(std::string_view text, std::span<uint8_t> out);
// Appends the decoded bytes to out; false (out unchanged in size) on error.
bool append_hex(std::string_view text, Bytes& out);

}  // namespace kovan

// Hexadecimal. `from_hex` is strict: an even number of digits, no blanks, no
// "0x"; either letter case. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovan {

using Bytes = std::vector<uint8_t>;

std::string to_hex(std::span<const uint8_t> bytes);
// Reversed byte order, as node texts show hashes.
std::string to_hex_reversed(std::span<const uint8_t> bytes);
std::optional<Bytes> from_hex(std::string_view text);
// Decodes into exactly out.size() bytes; false on any bad digit or length.
bool from_hex_into(std::string_view text, std::span<uint8_t> out);
// Appends the decoded bytes to out; false (out unchanged in size) on error.
bool append_hex(std::string_view text, Bytes& out);

}  // namespace kovan

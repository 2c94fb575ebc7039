// Base58 with the Bitcoin alphabet and Base58Check (payload followed by the
// first four bytes of its double SHA-256). Decoding is strict: no blanks, no
// characters outside the alphabet. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovan_gateway::config {

std::string base58_encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> base58_decode(std::string_view text);

// Appends the checksum and encodes.
std::string base58check_encode(std::span<const uint8_t> payload);
// Decodes, verifies and strips the checksum.
std::optional<std::vector<uint8_t>> base58check_decode(std::string_view text);

}  // namespace kovan_gateway::config

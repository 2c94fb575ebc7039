// Payout addresses: an address text to the output script a coinbase output
// pays, whether an address is payable or a main-network one, and a script
// back to its main-network address text for display. Accepted forms: P2PKH
// and P2SH in Base58Check (main and test networks), segwit version 0 (20- or
// 32-byte program) and version 1 with a 32-byte program, for the hrps "bc",
// "tb" and "bcrt". Pure functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovan_gateway::config {

// The script that pays the address, or none when the text is not an accepted
// address (texts outside 16..127 bytes are refused without decoding).
std::optional<std::vector<uint8_t>> parse_payout_address(std::string_view text);
bool is_payable_address(std::string_view text);
// True for main-network addresses of the accepted forms only.
bool is_mainnet_payout_address(std::string_view text);
// The main-network address of a script, "OP_RETURN" or "UNKNOWN".
std::string script_to_address(std::span<const uint8_t> script);
// Base58Check text of the version byte followed by the 20-byte hash.
std::string base58check_encode(uint8_t version, std::span<const uint8_t, 20> hash);

}  // namespace kovan_gateway::config

// Wallet amounts: satoshis in signed 64-bit integers inside the gateway,
// coin texts with exactly eight decimals towards the node and the operator.
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/wallet/wallet_state.h"

namespace kovan_gateway::api::wallet {

inline constexpr int64_t kSatsPerCoin = 100'000'000;
// 21,000,000 coins: no amount of the chain is larger.
inline constexpr int64_t kMaxMoneySats = 21'000'000 * kSatsPerCoin;

// "-" for a negative amount, the whole coins, "." and eight digits.
std::string format_coins(int64_t sats);

// An operator's amount: plain digits with an optional point and up to
// eight decimals, blanks around allowed, no sign, no exponent, 1 satoshi to
// 21,000,000 coins. None for anything else.
std::optional<int64_t> parse_amount(std::string_view text);

// A node's coin value (a JSON number, or a string holding one), finite and
// at most 21,000,000 coins either way, rounded to the nearest satoshi with
// halves away from zero. None for anything else.
std::optional<int64_t> coins_to_sats(const Json& value);

}  // namespace kovan_gateway::api::wallet

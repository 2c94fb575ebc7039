/*
 * Converts between satoshi integers and coin texts. Operator input is parsed with integer
 * arithmetic alone, so no decimal is rounded on the way in; node values go through double and are
 * rounded to the nearest satoshi. Both parsers give nullopt for input they refuse.
 */
#include "api/wallet/amounts.h"

#include <charconv>
#include <cmath>

#include "util/text.h"

namespace kovan_gateway::api::wallet {

namespace {

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Fails on empty input, on overflow and when a character is left over; a caller must therefore
// skip an empty whole part.
std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string format_coins(int64_t sats) {
  // The magnitude as unsigned: the most negative value has no signed one.
  const uint64_t magnitude = sats < 0 ? uint64_t{0} - static_cast<uint64_t>(sats) : static_cast<uint64_t>(sats);
  const uint64_t per_coin = static_cast<uint64_t>(kSatsPerCoin);
  return fmt::format("{}{}.{:08}", sats < 0 ? "-" : "", magnitude / per_coin, magnitude % per_coin);
}

std::optional<int64_t> parse_amount(std::string_view text) {
  const std::string_view t = kovan::trim(text);
  if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  std::string_view whole = t, fraction;
  if (size_t dot = t.find('.'); dot != std::string_view::npos) {
    whole = t.substr(0, dot);
    fraction = t.substr(dot + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
  }
  if (!all_digits(whole) || !all_digits(fraction) || fraction.size() > 8) return std::nullopt;
  uint64_t sats = 0;
  if (!whole.empty()) {
    auto coins = parse_u64(whole);
    // The division guards the multiplication: 184467440737 coins still pass here, one more would
    // wrap. The 21,000,000 limit is tested only after both parts are added.
    if (!coins || *coins > UINT64_MAX / static_cast<uint64_t>(kSatsPerCoin)) return std::nullopt;
    sats = *coins * static_cast<uint64_t>(kSatsPerCoin);
  }
  std::string padded(fraction);
  // Padding on the right turns the decimals into satoshis: "1.5" gives "50000000", so 100,000,000
  // + 50,000,000.
  padded.resize(8, '0');
  const uint64_t part = *parse_u64(padded);  // eight digits always fit
  if (sats > UINT64_MAX - part) return std::nullopt;
  sats += part;
  if (sats < 1 || sats > static_cast<uint64_t>(kMaxMoneySats)) return std::nullopt;
  return static_cast<int64_t>(sats);
}

std::optional<int64_t> coins_to_sats(const Json& value) {
  double coins = 0;
  if (value.is_string()) {
    const std::string_view text = kovan::trim(value.get_ref<const std::string&>());
    // from_chars: the same reading whatever the process locale says.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), coins);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else if (value.is_number()) {
    coins = value.get<double>();
  } else {
    return std::nullopt;
  }
  // Must come before the cast, since converting NaN, infinity or a value beyond int64_t is
  // undefined.
  if (!std::isfinite(coins) || std::fabs(coins) > 21'000'000.0) return std::nullopt;
  return static_cast<int64_t>(std::round(coins * static_cast<double>(kSatsPerCoin)));
}

}  // namespace kovan_gateway::api::wallet

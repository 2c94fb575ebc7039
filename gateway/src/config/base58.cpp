/*
 * Converts between bytes and base-58 text by long multiplication on a digit buffer whose least
 * significant digit comes last. Leading zero bytes and leading '1' characters carry no numeric
 * value, so they are counted apart and mapped one to one. The check pair wraps the plain pair and
 * adds or verifies four trailing hash bytes.
 */
#include "config/base58.h"

#include <algorithm>

#include "chain/hash.h"

namespace kovan_gateway::config {

namespace {

constexpr const char* kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

int digit_of(char c) {
  for (int i = 0; i < 58; ++i) {
    if (kAlphabet[i] == c) return i;
  }
  return -1;
}

}  // namespace

std::string base58_encode(std::span<const uint8_t> bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Big-endian base-58 digits of the rest, least significant last.
  std::vector<uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  // Digits filled so far, counted from the right. A byte needs about 1.366 base-58 digits, so
  // 138/100 plus one is always room enough.
  size_t used = 0;
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    size_t j = 0;
    // Multiplies the number by 256 and adds the byte; it runs on to `used` even with a zero carry,
    // since higher digits still need multiplying. Bytes 01 00 give digit 1, then 256 = 4 * 58 +
    // 24, so digits 4 and 24.
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  size_t first = digits.size() - used;
  while (first < digits.size() && digits[first] == 0) ++first;
  std::string out(zeros, '1');
  for (size_t i = first; i < digits.size(); ++i) out.push_back(kAlphabet[digits[i]]);
  return out;
}

std::optional<std::vector<uint8_t>> base58_decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes((text.size() - ones) * 733 / 1000 + 1, 0);
  size_t used = 0;
  for (size_t i = ones; i < text.size(); ++i) {
    int d = digit_of(text[i]);
    if (d < 0) return std::nullopt;
    uint32_t carry = static_cast<uint32_t>(d);
    size_t j = 0;
    for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  size_t first = bytes.size() - used;
  while (first < bytes.size() && bytes[first] == 0) ++first;
  std::vector<uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end());
  return out;
}

std::string base58check_encode(std::span<const uint8_t> payload) {
  std::vector<uint8_t> data(payload.begin(), payload.end());
  auto check = kovan::chain::sha256d(payload);
  data.insert(data.end(), check.begin(), check.begin() + 4);
  return base58_encode(data);
}

std::optional<std::vector<uint8_t>> base58check_decode(std::string_view text) {
  auto data = base58_decode(text);
  // A shorter result cannot hold a checksum, and the size subtraction below would wrap.
  if (!data || data->size() < 4) return std::nullopt;
  std::span<const uint8_t> payload(data->data(), data->size() - 4);
  auto check = kovan::chain::sha256d(payload);
  if (!std::equal(check.begin(), check.begin() + 4, data->begin() + static_cast<std::ptrdiff_t>(payload.size()))) {
    return std::nullopt;
  }
  data->resize(payload.size());
  return data;
}

}  // namespace kovan_gateway::config

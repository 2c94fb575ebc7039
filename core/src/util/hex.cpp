#include "util/hex.h"

namespace kovan {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

bool decode(std::string_view text, uint8_t* out) {
  for (size_t i = 0; i < text.size() / 2; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if ((hi | lo) < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string s(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return s;
}

std::string to_hex_reversed(std::span<const uint8_t> bytes) {
  std::string s(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t b = bytes[bytes.size() - 1 - i];
    s[2 * i] = kDigits[b >> 4];
    s[2 * i + 1] = kDigits[b & 15];
  }
  return s;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  if (!decode(text, out.data())) return std::nullopt;
  return out;
}

bool from_hex_into(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  return decode(text, out.data());
}

bool append_hex(std::string_view text, Bytes& out) {
  if (text.size() % 2 != 0) return false;
  size_t old = out.size();
  out.resize(old + text.size() / 2);
  if (!decode(text, out.data() + old)) {
    out.resize(old);
    return false;
  }
  return true;
}

}  // namespace kovan

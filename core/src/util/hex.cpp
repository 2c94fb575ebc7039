/*
 * Turns bytes into lower-case hex text, and hex text of either case back into bytes. The encoders
 * size their string first and fill it in place. The decoders check the length themselves, then
 * share one digit loop that relies on that check.
 */
#include "util/hex.h"

#include <cstring>

namespace kovan {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The caller has made sure that the length is even and that out has room for half of it. On a bad
// digit the bytes before it are already written.
bool decode(std::string_view text, uint8_t* out) {
  for (size_t i = 0; i < text.size() / 2; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    // A bad digit is -1, all bits set, so the OR is negative if either is bad.
    if ((hi | lo) < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

void write_hex(std::span<const uint8_t> bytes, char* out) {
  // Sixteen bytes at a time in vector registers (plain SSE2 on x86-64): a
  // block's hex is written while the node waits for it.
  using V = uint8_t __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 16 <= bytes.size(); i += 16) {
    V in;
    std::memcpy(&in, bytes.data() + i, 16);
    const V hi = in >> 4;
    const V lo = in & 15;
    // '0' + n, and 'a' - 10 + n for n > 9: 39 more where the digit is a letter.
    const V hi_digits = hi + '0' + ((hi > 9) & 39);
    // The comparison fills a lane with ones where it holds, so 10 gives 48 + 39 + 10 = 97, 'a',
    // and 9 gives 57, '9'.
    const V lo_digits = lo + '0' + ((lo > 9) & 39);
    const V first =
        __builtin_shufflevector(hi_digits, lo_digits, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const V second =
        __builtin_shufflevector(hi_digits, lo_digits, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    std::memcpy(out + 2 * i, &first, 16);
    std::memcpy(out + 2 * i + 16, &second, 16);
  }
  // The last 0 to 15 bytes, too few for a register.
  for (; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string s(bytes.size() * 2, '0');
  write_hex(bytes, s.data());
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
    // Drops the bytes decoded before the bad digit.
    out.resize(old);
    return false;
  }
  return true;
}

}  // namespace kovan

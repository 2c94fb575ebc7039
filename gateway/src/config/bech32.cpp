/*
 * Translates between Bech32 text and 5-bit values, and builds segwit addresses on top of that.
 * Decoding lower-cases the text, maps characters to values and lets the checksum remainder decide
 * the variant; encoding computes the checksum for a requested variant. The segwit functions split
 * off the version value, regroup the remaining bits with convert_bits and tie the version to a
 * variant and to program lengths.
 */
#include "config/bech32.h"

namespace kovan_gateway::config {

namespace {

constexpr const char* kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr uint32_t kBech32Const = 1;
constexpr uint32_t kBech32mConst = 0x2bc830a3;
constexpr size_t kMaxLength = 90;

// Computes the checksum remainder in a 30-bit state: each step shifts in one 5-bit value, and the
// five bits pushed out at the top select which generator words are XORed back in.
uint32_t polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Feeds the prefix to the checksum as the high three bits of each character, a zero, then the low
// five bits: "bc" becomes 3, 3, 0, 2, 3.
std::vector<uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

int charset_index(char c) {
  for (int i = 0; i < 32; ++i) {
    if (kCharset[i] == c) return i;
  }
  return -1;
}

uint32_t variant_const(Bech32Variant v) {
  switch (v) {
    case Bech32Variant::Bech32:
      return kBech32Const;
    case Bech32Variant::Bech32m:
      return kBech32mConst;
  }
  return kBech32Const;
}

}  // namespace

std::optional<Bech32Text> bech32_decode(std::string_view text) {
  if (text.size() > kMaxLength) return std::nullopt;
  bool lower = false;
  bool upper = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return std::nullopt;
  // The last '1' separates the parts, because the prefix may contain a '1' while the data charset
  // does not.
  size_t pos = text.rfind('1');
  // Requires a non-empty prefix and at least six characters after the separator, so dropping the
  // six checksum values below cannot underflow.
  if (pos == std::string_view::npos || pos < 1 || pos + 7 > text.size()) return std::nullopt;
  Bech32Text out;
  out.hrp.reserve(pos);
  for (size_t i = 0; i < pos; ++i) {
    char c = text[i];
    out.hrp.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::vector<uint8_t> values;
  values.reserve(text.size() - pos - 1);
  for (size_t i = pos + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    int v = charset_index(c);
    if (v < 0) return std::nullopt;
    values.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> check = hrp_expand(out.hrp);
  check.insert(check.end(), values.begin(), values.end());
  uint32_t pm = polymod(check);
  if (pm == kBech32Const) {
    out.variant = Bech32Variant::Bech32;
  } else if (pm == kBech32mConst) {
    out.variant = Bech32Variant::Bech32m;
  } else {
    return std::nullopt;
  }
  values.resize(values.size() - 6);
  out.values = std::move(values);
  return out;
}

std::optional<std::string> bech32_encode(std::string_view hrp, std::span<const uint8_t> values, Bech32Variant variant) {
  if (hrp.empty() || hrp.size() + 1 + values.size() + 6 > kMaxLength) return std::nullopt;
  for (char c : hrp) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || (c >= 'A' && c <= 'Z')) return std::nullopt;
  }
  for (uint8_t v : values) {
    if (v > 31) return std::nullopt;
  }
  std::vector<uint8_t> check = hrp_expand(hrp);
  check.insert(check.end(), values.begin(), values.end());
  // Six zero values hold the checksum's place, so that the remainder can be written there as the
  // checksum.
  check.insert(check.end(), 6, 0);
  uint32_t pm = polymod(check) ^ variant_const(variant);
  std::string out(hrp);
  out.push_back('1');
  for (uint8_t v : values) out.push_back(kCharset[v]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(pm >> (5 * (5 - i))) & 31]);
  return out;
}

// Collects input bits in `acc` and emits a group whenever `to` bits are waiting. With padding,
// 0xff from 8 to 5 bits gives 31, then the three bits left over shifted up to 28.
std::optional<std::vector<uint8_t>> convert_bits(std::span<const uint8_t> in, int from, int to, bool pad) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  std::vector<uint8_t> out;
  out.reserve(in.size() * static_cast<size_t>(from) / static_cast<size_t>(to) + 1);
  for (uint8_t v : in) {
    if ((v >> from) != 0) return std::nullopt;
    // At most 12 bits are pending in either direction (4 + 8 or 7 + 5), so the mask drops only
    // bits already emitted.
    acc = ((acc << from) | v) & 0xffffff;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<SegwitAddress> segwit_decode(std::string_view text) {
  auto decoded = bech32_decode(text);
  if (!decoded || decoded->values.empty()) return std::nullopt;
  uint8_t version = decoded->values[0];
  if (version > 16) return std::nullopt;
  // Version 0 must come with Bech32 and any later version with Bech32m; a valid checksum of the
  // wrong variant is refused.
  if ((version == 0) != (decoded->variant == Bech32Variant::Bech32)) return std::nullopt;
  auto program = convert_bits(std::span<const uint8_t>(decoded->values).subspan(1), 5, 8, false);
  if (!program || program->size() < 2 || program->size() > 40) return std::nullopt;
  if (version == 0 && program->size() != 20 && program->size() != 32) return std::nullopt;
  return SegwitAddress{std::move(decoded->hrp), version, std::move(*program)};
}

std::optional<std::string> segwit_encode(std::string_view hrp, uint8_t version, std::span<const uint8_t> program) {
  if (version > 16 || program.size() < 2 || program.size() > 40) return std::nullopt;
  if (version == 0 && program.size() != 20 && program.size() != 32) return std::nullopt;
  auto values = convert_bits(program, 8, 5, true);
  if (!values) return std::nullopt;
  // The version is a 5-bit value of its own, so it goes in after the program has been regrouped.
  values->insert(values->begin(), version);
  // The prefix and total length are checked in this call: a 40-byte program makes 65 values with
  // the version, which leaves at most 18 characters for the prefix.
  return bech32_encode(hrp, *values, version == 0 ? Bech32Variant::Bech32 : Bech32Variant::Bech32m);
}

}  // namespace kovan_gateway::config

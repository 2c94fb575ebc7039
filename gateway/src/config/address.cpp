/*
 * Turns address text into output scripts and back by choosing a form from the text's prefix or the
 * script's first bytes, then leaving checksums and alphabets to the Base58 and Bech32 codecs.
 * Parsing accepts only the payable forms, while the way back also names witness programs that
 * parsing refuses. Failure is an empty optional when parsing and a fixed word when displaying.
 */
#include "config/address.h"

#include "config/base58.h"
#include "config/bech32.h"

namespace kovan_gateway::config {

namespace {

constexpr size_t kMinAddressLength = 16;
constexpr size_t kMaxAddressLength = 127;

// substr clamps to the length of `s`, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

// Version 0 is the opcode 0x00 and versions 1 to 16 are 0x51 to 0x60. The size byte doubles as a
// direct push opcode, which holds for the 20 or 32 bytes that payable_witness lets through:
// version 1 with 32 bytes starts 51 20.
std::vector<uint8_t> witness_script(uint8_t version, const std::vector<uint8_t>& program) {
  std::vector<uint8_t> script;
  script.reserve(program.size() + 2);
  script.push_back(version == 0 ? 0x00 : static_cast<uint8_t>(0x50 + version));
  script.push_back(static_cast<uint8_t>(program.size()));
  script.insert(script.end(), program.begin(), program.end());
  return script;
}

// Only the forms a coinbase output may pay: v0 with 20 or 32 bytes (the
// decoder already enforces that) and v1 with exactly 32.
bool payable_witness(const SegwitAddress& a) {
  if (a.version == 0) return a.program.size() == 20 || a.program.size() == 32;
  return a.version == 1 && a.program.size() == 32;
}

std::optional<std::vector<uint8_t>> legacy_script(std::string_view text) {
  auto payload = base58check_decode(text);
  // One version byte plus a 20-byte hash.
  if (!payload || payload->size() != 21) return std::nullopt;
  uint8_t version = (*payload)[0];
  std::vector<uint8_t> script;
  // Main and test network versions give the same P2PKH script, so the network can't be told from
  // the result.
  if (version == 0 || version == 111) {
    script = {0x76, 0xa9, 0x14};
    script.insert(script.end(), payload->begin() + 1, payload->end());
    script.push_back(0x88);
    script.push_back(0xac);
    return script;
  }
  // The P2SH versions of the main and test networks.
  if (version == 5 || version == 196) {
    script = {0xa9, 0x14};
    script.insert(script.end(), payload->begin() + 1, payload->end());
    script.push_back(0x87);
    return script;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> parse_payout_address(std::string_view text) {
  if (text.size() < kMinAddressLength || text.size() > kMaxAddressLength) return std::nullopt;
  // The lowered copy decides the form only; the caller's text is decoded as
  // given, so mixed case stays refused by the Bech32 decoder.
  std::string lowered = lower_ascii(text);
  std::string_view expected_hrp;
  if (starts_with(lowered, "bcrt1")) {
    expected_hrp = "bcrt";
  } else if (starts_with(lowered, "tb1")) {
    expected_hrp = "tb";
  } else if (starts_with(lowered, "bc1")) {
    expected_hrp = "bc";
  } else {
    return legacy_script(text);
  }
  auto decoded = segwit_decode(text);
  // The hrp is checked again because the separator is the last '1' in the text: "bc1qqqqqq1..."
  // passes the prefix test but has the hrp "bc1qqqqqq".
  if (!decoded || !equals_ignore_case(decoded->hrp, expected_hrp) || !payable_witness(*decoded)) return std::nullopt;
  return witness_script(decoded->version, decoded->program);
}

bool is_payable_address(std::string_view text) { return parse_payout_address(text).has_value(); }

// Decodes the text itself, as the script from parse_payout_address no longer shows the network.
bool is_mainnet_payout_address(std::string_view text) {
  std::string lowered = lower_ascii(text);
  if (lowered.size() >= 3 && starts_with(lowered, "bc1")) {
    auto decoded = segwit_decode(text);
    return decoded && equals_ignore_case(decoded->hrp, "bc") && payable_witness(*decoded);
  }
  auto payload = base58check_decode(text);
  return payload && payload->size() == 21 && ((*payload)[0] == 0 || (*payload)[0] == 5);
}

// Builds the 21-byte payload and hands it to the one-argument overload, which adds the checksum.
std::string base58check_encode(uint8_t version, std::span<const uint8_t, 20> hash) {
  std::vector<uint8_t> payload;
  payload.reserve(21);
  payload.push_back(version);
  payload.insert(payload.end(), hash.begin(), hash.end());
  return base58check_encode(std::span<const uint8_t>(payload));
}

std::string script_to_address(std::span<const uint8_t> s) {
  if (s.empty()) return "UNKNOWN";
  if (s[0] == 0x6a) return "OP_RETURN";
  if (s.size() == 25 && s[0] == 0x76) {
    if (s[1] != 0xa9 || s[2] != 0x14) return "UNKNOWN";
    return base58check_encode(0, s.subspan<3, 20>());
  }
  if (s.size() == 23 && s[0] == 0xa9) {
    if (s[1] != 0x14 || s[22] != 0x87) return "UNKNOWN";
    return base58check_encode(5, s.subspan<2, 20>());
  }
  // Guards the read of s[1] below; the shortest witness script has 4 bytes, two of them program.
  if (s.size() <= 3) return "UNKNOWN";
  uint8_t version;
  if (s[0] == 0x00) {
    version = 0;
  } else if (s[0] >= 0x51 && s[0] <= 0x60) {
    version = static_cast<uint8_t>(s[0] - 0x50);
  } else {
    return "UNKNOWN";
  }
  size_t n = s[1];
  // The script must be exactly one push of 2 to 40 bytes after the version opcode, with nothing
  // behind it.
  if (n < 2 || n > 40 || s.size() != n + 2) return "UNKNOWN";
  // Version 0 allows only programs of 20 or 32 bytes, which makes 22 or 34 with the two leading
  // bytes.
  if (version == 0 && s.size() != 22 && s.size() != 34) return "UNKNOWN";
  auto text = segwit_encode("bc", version, s.subspan(2));
  return text ? *text : "UNKNOWN";
}

}  // namespace kovan_gateway::config

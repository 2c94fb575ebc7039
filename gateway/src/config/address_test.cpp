// Payout addresses and their codecs against the published BIP173/BIP350
// vectors and Base58Check vectors; testdata/address_vectors.py checks the
// same table with an independent implementation.
#include "config/address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/base58.h"
#include "config/bech32.h"
#include "util/hex.h"

namespace kovan_gateway::config {
namespace {

// Unwraps the result directly, as the tables hold only well-formed hex.
std::vector<uint8_t> hex(std::string_view s) { return kovan::from_hex(s).value(); }

// These strings exercise the bare codec, below the segwit rules, so they need not hold a witness
// program. "A12UEL5L" is the smallest kind: the hrp "a", the separator and six checksum
// characters, with no data values at all.
TEST(Bech32, Bip173ValidStrings) {
  for (const char* text : {
           "A12UEL5L",
           "a12uel5l",
           "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
           "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
           "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
           "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
           "?1ezyfcl",
       }) {
    auto d = bech32_decode(text);
    ASSERT_TRUE(d) << text;
    // Nothing in the text names the variant; the decoder has to tell it from the constant that the
    // checksum leaves.
    EXPECT_EQ(d->variant, Bech32Variant::Bech32) << text;
    // Encoding the decoded parts gives the lower-case text back.
    std::string lower(text);
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Holds for the upper-case input as well, because case carries no value in Bech32 and the
    // encoder writes lower case. An encoder that returned nothing would fail here too.
    EXPECT_EQ(bech32_encode(d->hrp, d->values, d->variant), lower);
  }
}

// The same shapes of text as in the previous test, but with checksums made for the Bech32m
// constant, so a decoder that knew only the older constant would refuse them.
TEST(Bech32, Bip350ValidStrings) {
  for (const char* text : {
           "A1LQFN3A",
           "a1lqfn3a",
           "an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
           "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
           "11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8",
           "split1checkupstagehandshakeupstreamerranterredcaperredlc445v",
           "?1v759aa",
       }) {
    auto d = bech32_decode(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->variant, Bech32Variant::Bech32m) << text;
  }
}

// Between them the strings cover hrp characters outside the printable range, a text over 90
// characters, a missing separator, an empty hrp, a data character outside the alphabet, a checksum
// that is too short or wrong, and mixed case.
TEST(Bech32, Bip173InvalidStrings) {
  for (std::string text : {
           // The literals are split because a hex escape takes in every hex digit that follows:
           // "\x201" would be read as one escape, not as a blank and a '1'.
           std::string("\x20") + "1nwldj5", std::string("\x7f") + "1axkwrx", std::string("\x80") + "1eym55h",
           std::string("an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx"),
           std::string("pzry9x0s0muk"), std::string("1pzry9x0s0muk"), std::string("x1b4n0q5v"), std::string("li1dgmt3"),
           std::string("de1lg7wt") + "\xff", std::string("A1G7SGD8"), std::string("10a06t8"), std::string("1qzzfhee"),
           std::string("a12UEL5L"),  // mixed case
       }) {
    EXPECT_FALSE(bech32_decode(text)) << text;
  }
}

TEST(Bech32, EncodeRefusesOverlongText) {
  // A text may have 90 characters. Two for "bc", one separator and six for the checksum leave 81
  // values, so these 82 make 91 characters; dropping one lands exactly on the limit.
  std::vector<uint8_t> values(90 - 2 - 1 - 6 + 1, 0);
  EXPECT_FALSE(bech32_encode("bc", values, Bech32Variant::Bech32));
  values.pop_back();
  EXPECT_TRUE(bech32_encode("bc", values, Bech32Variant::Bech32));
}

// Each leading zero byte is written as one '1', since zeros in front would otherwise vanish in the
// base conversion. A plain value works as a number: 0x61 is 97 = 1 * 58 + 39, and the digits 1 and
// 39 are '2' and 'g'.
TEST(Base58, RoundTripsAndLeadingZeros) {
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.hex);
    // Both directions are checked on each row, so an encoder and a decoder that shared one mistake
    // would still miss the expected text.
    EXPECT_EQ(base58_encode(bytes), c.text) << c.hex;
    EXPECT_EQ(base58_decode(c.text), bytes) << c.text;
  }
  // The Base58 alphabet leaves out these four look-alike characters.
  EXPECT_FALSE(base58_decode("0OIl"));
  // A leading blank makes the text invalid; it is not trimmed.
  EXPECT_FALSE(base58_decode(" 1A"));
}

TEST(Base58, CheckVerifiesTheChecksum) {
  auto payload = base58check_decode("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa");
  ASSERT_TRUE(payload);
  // The result is 21 bytes, the version 00 and the hash: the four checksum bytes are verified and
  // removed.
  EXPECT_EQ(kovan::to_hex(*payload), "0062e907b15cbf27d5425399ebf6f0fb50ebb88f18");
  EXPECT_EQ(base58check_encode(std::span<const uint8_t>(*payload)), "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa");
  // Only the last character differs from the good address, which is enough to break the checksum.
  EXPECT_FALSE(base58check_decode("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb"));
  EXPECT_FALSE(base58check_decode("1111"));  // an empty payload with a wrong checksum
  // An empty text decodes to fewer than the four bytes a checksum needs.
  EXPECT_FALSE(base58check_decode(""));
}

// One row of the table: an address, the script it must give in hex, and whether it belongs to the
// main network.
struct PayoutCase {
  const char* address;
  const char* script;  // nullptr: refused
  // Compared only for accepted addresses; in a refused row the value is not read.
  bool mainnet;
};

// The table of testdata/address_vectors.py.
const PayoutCase kPayout[] = {
    {"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", "0014751e76e8199196d454941c45d1b3a323f1433bd6", true},
    {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", "0014751e76e8199196d454941c45d1b3a323f1433bd6", true},
    {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kV8f3t4", nullptr, false},  // mixed case
    {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7",
     "00201863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262", false},
    {"tb1qqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesrxh6hy",
     "0020000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433", false},
    {"tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c",
     "5120000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433", false},
    {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0",
     "512079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798", true},
    {"bc1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0szrtjt7",
     "0020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", true},
    // Valid segwit, but no payout form: v1 with 40 or 20 bytes, v2, v16.
    {"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y", nullptr, false},
    {"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kj9wkru", nullptr, false},
    {"bc1zw508d6qejxtdg4y5r3zarvaryvaxxpcs", nullptr, false},
    {"bc1zw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zshuwpgc", nullptr, false},
    {"BC1SW50QGDZ25J", nullptr, false},
    // BIP350 invalid: wrong checksum variant, bad version, padding, length.
    {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kemeawh", nullptr, false},
    {"tb1q0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq24jc47", nullptr, false},
    {"bc1p38j9r5y49hruaue7wxjce0updqjuyyx0kh56v8s25huc6995vvpql3jow4", nullptr, false},
    {"BC130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ7ZWS8R", nullptr, false},
    {"bc1zw508d6qejxtdg4y5r3zarvaryvqyzf3du", nullptr, false},
    {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3pjxtptv", nullptr, false},
    // "bcrt1" is matched before "bc1".
    {"bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080", "0014751e76e8199196d454941c45d1b3a323f1433bd6", false},
    // A bc1 text whose last separator gives a longer hrp.
    {"bc1qqqqqq1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", nullptr, false},
    // Base58Check: main and test networks, bad checksum, other versions, length.
    {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa", "76a91462e907b15cbf27d5425399ebf6f0fb50ebb88f1888ac", true},
    {"3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy", "a914b472a266d0bd89c13706a4132ccfb16f7c3b9fcb87", true},
    {"mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r", "76a914751e76e8199196d454941c45d1b3a323f1433bd688ac", false},
    {"2N3vVYSK5XRgVSGWy21PnsRmBUywSQNdCsf", "a914751e76e8199196d454941c45d1b3a323f1433bd687", false},
    {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb", nullptr, false},
    {"b1sYGBu5FKdxkL5FCSeJygmkchViYCqAq", nullptr, false},
    {"1p8KevEo5z2dqhHVZQ6v6D6s8PRnAmsr6yG", nullptr, false},
};

// Runs each row through parse_payout_address and is_payable_address, which must agree, as the
// second only asks whether the first returned a script.
TEST(PayoutAddress, Table) {
  for (const auto& c : kPayout) {
    auto script = parse_payout_address(c.address);
    if (c.script == nullptr) {
      EXPECT_FALSE(script) << c.address;
      EXPECT_FALSE(is_payable_address(c.address)) << c.address;
    } else {
      // An assertion rather than an expectation, because the next line dereferences the script.
      ASSERT_TRUE(script) << c.address;
      EXPECT_EQ(kovan::to_hex(*script), c.script) << c.address;
      EXPECT_TRUE(is_payable_address(c.address)) << c.address;
      EXPECT_EQ(is_mainnet_payout_address(c.address), c.mainnet) << c.address;
    }
  }
}

// The limits are 16 and 127 bytes inclusive, so these lengths lie one step outside on either side.
TEST(PayoutAddress, LengthWindowComesFirst) {
  // 15 and 128 bytes are refused before any decoding.
  EXPECT_FALSE(parse_payout_address("1A1zP1eP5QGefi2"));
  EXPECT_FALSE(parse_payout_address(std::string(128, '1')));
  EXPECT_FALSE(parse_payout_address(""));
}

TEST(ScriptToAddress, Forms) {
  // A 20-byte hash, so the push byte in front of it is 14 in a well-formed script; the rows vary
  // the bytes around it.
  const std::string h = "751e76e8199196d454941c45d1b3a323f1433bd6";
  struct Case {
    std::string script;
    const char* text;
  } cases[] = {
      {"", "UNKNOWN"},
      {"6a", "OP_RETURN"},
      {"6a0401020304", "OP_RETURN"},
      {"76a914" + h + "0000", "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"},  // the tail is not examined
      {"76a915" + h + "0000", "UNKNOWN"},
      {"a914" + h + "87", "3CNHUhP3uyB9EUtRLsmvFUmvGdjGdkTxJw"},
      {"a914" + h + "88", "UNKNOWN"},
      {"0014" + h, "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"},
      {"5114" + h, "bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kj9wkru"},  // not payable, still shown
      {"0017" + h + "000000", "UNKNOWN"},
      {"0015" + h + "00", "UNKNOWN"},
      {"001400", "UNKNOWN"},
      {"6114" + h, "UNKNOWN"},
      {"0114" + h, "UNKNOWN"},
      {"5114" + h + "00", "UNKNOWN"},
  };
  // The refused rows stop at different checks. "0017" with three extra bytes has a matching length
  // of 23 but no valid version 0 size, "001400" is too short, 0x61 and 0x01 are no witness
  // versions, and the last row has one byte after its push.
  for (const auto& c : cases) {
    EXPECT_EQ(script_to_address(hex(c.script)), c.text) << c.script;
  }
}

// Feeds the script from parse_payout_address to script_to_address, so the two must agree on
// opcodes, push lengths and version bytes for P2PKH, P2SH and both witness versions.
TEST(ScriptToAddress, RoundTripsEveryMainnetForm) {
  for (const char* a : {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", "BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4",
                        "bc1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0szrtjt7",
                        "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0",
                        "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa", "3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy"}) {
    auto script = parse_payout_address(a);
    ASSERT_TRUE(script) << a;
    std::string want(a);
    // The script does not keep the case of a Bech32 text, so the upper-case address comes back in
    // lower case. Base58 texts must stay as they are, because there upper and lower case are
    // different digits.
    if (want.rfind("BC1", 0) == 0) {
      for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(script_to_address(*script), want);
  }
}

}  // namespace
}  // namespace kovan_gateway::config

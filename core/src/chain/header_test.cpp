// Known answers for the header hashing, computed by testdata/make_vectors.py
// (hashlib only, layouts written out from the byte tables); regenerate with
//   /usr/bin/python3 core/src/chain/testdata/make_vectors.py
// and paste the printed tables below.
#include "chain/header.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chain/hash.h"
#include "chain/serialize.h"
#include "util/hex.h"
#include "util/panic.h"

namespace kovan::chain {
namespace {

// Single-value answers looked up by name with at(), which throws on a misspelt key instead of
// comparing against an empty string. The mask_n entries are pow_xor_mask(kKey, n).
const std::map<std::string, std::string> kSimple = {
    {"tagged", "770a5b7e7c304bbcc3ea107343ff951dd404312ef418db0c3b94e2ebfbb50087"},
    {"tagged_empty", "2dba5dbc339e7316aea2683faf839c1b7b1ee2313db792112588118df066aa35"},
    {"sha256d", "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
    {"blake2b_empty", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
    {"blake2b_abc", "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
    {"key_hash", "4e6d44bf5804db783a72c18caac14ec8a3a7d450d9a54412b0aa80a882ae2c12"},
    {"mask_0", "c9308598f5d9fbbc6325e68d4bf886fcf176d409e204c8fcde7934cee7698f32"},
    {"mask_9", "00308598f5d9fbbc6325e68d4bf886fcf176d409e204c8fcde7934cee7698f32"},
    {"mask_254", "0000000000000000000000000000000000000000000000000000000000000002"},
    {"mask_255", "0000000000000000000000000000000000000000000000000000000000000000"},
    {"prevblock", "0000000000000db510bd51fe297309bedcbd7ba0b8158929be34997262a9ef38"},
};

// The root expected for leaves made by hashing the single bytes 0, 1, 2 and so on; leaves is how
// many there are.
struct MerkleVector {
  size_t leaves;
  const char* root;
};
// The counts cover a lone leaf, whose root is the leaf itself, full trees of 2 and 8, and 3 and 5,
// where some level has an odd number of nodes.
const MerkleVector kMerkle[] = {
    {1, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
    {2, "f0a886c2f0065f43c82d12b561b45f1a963917248c538474aaad05440a48df3c"},
    {3, "50fde71c451737ad83c79d791dfda614eeed7e4440971b7a92691919a06ba52b"},
    {5, "f570734e3e3e401dad09b8f51499dfb2f631c803b88487ef65b88baa069430d0"},
    {8, "32e62e29f2a6d0ff133e103d5a80ecd360b2c40f7fa76c0d3372925c4cb20371"},
};

// One record traced through every stage, so that a mismatch shows at the first stage that went
// wrong. encoded is the input and the later strings are results. When caller_key_hash is true,
// key_hash is an input too, passed in place of the hash of the record's own key; when false it is
// a result to check.
struct HeaderCase {
  const char* name;
  bool caller_key_hash;
  const char* encoded;
  const char* key_hash;
  const char* record;
  const char* h1;
  const char* h2;
  const char* p;
  const char* m;
  const char* header;
  const char* pow;
  const char* node_header;
};
// The values can be followed through the layouts. In the base case height 840000 is 0x0CD140,
// written 40d10c00, and tx_count 3001 is 0x0BB9, written b90b in encoded and node_header but
// b90b0000 in record. kind2_time_adjusted has flags 6, kind 2 plus the time bit, with time 5 and
// ntime_lo 9, hence fcffffff in its record. The base case must stay first, since other tests take
// it by index 0.
const HeaderCase kCases[] = {
    {
        "base", false,
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7975edd9e7393c229e744913fe0d0bb86fb4cf4690"
        "6e2e51152137e20ad15590000000000000000000000000000000000000000000000000000000000000000010111213141516171819"
        "1a1b1c1d1e1f0000000000000000000000000000000000000020b2a15066ffff001da0a1a2a3a4a5a6a704030201c0a1506640d10c"
        "00b90b0000",                                                        // encoded
        "86e4855b51daf0932719011a6565a5908aef105fc6f8b85a23601de43865f4db",  // key_hash
        "000000a01f1e1d1c1b1a191817161514131211100f0e0d0c0b0a0908070605040302010040d10c007975edd9e7393c229e744913fe"
        "0d0bb86fb4cf46906e2e51152137e20ad15590b2a1506600ffff001db90b0000000086e4855b51daf0932719011a6565a5908aef10"
        "5fc6f8b85a23601de43865f4db",                                        // record
        "c5284551dbbbae1a4c483520dd1873a4b08d2f58bbfd84d02e281f9c462699b5",  // h1
        "4e907b2d73a58473a06e920f6805b70c8bf0a5e2a183e38c0c7c53579b07ba00",  // h2
        "e65aa4b6b6fc203d426d066bae3e7c306b975ece2c06767f4cce530a3a4af6e0",  // p
        "0000000000000000000000000000000000000000000000000000000000000000",  // m
        "0000000000000db510bd51fe297309bedcbd7ba0b8158929be34997262a9ef38a0a1a2a3a4a5a6a7c0a1506604030201e65aa4b6b6"
        "fc203d426d066bae3e7c306b975ece2c06767f4cce530a3a4af6e0",            // header
        "09b677a46f3b4ac60d9c69e1c6b1e039c356a7612f5c893c661c6422ad5b8b0b",  // pow
        "000000a0000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7975edd9e7393c229e744913fe0d0bb86f"
        "b4cf46906e2e51152137e20ad15590b2a15066ffff001da0a1a2a3a4a5a6a704030201101112131415161718191a1b1c1d1e1fc0a1"
        "5066b90b00000000000000000000000000000000000040d10c00000000000000000000000000000000000000000000000000000000"
        "0000000000",  // node_header
    },
    {
        "kind1_hook_key", false,
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7975edd9e7393c229e744913fe0d0bb86fb4cf4690"
        "6e2e51152137e20ad15590777777777777777777777777777777777777777777777777777777777777777710111213141516171819"
        "1a1b1c1d1e1f0102030405060708090a0b0c0d0e0f1000000020b2a15066ffff001da0a1a2a3a4a5a6a704030201c0a1506640d10c"
        "00b90b0128",                                                        // encoded
        "4e6d44bf5804db783a72c18caac14ec8a3a7d450d9a54412b0aa80a882ae2c12",  // key_hash
        "000000a01f1e1d1c1b1a191817161514131211100f0e0d0c0b0a0908070605040302010040d10c007975edd9e7393c229e744913fe"
        "0d0bb86fb4cf46906e2e51152137e20ad15590b2a1506600ffff001db90b000001284e6d44bf5804db783a72c18caac14ec8a3a7d4"
        "50d9a54412b0aa80a882ae2c12",                                        // record
        "e0211f312c56e5cf0c5b6670371aa4314a7944e30575724352c6a6afa0734596",  // h1
        "ce1df70bbd6dee5dd72ad7b8de266e6247ebd9fbc67c5af5f7576ee327384537",  // h2
        "5ac913db2fd215aa2c55ee640a959b82ff545e3fbf80fb7ef76321bfec9cd135",  // p
        "0000000000d9fbbc6325e68d4bf886fcf176d409e204c8fcde7934cee7698f32",  // m
        "a0a1a2a3a4a5a6a704030201c0a150665ac913db2fd215aa2c55ee640a959b82ff545e3fbf80fb7ef76321bfec9cd135ce1df70bbd"
        "6dee5dd72ad7b8de266e6247ebd9fbc67c5af5f7576ee327384537",            // header
        "cff4149d9029d46fe8ea1bd3bcee5a682a37feb95ce9d1adba7ec2980b64e09f",  // pow
        "000000a0000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7975edd9e7393c229e744913fe0d0bb86f"
        "b4cf46906e2e51152137e20ad15590b2a15066ffff001da0a1a2a3a4a5a6a704030201101112131415161718191a1b1c1d1e1fc0a1"
        "5066b90b01280102030405060708090a0b0c0d0e0f1040d10c00777777777777777777777777777777777777777777777777777777"
        "7777777777",  // node_header
    },
    {
        "kind2_time_adjusted", false,
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7975edd9e7393c229e744913fe0d0bb86fb4cf4690"
        "6e2e51152137e20ad15590000000000000000000000000000000000000000000000000000000000000000010111213141516171819"
        "1a1b1c1d1e1f000000000000000000000000000000000000002005000000ffff001da0a1a2a3a4a5a6a7040302010900000040d10c"
        "00b90b0600",                                                        // encoded
        "86e4855b51daf0932719011a6565a5908aef105fc6f8b85a23601de43865f4db",  // key_hash
        "000000a01f1e1d1c1b1a191817161514131211100f0e0d0c0b0a0908070605040302010040d10c007975edd9e7393c229e744913fe"
        "0d0bb86fb4cf46906e2e51152137e20ad15590fcffffff00ffff001db90b0000060086e4855b51daf0932719011a6565a5908aef10"
        "5fc6f8b85a23601de43865f4db",                                        // record
        "7f55811c6e67a4a7fcb8074a97a822c32a509f29e389aeff6a76a3c7ea88c259",  // h1
        "ba99a3e07b2842c737421ac6a709e36279954364eb6f38d27b3f4b1a376ac840",  // h2
        "d90e986236984f2bd9a8e6479ef046e7b71b54b54059a86b2425a015be274fea",  // p
        "0000000000000000000000000000000000000000000000000000000000000000",  // m
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000ba99a3e07b"
        "2842c737421ac6a709e36279954364eb6f38d27b3f4b1a376ac840a0a1a2a3a4a5a6a70900000004030201d90e986236984f2bd9a8"
        "e6479ef046e7b71b54b54059a86b2425a015be274fea",                      // header
        "3006a6fd5dfd4fb14c0eb12c2288e57709862c3a5b06474778bea3b1786c3e53",  // pow
        "000000a0000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7975edd9e7393c229e744913fe0d0bb86f"
        "b4cf46906e2e51152137e20ad15590fcffffffffff001da0a1a2a3a4a5a6a704030201101112131415161718191a1b1c1d1e1f0900"
        "0000b90b06000000000000000000000000000000000040d10c00000000000000000000000000000000000000000000000000000000"
        "0000000000",  // node_header
    },
    {
        "kind3", false,
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7975edd9e7393c229e744913fe0d0bb86fb4cf4690"
        "6e2e51152137e20ad15590000000000000000000000000000000000000000000000000000000000000000010111213141516171819"
        "1a1b1c1d1e1f0000000000000000000000000000000000000020b2a15066ffff001da0a1a2a3a4a5a6a704030201c0a1506640d10c"
        "0001000300",                                                        // encoded
        "86e4855b51daf0932719011a6565a5908aef105fc6f8b85a23601de43865f4db",  // key_hash
        "000000a01f1e1d1c1b1a191817161514131211100f0e0d0c0b0a0908070605040302010040d10c007975edd9e7393c229e744913fe"
        "0d0bb86fb4cf46906e2e51152137e20ad15590b2a1506600ffff001d01000000030086e4855b51daf0932719011a6565a5908aef10"
        "5fc6f8b85a23601de43865f4db",                                        // record
        "4764b1df23df6d969a2ec42b3f00e4cad2e07b6f8a6932cd7669b8d063c8586f",  // h1
        "0979390bb58a6e1d5e5604eeba433351228f4c6c26acdfa784a7d660c8c2920e",  // h2
        "7647b4be2b4791dd10ac6437e22770721407b63f8aa283197fde48459ae98948",  // p
        "0000000000000000000000000000000000000000000000000000000000000000",  // m
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000979390bb58a6e1d5e5604eeba433351228f4c6c26acdfa784a7"
        "d660c8c2920ea0a1a2a3a4a5a6a7c0a15066040302017647b4be2b4791dd10ac6437e22770721407b63f8aa283197fde48459ae989"
        "48",                                                                // header
        "0c0b40018cccd8167b2abdb64514d64416fff1b3188dd77f45fecff3f073cfa3",  // pow
        "000000a0000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7975edd9e7393c229e744913fe0d0bb86f"
        "b4cf46906e2e51152137e20ad15590b2a15066ffff001da0a1a2a3a4a5a6a704030201101112131415161718191a1b1c1d1e1fc0a1"
        "5066010003000000000000000000000000000000000040d10c00000000000000000000000000000000000000000000000000000000"
        "0000000000",  // node_header
    },
    {
        "abw", true,
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7975edd9e7393c229e744913fe0d0bb86fb4cf4690"
        "6e2e51152137e20ad15590000000000000000000000000000000000000000000000000000000000000000010111213141516171819"
        "1a1b1c1d1e1f0000000000000000000000000000000000000020b2a15066ffff001da0a1a2a3a4a5a6a704030201c0a1506640d10c"
        "00b90b002e",                                                        // encoded
        "3bf1c1c02dc4c5b7657affdd285b4e4dbf2a8f7f9b8f5cde8e2e1db8ad2d3245",  // key_hash
        "000000a01f1e1d1c1b1a191817161514131211100f0e0d0c0b0a0908070605040302010040d10c007975edd9e7393c229e744913fe"
        "0d0bb86fb4cf46906e2e51152137e20ad15590b2a1506600ffff001db90b0000002e3bf1c1c02dc4c5b7657affdd285b4e4dbf2a8f"
        "7f9b8f5cde8e2e1db8ad2d3245",                                        // record
        "f27f6ef658ede2a3ce0f076b304a82531a150d2a9e7df30f6a45b981eb1c4b20",  // h1
        "bcf6084d7cb276947eef94a5033b4a468ba75ce85440f28e8b9cc99b6697732e",  // h2
        "f2881fd6f6cfeb9213fab45aa2eacb2bdb7ae199606af4a776e0f31aabf9e45b",  // p
        "0000000000000000000000000000000000000000000000000000000000000000",  // m
        "0000000000000db510bd51fe297309bedcbd7ba0b8158929be34997262a9ef38a0a1a2a3a4a5a6a7c0a1506604030201f2881fd6f6"
        "cfeb9213fab45aa2eacb2bdb7ae199606af4a776e0f31aabf9e45b",            // header
        "dd0824806b8caac1d11893d0dfa400d32326773be841b978ed1123f12b9fdcb2",  // pow
        "000000a0000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7975edd9e7393c229e744913fe0d0bb86f"
        "b4cf46906e2e51152137e20ad15590b2a15066ffff001da0a1a2a3a4a5a6a704030201101112131415161718191a1b1c1d1e1fc0a1"
        "5066b90b002e0000000000000000000000000000000040d10c00000000000000000000000000000000000000000000000000000000"
        "0000000000",  // node_header
    },
};

// A malformed literal records a test failure and yields an empty result, so the calling test runs
// on and reports its own mismatch too.
Bytes hex(std::string_view s) {
  auto b = from_hex(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(Bytes{});
}

// The fixed-size form of hex(): EXPECT is not fatal, so a bad string marks the test failed and an
// array is still returned. N comes from the caller because a text's length is only known at run
// time.
template <size_t N>
std::array<uint8_t, N> arr(std::string_view s) {
  std::array<uint8_t, N> a{};
  EXPECT_TRUE(from_hex_into(s, a)) << s;
  return a;
}

std::string hx(std::span<const uint8_t> b) { return to_hex(b); }

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Bytes 1 to 16 in order, so no two are equal and a reordered key would change the digests. The
// key_hash and mask entries and the kind1_hook_key case use this key.
const PowKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(ChainHash, KnownAnswers) {
  EXPECT_EQ(hx(tagged_hash("BIP0340/challenge", text("abc"))), kSimple.at("tagged"));
  EXPECT_EQ(hx(tagged_hash("", {})), kSimple.at("tagged_empty"));
  EXPECT_EQ(hx(sha256d(text("abc"))), kSimple.at("sha256d"));
  // Zero bytes of data is a valid input and gives the digest of the empty message.
  EXPECT_EQ(hx(blake2b_256({})), kSimple.at("blake2b_empty"));
  EXPECT_EQ(hx(blake2b_256(text("abc"))), kSimple.at("blake2b_abc"));
  EXPECT_EQ(hx(pow_key_hash(kKey)), kSimple.at("key_hash"));
  // The pair step must equal double hashing the 64 joined bytes, left first; the two inputs differ
  // so that a swap would be seen.
  Hash32 a = sha256(text("a")), b = sha256(text("b"));
  Bytes ab(a.begin(), a.end());
  ab.insert(ab.end(), b.begin(), b.end());
  EXPECT_EQ(sha256d_pair(a, b), sha256d(ab));
}

// The merkle step (OpenSSL's SHA-256) gives the portable result for every
// input (chains of steps, so each output feeds the next), also from several
// threads at once (each has its own digest context).
TEST(ChainHash, PairMatchesThePortableHash) {
  // Stops at the first wrong step. Both implementations get the same 64 bytes each round, and
  // expected becomes right and then left, so it feeds the next two rounds.
  auto chain_of_steps = [] {
    Hash32 left{}, right{};
    for (size_t i = 0; i < 32; ++i) right[i] = static_cast<uint8_t>(0xFF - i);
    for (int round = 0; round < 2000; ++round) {
      Bytes joined(left.begin(), left.end());
      joined.insert(joined.end(), right.begin(), right.end());
      const Hash32 expected = sha256d(joined);
      if (sha256d_pair(left, right) != expected) return false;
      left = right;
      right = expected;
    }
    return true;
  };
  // The threads only count their successes; the assertion is made on the main thread after the
  // joins, so four is reached only if no chain broke.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { good += chain_of_steps() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(sha256d_pair(Hash32{}, Hash32{}), sha256d(Bytes(64, 0)));
}

// The fixed tags start from a cached midstate; they must agree with the
// plain definition on both sides of every SHA-256 block boundary.
TEST(ChainHash, FixedTagsMatchPlainTaggedHash) {
  for (Tag tag : {Tag::Header, Tag::Hook, Tag::Key, Tag::Mask, Tag::Prevblock}) {
    // The tag prefix fills one block, so the data length alone decides the padding. 55 bytes plus
    // the 0x80 byte and the 8-byte length make exactly 64; 56 spill into another block; 64 ends on
    // a boundary. 96 and 119 are the sizes of the hook input and the merge-mining record, and 200
    // spans several blocks.
    for (size_t len : {0, 1, 55, 56, 64, 96, 119, 200}) {
      Bytes data(len);
      for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
      EXPECT_EQ(tagged_hash(tag, data), tagged_hash(tag_text(tag), data)) << tag_text(tag) << " " << len;
    }
  }
  // The lengths pin the tag texts: a lost or added character would change both sides of the
  // comparison above alike and pass unseen there.
  EXPECT_EQ(tag_text(Tag::Header).size(), 22u);
  EXPECT_EQ(tag_text(Tag::Hook).size(), 17u);
  EXPECT_EQ(tag_text(Tag::Key).size(), 30u);
  EXPECT_EQ(tag_text(Tag::Mask).size(), 31u);
  EXPECT_EQ(tag_text(Tag::Prevblock).size(), 32u);
}

TEST(PowXorMask, ClearsLeadingBits) {
  EXPECT_EQ(hx(pow_xor_mask(kKey, 0)), kSimple.at("mask_0"));
  EXPECT_EQ(hx(pow_xor_mask(kKey, 9)), kSimple.at("mask_9"));
  // 254 / 8 = 31 whole bytes are cleared and 0xFF >> 6 = 0x03 keeps two bits of the last: 0x32 &
  // 0x03 = 0x02.
  EXPECT_EQ(hx(pow_xor_mask(kKey, 254)), kSimple.at("mask_254"));
  // Even 255 clears one bit fewer than the digest has. The result is zero because the bit that is
  // left, 0x32 & 0x01, is zero for this key.
  EXPECT_EQ(hx(pow_xor_mask(kKey, 255)), kSimple.at("mask_255"));
  for (uint8_t n : {0, 9, 100, 255}) EXPECT_EQ(pow_xor_mask(PowKey{}, n), Hash32{}) << int(n);
  // n = 9: byte 0 cleared and the top bit of byte 1; the rest untouched.
  Hash32 full = pow_xor_mask(kKey, 0), nine = pow_xor_mask(kKey, 9);
  EXPECT_EQ(nine[0], 0);
  EXPECT_EQ(nine[1], full[1] & 0x7F);
  EXPECT_TRUE(std::equal(nine.begin() + 2, nine.end(), full.begin() + 2));
}

TEST(PowXorKey, MatchesOnlyItsOwnCommitment) {
  Hash32 commitment = arr<32>(kSimple.at("key_hash"));
  EXPECT_TRUE(check_pow_xor_key(kKey, commitment));
  EXPECT_FALSE(check_pow_xor_key(PowKey{}, commitment));
  // A one-bit change in any byte must be refused, which shows that the comparison covers all 32
  // bytes and not just a leading part.
  for (size_t i = 0; i < commitment.size(); ++i) {
    Hash32 bad = commitment;
    bad[i] ^= 0x01;
    EXPECT_FALSE(check_pow_xor_key(kKey, bad)) << i;
  }
}

TEST(PrevBlock, CommitmentAndByteOrders) {
  BlockHash prev;
  // Makes the order visible: a byte's value equals its index in internal order and 31 minus its
  // index in display order.
  for (size_t i = 0; i < 32; ++i) prev.bytes[i] = static_cast<uint8_t>(i);
  PrevBlockCommitment c = prevblock_commitment(prev);
  EXPECT_EQ(c.to_hex(), kSimple.at("prevblock"));
  // Whatever the hash, the first six bytes are zero.
  for (uint8_t seed = 0; seed < 20; ++seed) {
    BlockHash h{sha256(Bytes{seed})};
    Hash32 raw = prevblock_commitment(h).bytes;
    EXPECT_TRUE(std::all_of(raw.begin(), raw.begin() + 6, [](uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(prev.display().bytes[0], 31);
  EXPECT_EQ(prev.display().internal(), prev);
  EXPECT_EQ(prev.to_hex(), "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");
  EXPECT_EQ(BlockHash::from_hex(prev.to_hex()), prev);
}

TEST(HashFromHex, DisplayTextToInternalOrder) {
  const std::string digits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  auto h = hash_from_hex(digits);
  ASSERT_TRUE(h.has_value());
  // The first text pair, 00, lands in the last byte and the last pair, 1f, in the first.
  EXPECT_EQ((*h)[0], 0x1f);
  EXPECT_EQ((*h)[31], 0x00);
  std::string upper = "ABCDEF" + digits.substr(6);
  std::string lower = "abcdef" + digits.substr(6);
  EXPECT_EQ(hash_from_hex(upper), hash_from_hex(lower));
  // In order: 63 and 65 digits, which are odd; 62 and 66, even but the wrong size; a non-hex
  // letter first and a space last, each at the full 64 characters, so that only the content can be
  // refused; and an empty text.
  const std::string refused[] = {digits.substr(1),
                                 digits + "0",
                                 digits.substr(2),
                                 digits + "00",
                                 "g" + digits.substr(1),
                                 digits.substr(0, 63) + " ",
                                 ""};
  for (const auto& t : refused) EXPECT_FALSE(hash_from_hex(t).has_value()) << t;
}

// Fields get unequal byte patterns so that a swapped pair or a wrong byte order changes the text.
// hook_value, pow_key, flags and mask_bits keep their zero defaults, as in the base case this is
// compared with.
TEST(ShareHeaderLayout, EncodesEveryFieldAtItsOffset) {
  ShareHeader r;
  for (size_t i = 0; i < 32; ++i) r.prev_hash.bytes[i] = static_cast<uint8_t>(i);
  r.merkle_root = sha256(text("merkle"));
  for (size_t i = 0; i < 16; ++i) r.extranonce[i] = static_cast<uint8_t>(0x10 + i);
  r.version = 0x20000000;
  r.time = 0x6650A1B2;
  r.bits = 0x1D00FFFF;
  for (size_t i = 0; i < 8; ++i) r.nonce[i] = static_cast<uint8_t>(0xA0 + i);
  r.ntime_hi = 0x01020304;
  r.ntime_lo = 0x6650A1C0;
  r.height = 840000;
  r.tx_count = 3001;
  EXPECT_EQ(hx(r.encode()), kCases[0].encoded);
  EXPECT_EQ(ShareHeader::decode(r.encode()), r);

  // The miner's eight bytes carry the low word first: C0 A1 50 66 is 0x6650A1C0 and 04 03 02 01 is
  // 0x01020304.
  MinerWord8 t = {0xC0, 0xA1, 0x50, 0x66, 0x04, 0x03, 0x02, 0x01};
  ShareHeader s;
  s.set_miner_time(t);
  EXPECT_EQ(s.ntime_lo, 0x6650A1C0u);
  EXPECT_EQ(s.ntime_hi, 0x01020304u);
  EXPECT_EQ(s.miner_time(), t);
}

TEST(HeaderHashing, KnownAnswersForEveryStep) {
  for (const HeaderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto enc = arr<ShareHeader::kSize>(c.encoded);
    ShareHeader r = ShareHeader::decode(enc);
    EXPECT_EQ(hx(r.encode()), c.encoded);

    Hash32 key_hash = c.caller_key_hash ? arr<32>(c.key_hash) : pow_key_hash(r.pow_key);
    EXPECT_EQ(hx(key_hash), c.key_hash);
    // Each stage from here takes the previous stage's output, so the first failure listed for a
    // case is the one to look at.
    MergeMiningRecord record = merge_mining_record(r, key_hash);
    EXPECT_EQ(hx(record), c.record);
    Hash32 h1 = record_hash(record);
    EXPECT_EQ(hx(h1), c.h1);
    EXPECT_EQ(hx(hook_hash(h1, r.hook_value)), c.h2);

    std::optional<Hash32> given = c.caller_key_hash ? std::optional<Hash32>(key_hash) : std::nullopt;
    MergeMiningHashes mm = given ? merge_mining_hashes_with_key_hash(r, *given) : merge_mining_hashes(r);
    EXPECT_EQ(hx(mm.h2), c.h2);
    EXPECT_EQ(hx(mm.p), c.p);
    // For kind1_hook_key mask_bits is 0x28 = 40, so the first five bytes of m are zero and the
    // sixth, d9, is whole.
    EXPECT_EQ(hx(mm.m), c.m);
    EXPECT_EQ(hx(extranonce_commitment(mm.h2, r.extranonce)), c.p);

    EXPECT_EQ(hx(serialize_block_header(r, mm.p, mm.h2).bytes()), c.header);
    // Hashes the table's own header text, so a failure in the next check but not here points at
    // the steps before BLAKE2b.
    EXPECT_EQ(hx(blake2b_256(hex(c.header))), c.pow);
    EXPECT_EQ(hx(pow_hash(r, given)), c.pow);
    EXPECT_EQ(hx(job_header_fields(r)), c.node_header);
  }
}

// The per-share path from a job's prefix must give the same hash as the
// record hashed from scratch, with and without an ABW key hash.
TEST(HeaderHashing, SharePathMatchesFullHash) {
  for (const HeaderCase& c : kCases) {
    ShareHeader share = ShareHeader::decode(arr<ShareHeader::kSize>(c.encoded));
    // Flagged records would panic in share_hash_prefix; base and abw are the cases that have flags
    // 0.
    if (share.flags != 0) continue;
    SCOPED_TRACE(c.name);
    std::optional<Hash32> given = c.caller_key_hash ? std::optional<Hash32>(arr<32>(c.key_hash)) : std::nullopt;
    // mask_bits must stay as it is: it belongs to the record under H2, and the abw case has it at
    // 0x2e.
    ShareHeader job = share;  // the job's commitment record: no share fields
    job.extranonce = {};
    job.nonce = {};
    job.ntime_hi = job.ntime_lo = 0;
    ShareHashPrefix prefix = share_hash_prefix(job, given);
    // The prefix was made with the share fields zeroed, yet H2 equals the value for the full
    // record: none of them reaches it.
    EXPECT_EQ(hx(prefix.h2), c.h2);
    EXPECT_EQ(hx(pow_hash_for_share(prefix, share)), c.pow);
    EXPECT_EQ(hx(pow_hash_for_share(prefix, share.extranonce, share.nonce, share.miner_time())), c.pow);
  }
}

// Changes one field at a time from the base record and looks at which outputs move. Caching H2 for
// a job relies on the share fields leaving it alone.
TEST(HeaderHashing, WhichFieldsEachHashCommitsTo) {
  ShareHeader base = ShareHeader::decode(arr<ShareHeader::kSize>(kCases[0].encoded));
  MergeMiningHashes h = merge_mining_hashes(base);
  auto header = serialize_block_header(base, h.p, h.h2);
  NodeBlockHeader node = job_header_fields(base);

  ShareHeader hi = base;
  // Flipping all 32 bits makes each of the four bytes differ, so the exact ranges below can be
  // tested; a small change would leave some of them equal.
  hi.ntime_hi ^= 0xFFFFFFFF;
  MergeMiningHashes hh = merge_mining_hashes(hi);
  EXPECT_EQ(hh.h2, h.h2);
  EXPECT_EQ(hh.p, h.p);
  auto header_hi = serialize_block_header(hi, hh.p, hh.h2);
  NodeBlockHeader node_hi = job_header_fields(hi);
  // A kind 0 header has 32 bytes of commitment, 8 of nonce and 4 of ntime_lo before ntime_hi,
  // which therefore starts at 44. Bytes outside 44 to 47 must be equal, P among them.
  for (size_t i = 0; i < 80; ++i) EXPECT_EQ(header.buffer[i] != header_hi.buffer[i], i >= 44 && i < 48) << i;
  // In the node header 4 + 32 + 32 + 4 + 4 + 8 = 84 bytes come before ntime_hi.
  for (size_t i = 0; i < node.size(); ++i) EXPECT_EQ(node[i] != node_hi[i], i >= 84 && i < 88) << i;

  ShareHeader en = base;
  // One bit of the extranonce is enough to move P, while H2, hashed before the extranonce comes
  // in, stays.
  en.extranonce[15] ^= 1;
  EXPECT_EQ(merge_mining_hashes(en).h2, h.h2);
  EXPECT_NE(merge_mining_hashes(en).p, h.p);

  ShareHeader t = base;
  // time is in the record under H1, so it moves H2 and P with it; a job whose time changes needs a
  // new prefix.
  t.time += 1;
  EXPECT_NE(merge_mining_hashes(t).h2, h.h2);
  EXPECT_NE(merge_mining_hashes(t).p, h.p);
}

TEST(HeaderHashing, TimeAdjustmentWrapsInRecordAndNodeHeader) {
  ShareHeader r;
  r.time = 5;
  r.ntime_lo = 9;
  r.flags = 4;
  // 5 - 9 wraps modulo 2^32 to 0xFFFFFFFC, which is FC FF FF FF in little-endian.
  EXPECT_EQ(r.adjusted_time(), 0xFFFFFFFCu);
  MergeMiningRecord rec = merge_mining_record(r, {});
  NodeBlockHeader node = job_header_fields(r);
  // In the record, version, previous hash, height and merkle root take 4 + 32 + 4 + 32 = 72 bytes
  // before the time; the node header has its height further back, so its time is at 68.
  EXPECT_EQ(hx({rec.data() + 72, 4}), "fcffffff");
  EXPECT_EQ(hx({node.data() + 68, 4}), "fcffffff");
  // Without the bit ntime_lo is ignored and the plain time 5 is written.
  r.flags = 0;
  EXPECT_EQ(hx({job_header_fields(r).data() + 68, 4}), "05000000");
}

TEST(HeaderHashing, SharePathRefusesFlaggedRecords) {
  // Turns a panic into an exception that EXPECT_THROW can catch. The interceptor has to be cleared
  // at the end, and EXPECT_THROW goes on after a failure, where an ASSERT would return before that
  // line.
  set_panic_interceptor([](const std::string&) { throw std::runtime_error("panic"); });
  ShareHeader r;
  // Kind 0 but time-adjusted, so a check of the kind alone would let it through; the whole flags
  // byte has to be zero.
  r.flags = 4;
  EXPECT_THROW(share_hash_prefix(r, std::nullopt), std::runtime_error);
  EXPECT_THROW(pow_hash_for_share(ShareHashPrefix{}, r), std::runtime_error);
  set_panic_interceptor(nullptr);
}

TEST(MerkleVectors, RootsFromBranchesMatchIndependentRoots) {
  for (const MerkleVector& v : kMerkle) {
    std::vector<Hash32> leaves;
    for (size_t i = 0; i < v.leaves; ++i) leaves.push_back(sha256(Bytes{static_cast<uint8_t>(i)}));
    EXPECT_EQ(hx(merkle_root(leaves)), v.root) << v.leaves;
    // The branch is built without leaf 0, so it can give the root for whatever takes that place.
    // With one leaf the span is empty and the root is the leaf.
    auto branch = merkle_branch(std::span<const Hash32>(leaves).subspan(1));
    EXPECT_EQ(hx(merkle_root_from_branch(leaves[0], branch)), v.root) << v.leaves;
  }
}

}  // namespace
}  // namespace kovan::chain

/*
 * Checks the serializers against hex written out by hand and, where two functions mirror each
 * other, against one another: pushes go back through the parser, and a folded merkle branch must
 * equal the full root. Most tables sit on the lengths where an encoding changes form. The suites
 * that provoke panics share a fixture that turns a panic into an exception, so the process
 * survives to report the result.
 */
#include "chain/serialize.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "util/hex.h"
#include "util/panic.h"

namespace kovan::chain {
namespace {

// A bad literal fails the test but still returns empty bytes, so the remaining cases run.
Bytes hex(std::string_view s) {
  auto b = from_hex(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(Bytes{});
}

Bytes filled(size_t n, uint8_t v = 0xAB) { return Bytes(n, v); }

// Tests that expect a panic need this fixture: EXPECT_THROW can only see the failure once the
// interceptor throws.
class PanicAsThrow : public ::testing::Test {
 protected:
  void SetUp() override {
    set_panic_interceptor([](const std::string&) { throw std::runtime_error("panic"); });
  }
  // Clears the interceptor so that later tests do not inherit it.
  void TearDown() override { set_panic_interceptor(nullptr); }
};

// Values come in pairs on both sides of each width change, such as 252 (one byte) and 253 (three
// bytes).
TEST(CompactSize, Encodings) {
  struct Case {
    uint64_t n;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {252, "fc"},
      {253, "fdfd00"},
      {0xFFFF, "fdffff"},
      {0x10000, "fe00000100"},
      {0xFFFFFFFF, "feffffffff"},
      {uint64_t{1} << 32, "ff0000000001000000"},
      {~uint64_t{0}, "ffffffffffffffffff"},
  };
  for (auto c : cases) {
    EXPECT_EQ(to_hex(compact_size(c.n)), c.bytes) << c.n;
    // The byte already in the buffer shows that appending keeps what was there.
    Bytes out = {0x55};
    append_compact_size(out, c.n);
    EXPECT_EQ(to_hex(out), std::string("55") + c.bytes) << c.n;
  }
}

using PushData = PanicAsThrow;

// `lead` is everything before the data. At 76 it grows from one byte to two, the opcode and then
// the length, which happen to be equal.
TEST_F(PushData, LengthsAndRoundTrip) {
  struct Case {
    size_t length;
    const char* lead;
  } cases[] = {{0, "00"}, {1, "01"}, {20, "14"}, {75, "4b"}, {76, "4c4c"}, {86, "4c56"}, {255, "4cff"}};
  for (auto c : cases) {
    Bytes data = filled(c.length);
    Bytes script = push_data(data);
    Bytes expected = hex(c.lead);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(script, expected) << c.length;
    if (c.length == 0) continue;  // 0x00 reads back as an opcode, not a push
    auto ops = parse_script_pushes(script);
    ASSERT_EQ(ops.size(), 1u) << c.length;
    EXPECT_TRUE(ops[0].is_push);
    EXPECT_EQ(ops[0].data, data);
  }
  // 256 is the first length that no longer fits in one length byte.
  EXPECT_THROW(push_data(filled(256)), std::runtime_error);
}

// Truncated scripts must keep the operations before the cut and drop the rest: ac 4c 05 01 02 ad
// claims five bytes with three left, so only ac is returned and the final ad is not read as an
// opcode.
TEST(ParseScriptPushes, Table) {
  auto op = [](uint8_t o) { return ScriptOp{o, false, {}}; };
  auto push = [](uint8_t o, Bytes d) { return ScriptOp{o, true, std::move(d)}; };
  Bytes twenty = filled(20, 0x11);
  Bytes p2wpkh = hex("0014");
  p2wpkh.insert(p2wpkh.end(), twenty.begin(), twenty.end());
  struct Case {
    const char* name;
    Bytes script;
    std::vector<ScriptOp> ops;
  } cases[] = {
      {"empty", {}, {}},
      {"p2wpkh", p2wpkh, {op(0x00), push(0x14, twenty)}},
      {"pushdata1 truncated data", hex("4c050102"), {}},
      {"pushdata2", hex("4d0300aabbcc"), {push(0x4d, hex("aabbcc"))}},
      {"pushdata4", hex("4e02000000aabbac"), {push(0x4e, hex("aabb")), op(0xac)}},
      {"opcodes", hex("acae"), {op(0xac), op(0xae)}},
      {"op before truncated push", hex("ac4c050102ad"), {op(0xac)}},
      {"direct push truncated", hex("ad03aabb"), {op(0xad)}},
      {"pushdata1 without length", hex("4c"), {}},
      {"pushdata2 half a length", hex("4d01"), {}},
      {"pushdata4 length near 2^32", hex("4efffffffff0aabb"), {}},
      {"pushdata1 empty push", hex("4c00ac"), {push(0x4c, {}), op(0xac)}},
      {"push ends exactly", hex("02aabb"), {push(0x02, hex("aabb"))}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_script_pushes(c.script), c.ops) << c.name;
}

TEST(SerializeTxOut, ValueLengthScript) {
  // 5000000000 is 0x12A05F200, stored lowest byte first in eight bytes; the 03 after it is the
  // script length.
  EXPECT_EQ(to_hex(serialize_tx_out(5000000000, hex("6a0100"))), "00f2052a01000000036a0100");
  EXPECT_EQ(to_hex(serialize_tx_out(0, {})), "000000000000000000");
  Bytes long_script = filled(253, 0x51);
  Bytes out = serialize_tx_out(1, long_script);
  // Eleven bytes are the value (8) and the count (3), since 253 is the shortest script that needs
  // the longer count.
  EXPECT_EQ(to_hex(std::span<const uint8_t>(out).first(11)), "0100000000000000fdfd00");
  EXPECT_EQ(out.size(), 8 + 3 + 253u);
}

TEST(SerializeBlock, CountAndOrder) {
  Bytes header = filled(164, 0x01);
  Bytes coinbase = hex("c0ffee");
  Bytes none = serialize_block(header, coinbase, {});
  Bytes expected = header;
  expected.push_back(0x01);
  expected.insert(expected.end(), coinbase.begin(), coinbase.end());
  EXPECT_EQ(none, expected);

  std::vector<Bytes> txs;
  // With the coinbase, 252 transactions make 253, the first count of three bytes. Each begins with
  // its own index, so the checks below can tell which one sits where.
  for (size_t i = 0; i < 252; ++i) txs.push_back(Bytes{static_cast<uint8_t>(i), 0xEE});
  Bytes block = serialize_block(header, coinbase, txs);
  EXPECT_EQ(to_hex(std::span<const uint8_t>(block).subspan(164, 3)), "fdfd00");
  EXPECT_EQ(block.size(), 164 + 3 + 3 + 252 * 2u);
  // Offset 170 is 164 header bytes, 3 for the count and 3 for the coinbase.
  EXPECT_EQ(block[170], 0x00);  // first transaction right after the coinbase
  EXPECT_EQ(block.back(), 0xEE);
  // The last transaction has index 251, which proves that the order was kept.
  EXPECT_EQ(block[block.size() - 2], 251);
}

// Hashes salt and index into distinct leaves. The high index byte matters for the list of 1000:
// without it leaf 256 would equal leaf 0.
std::vector<Hash32> leaves(size_t n, uint8_t salt) {
  std::vector<Hash32> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(sha256(Bytes{salt, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
  return out;
}

TEST(MerkleBranch, ShapesForSmallTemplates) {
  auto tx = leaves(3, 7);
  EXPECT_TRUE(merkle_branch({}).empty());
  EXPECT_EQ(merkle_branch(std::span(tx).first(1)), std::vector<Hash32>{tx[0]});
  // Coinbase plus two transactions is an odd level, so tx[1] is paired with itself.
  EXPECT_EQ(merkle_branch(std::span(tx).first(2)), (std::vector<Hash32>{tx[0], sha256d_pair(tx[1], tx[1])}));
  EXPECT_EQ(merkle_branch(tx), (std::vector<Hash32>{tx[0], sha256d_pair(tx[1], tx[2])}));
  Hash32 leaf = sha256(Bytes{1});
  EXPECT_EQ(merkle_root_from_branch(leaf, {}), leaf);
}

// The coinbase's root folded from its branch equals the root computed over
// the whole list, for odd and even counts and around powers of two.
TEST(MerkleBranch, FoldedBranchEqualsFullRoot) {
  for (size_t txs : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 255, 256, 1000}) {
    // One leaf more than the transactions: leaf 0 plays the coinbase, and merkle_branch is given
    // only the others.
    auto all = leaves(txs + 1, 3);
    auto branch = merkle_branch(std::span<const Hash32>(all).subspan(1));
    // Tree height is the smallest k with 2^k at least the leaf count: 5 transactions make 6 leaves
    // and a branch of 3, while none gives 0.
    size_t expected_len = 0;
    while ((size_t{1} << expected_len) < txs + 1) ++expected_len;
    EXPECT_EQ(branch.size(), expected_len) << txs;
    EXPECT_EQ(merkle_root_from_branch(all[0], branch), merkle_root(all)) << txs;
  }
  EXPECT_EQ(merkle_root({}), Hash32{});
  auto one = leaves(1, 9);
  EXPECT_EQ(merkle_root(one), one[0]);
}

// The separator depends on the secondary alone, so it appears even when the primary is empty.
TEST(CoinbaseTagText, Table) {
  struct Case {
    const char* primary;
    const char* secondary;
    const char* bytes;
  } cases[] = {{"", "", "00"}, {"4b4f", "", "4b4f00"}, {"", "aa", "0faa00"}, {"4b4f", "aabb", "4b4f0faabb00"}};
  for (auto c : cases)
    EXPECT_EQ(to_hex(coinbase_tag_text(hex(c.primary), hex(c.secondary))), c.bytes) << c.primary << "/" << c.secondary;
}

using CoinbaseIdRecord = PanicAsThrow;

TEST_F(CoinbaseIdRecord, LengthByteMarkerAndId) {
  EXPECT_EQ(to_hex(coinbase_id_record(0x1234, {})), "03ff3412");
  EXPECT_EQ(to_hex(coinbase_id_record(0xB10C, hex("01020304"))), "07ff0cb101020304");
  EXPECT_EQ(to_hex(coinbase_id_record(0, hex("0102030405060708"))), "0bff00000102030405060708");
  Bytes longest = coinbase_id_record(1, filled(kMaxCoinbaseIdExtra));
  EXPECT_EQ(longest[0], 75);  // still one direct push
  // One byte more would make the length 76, or 0x4C, which a script reader takes for OP_PUSHDATA1.
  EXPECT_THROW(coinbase_id_record(1, filled(kMaxCoinbaseIdExtra + 1)), std::runtime_error);
}

}  // namespace
}  // namespace kovan::chain

/*
 * Checks how a getblocktemplate answer in JSON becomes a BlockTemplate, and which text a bad
 * answer is refused with. The parse tests build a valid answer with template_json, change a few
 * fields, and pass it through the parse or refusal helper, which returns either the template or
 * the error's display text. Refusals are compared as whole strings, so both the wording and the
 * order of the parser's checks are pinned here. The reduced-data test calls parse_block_template
 * directly as well, because it has to carry the last warned height from one call to the next. Two
 * small tests at the end cover the hex reader and the error texts without any template.
 */
#include "work/template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "util/log.h"
#include "work/template_testing.h"

namespace kovan_gateway {
namespace {

using testing::json;
using testing::template_json;

// Starts each call with an empty `warned`, so no test inherits the once-per-height log state of an
// earlier parse. A test that depends on that state must call parse_block_template itself.
kovan::Result<TemplatePtr, TemplateError> parse(const json& j, std::span<const uint8_t> script = {}) {
  std::optional<uint32_t> warned;
  return parse_block_template(j, script, warned);
}

// Folds both outcomes into one string, so a table row can state its expectation as text.
// "(parsed)" stands for success and differs from the refusal texts expected in these tests.
std::string refusal(const json& j, std::span<const uint8_t> script = {}) {
  auto r = parse(j, script);
  if (r.ok()) return "(parsed)";
  return r.error().display();
}

TEST(ParseBlockTemplate, ReadsEveryField) {
  // Different transactions lose different fields, so each total shows its own gap: the second has
  // no sigops but keeps its weight, the third has no weight but keeps its 4 sigops.
  json j = template_json(100, 3);
  j["transactions"][1].erase("sigops");
  j["transactions"][2].erase("weight");
  j["transactions"][2]["fee"] = 0u;
  j["version"] = (uint64_t{7} << 32) | 0x20000004u;  // low 32 bits kept
  auto r = parse(j);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const BlockTemplate& t = **r;
  EXPECT_EQ(t.height, 100u);
  EXPECT_EQ(t.version, 0x20000004u);
  EXPECT_EQ(t.bits, 0x1d00ffffu);
  EXPECT_EQ(t.curtime, 1700000600u);
  EXPECT_EQ(t.mintime, 1700000000u);
  // The fixture adds 1000 per transaction to 312500000, so three give 312503000. Setting the third
  // fee to 0 above does not change this field, which shows it is read from the answer and not
  // recomputed from the fees.
  EXPECT_EQ(t.coinbasevalue, 312503000u);
  EXPECT_EQ(t.sigoplimit, 80000u);
  EXPECT_EQ(t.sizelimit, 4000000u);
  EXPECT_EQ(t.weightlimit, 4000000u);
  EXPECT_EQ(t.previousblockhash, j["previousblockhash"].get<std::string>());
  // prev_hash is the byte reverse of the display text.
  EXPECT_EQ(kovan::to_hex_reversed(t.prev_hash.bytes), t.previousblockhash);
  // The commitment and the raw transaction data keep their byte order, while txid and hash below
  // are stored reversed from their display text. Mixing up the two helpers would break these
  // comparisons.
  EXPECT_EQ(kovan::to_hex(t.default_witness_commitment), j["default_witness_commitment"].get<std::string>());
  ASSERT_EQ(t.transactions.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(kovan::to_hex(t.transactions[i].data), j["transactions"][i]["data"].get<std::string>());
    EXPECT_EQ(kovan::to_hex_reversed(t.transactions[i].txid), j["transactions"][i]["txid"].get<std::string>());
    EXPECT_EQ(kovan::to_hex_reversed(t.transactions[i].hash), j["transactions"][i]["hash"].get<std::string>());
  }
  // The fees are 1000 + 1000 + 0.
  EXPECT_EQ(t.total_fees, 2000u);
  EXPECT_EQ(t.total_sigops, 4u + 0u + 4u);  // missing sigops count 0
  EXPECT_EQ(t.total_weight, 240u + 240u);   // missing weight counts 0
  EXPECT_EQ(t.total_bytes, 180u);
  // The fixture's rules list contains "!blake2b" but no "reduced_data".
  EXPECT_TRUE(t.has_blake2b_rule);
  EXPECT_FALSE(t.has_reduced_data_rule);
}

TEST(ParseBlockTemplate, RulesFlagsAndOddValuesThatStillParse) {
  // An answer without a rules list is still accepted, with both flags off.
  json no_rules = template_json();
  no_rules.erase("rules");
  auto r = parse(no_rules);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->has_blake2b_rule);
  EXPECT_FALSE((*r)->has_reduced_data_rule);

  json both = template_json();
  // The number 1 is skipped and does not cause a refusal, and the entries after it are still read.
  both["rules"] = json::array({1, "reduced_data", "!blake2b"});
  r = parse(both);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)->has_blake2b_rule);
  EXPECT_TRUE((*r)->has_reduced_data_rule);

  json near = template_json();
  // Rule names match exactly: a missing "!", another letter case or a trailing space each leave
  // the flag off.
  near["rules"] = json::array({"blake2b", "!BLAKE2B", "reduced_data "});
  r = parse(near);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->has_blake2b_rule);
  EXPECT_FALSE((*r)->has_reduced_data_rule);

  json upper = template_json();
  upper["bits"] = "1D00FFFF";
  // 26 characters plus 38 make the required 64, so only the upper-case digits are under test.
  upper["previousblockhash"] = "00000000000000000001ABCDEF" + std::string(38, 'A');
  r = parse(upper);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->bits, 0x1d00ffffu);
  EXPECT_EQ((*r)->previousblockhash, upper["previousblockhash"].get<std::string>());  // kept as written

  // Each total below comes from the one transaction whose field is still usable: 4 sigops from the
  // second, 240 weight and 60 bytes from the first.
  json odd = template_json(100, 2);
  odd["transactions"][0]["sigops"] = -3;   // counts 0
  odd["transactions"][1]["weight"] = 2.5;  // counts 0
  odd["transactions"][0]["fee"] = std::numeric_limits<int64_t>::max();
  odd["transactions"][1]["fee"] = std::numeric_limits<int64_t>::max();
  // Empty data is accepted as zero bytes, unlike a missing data field, which is refused.
  odd["transactions"][1]["data"] = "";
  r = parse(odd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->total_sigops, 4u);
  EXPECT_EQ((*r)->total_weight, 240u);
  EXPECT_EQ((*r)->total_bytes, 60u);
  // Twice 2^63-1 is 2^64-2, one below the largest uint64_t, so this sum is still exact and not
  // clamped.
  EXPECT_EQ((*r)->total_fees, uint64_t{std::numeric_limits<int64_t>::max()} * 2);
}

TEST(ParseBlockTemplate, FeeSumSaturatesInsteadOfWrapping) {
  json j = template_json(100, 3);
  // Three times 2^63-1 no longer fits in 64 bits. Plain addition would wrap to 2^63-3, a plausible
  // but wrong total, so the sum must stop at the maximum.
  for (auto& tx : j["transactions"]) tx["fee"] = std::numeric_limits<int64_t>::max();
  auto r = parse(j);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->total_fees, std::numeric_limits<uint64_t>::max());
}

TEST(ParseBlockTemplate, TransactionLimit) {
  json j = template_json(100, 0);
  // One byte of data keeps the large answer small. The same transaction is repeated throughout, so
  // this also shows that duplicate txids are not refused.
  json tx = testing::template_tx(1, 1);
  j["transactions"] = json::array();
  for (size_t i = 0; i < kMaxTemplateTransactions; ++i) j["transactions"].push_back(tx);
  auto r = parse(j);
  ASSERT_TRUE(r.ok());
  // The literal pins the value of kMaxTemplateTransactions; changing the constant must also change
  // this test and the refusal text. Exactly the limit parses, and one more is refused.
  EXPECT_EQ((*r)->transactions.size(), 16383u);
  j["transactions"].push_back(tx);
  EXPECT_EQ(refusal(j), "ORVEL Gateway does not support blocks with more than 16383 transactions");
}

using Mutate = std::function<void(json&)>;

// The returned function owns a copy of the value but keeps only the pointer to the key, so the key
// must outlive it. String literals do.
Mutate set(const char* key, json v) {
  return [key, v](json& j) { j[key] = v; };
}
Mutate drop(const char* key) {
  return [key](json& j) { j.erase(key); };
}
// The index must exist in the answer the change is applied to; the table below uses answers with
// two transactions, so it is 0 or 1.
Mutate tx_set(size_t i, const char* key, json v) {
  return [i, key, v](json& j) { j["transactions"][i][key] = v; };
}
Mutate tx_drop(size_t i, const char* key) {
  return [i, key](json& j) { j["transactions"][i].erase(key); };
}
// Breaks two fields of one answer. The refusal that comes back then tells which of the two checks
// the parser runs first.
Mutate both(Mutate a, Mutate b) {
  return [a, b](json& j) {
    a(j);
    b(j);
  };
}

// Rows with one change pin the text for that field, and rows with two pin the order of checks. The
// transaction limit and the reduced-data refusal have tests of their own.
TEST(ParseBlockTemplate, EveryRefusalHasItsText) {
  const std::string missing = "Missing data from GBT JSON ";
  // A bad fee has its own text and does not follow the "Missing data" pattern.
  const std::string fee_text = kMissingFeeRefusal;
  // One digit short of a hash. With "z" or "g" appended it reaches 64 characters, passes the
  // length check and fails only on the digit.
  const std::string hex63(63, 'a');
  struct Case {
    const char* name;
    Mutate mutate;
    std::string expected;
  };
  // Wrong types are refused even when the value would fit: 5.0 is not taken as a height, and
  // 486604799 equals 0x1d00ffff but bits must be text. Zero counts as missing for height,
  // coinbasevalue and curtime. "-1d00fff" has eight characters, so it gets past the length check
  // and is refused for its sign.
  const std::vector<Case> cases = {
      {"height missing", drop("height"), missing + "(height)"},
      {"height zero", set("height", 0u), missing + "(height)"},
      {"height as digits text", set("height", "100"), missing + "(height)"},
      {"height 5.0", set("height", 5.0), missing + "(height)"},
      {"height negative", set("height", -5), missing + "(height)"},
      {"height null", set("height", nullptr), missing + "(height)"},
      {"coinbasevalue zero", set("coinbasevalue", 0u), missing + "(coinbasevalue)"},
      {"mintime missing", drop("mintime"), missing + "(mintime)"},
      {"sigoplimit boolean", set("sigoplimit", true), missing + "(sigoplimit)"},
      {"curtime zero", set("curtime", 0u), missing + "(curtime)"},
      {"sizelimit float", set("sizelimit", 4e6), missing + "(sizelimit)"},
      {"weightlimit missing", drop("weightlimit"), missing + "(weightlimit)"},
      {"version text", set("version", "536870912"), missing + "(version)"},
      {"numbers in key order", both(drop("curtime"), drop("coinbasevalue")), missing + "(coinbasevalue)"},
      {"numbers before bits", both(drop("bits"), drop("version")), missing + "(version)"},
      {"bits 7 characters", set("bits", "1d00fff"), missing + "(bits)"},
      {"bits 9 characters", set("bits", "1d00ffff0"), missing + "(bits)"},
      {"bits as number", set("bits", 486604799u), missing + "(bits)"},
      {"bits not hex", set("bits", "1d00fffg"), missing + "(bits)"},
      {"bits minus sign", set("bits", "-1d00fff"), missing + "(bits)"},
      {"prev hash short", set("previousblockhash", hex63), missing + "(previousblockhash)"},
      {"prev hash not text", set("previousblockhash", 5u), missing + "(previousblockhash)"},
      {"prev hash not hex", set("previousblockhash", hex63 + "z"), missing + "(previousblockhash)"},
      {"commitment 37", set("default_witness_commitment", std::string(37, 'a')),
       missing + "(default_witness_commitment)"},
      {"commitment 96", set("default_witness_commitment", std::string(96, 'a')),
       missing + "(default_witness_commitment)"},
      {"commitment odd length", set("default_witness_commitment", std::string(39, 'a')),
       missing + "(default_witness_commitment)"},
      {"commitment not hex", set("default_witness_commitment", std::string(38, 'x')),
       missing + "(default_witness_commitment)"},
      // The length checks of steps 4-6 come before the digit checks of 7-8.
      {"commitment before bits digits", both(set("bits", "zzzzzzzz"), drop("default_witness_commitment")),
       missing + "(default_witness_commitment)"},
      {"bits digits before prev digits", both(set("bits", "zzzzzzzz"), set("previousblockhash", hex63 + "z")),
       missing + "(bits)"},
      {"prev length before commitment", both(set("previousblockhash", hex63), drop("default_witness_commitment")),
       missing + "(previousblockhash)"},
      {"transactions missing", drop("transactions"), missing + "(transactions)"},
      {"transactions object", set("transactions", json::object()), missing + "(transactions)"},
      {"txid missing", tx_drop(1, "txid"), missing + "(txid)"},
      {"txid short", tx_set(0, "txid", hex63), missing + "(txid)"},
      {"hash not hex", tx_set(0, "hash", hex63 + "g"), missing + "(hash)"},
      {"txid before hash", both(tx_drop(0, "hash"), tx_drop(0, "txid")), missing + "(txid)"},
      {"fee missing", tx_drop(1, "fee"), fee_text},
      {"fee negative", tx_set(0, "fee", -1), fee_text},
      {"fee fraction", tx_set(0, "fee", 1.5), fee_text},
      {"fee text", tx_set(0, "fee", "5"), fee_text},
      {"fee above 2^63-1", tx_set(0, "fee", uint64_t{1} << 63), fee_text},
      {"fee before data", both(tx_drop(0, "fee"), tx_drop(0, "data")), fee_text},
      {"data missing", tx_drop(0, "data"), missing + "(data)"},
      {"data odd", tx_set(0, "data", "abc"), missing + "(data)"},
      {"data not hex", tx_set(0, "data", "zz"), missing + "(data)"},
      {"data not text", tx_set(0, "data", json::array()), missing + "(data)"},
      {"transaction not an object", [](json& j) { j["transactions"][0] = 5; }, missing + "(txid)"},
      {"answer not an object",
       [](json& j) {
         // Replaces the whole answer, not a field in it. The parser has no separate text for this;
         // it reports the first field it looks for, the height.
         j = json::array({1, 2});
       },
       missing + "(height)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so one row's damage cannot leak into the next.
    json j = template_json(100, 2);
    c.mutate(j);
    EXPECT_EQ(refusal(j), c.expected);
  }
}

// Proves that the untouched base of the refusal table parses. Without it, a fixture that had
// become invalid could make rows pass for the wrong reason.
TEST(ParseBlockTemplate, ParsesTheFixtureAsAControl) { EXPECT_EQ(refusal(template_json(100, 2)), "(parsed)"); }

// With the rule in the answer, a payout script may have 34 bytes, or 83 if it begins with
// OP_RETURN. The table tests both sides of each limit.
TEST(ParseBlockTemplate, ReducedDataPayoutCheck) {
  json with_rule = template_json(500);
  with_rule["rules"].push_back("reduced_data");
  const kovan::Bytes p2wsh_plus(35, 0x00);
  kovan::Bytes op_return_83(83, 0x01);
  // 0x6a is the OP_RETURN opcode; this first byte is what moves the script to the larger limit.
  op_return_83[0] = 0x6a;
  kovan::Bytes op_return_84(84, 0x01);
  op_return_84[0] = 0x6a;
  const kovan::Bytes script_34(34, 0x00);
  struct Case {
    const char* name;
    // Points at the local scripts above, which must outlive the table.
    const kovan::Bytes* script;
    bool refused;
  };
  // With no payout script there is nothing to measure, so the rule does not refuse the answer.
  const kovan::Bytes empty;
  const Case cases[] = {
      {"35 bytes", &p2wsh_plus, true},       {"34 bytes", &script_34, false}, {"OP_RETURN 83", &op_return_83, false},
      {"OP_RETURN 84", &op_return_84, true}, {"empty", &empty, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(with_rule, *c.script) == kReducedDataRefusal, c.refused);
    EXPECT_EQ(refusal(template_json(500), *c.script), "(parsed)");  // the rule absent
  }

  // The error line: once per height, and it always names 34.
  kovan::log::Capture capture;
  // Kept across the calls below. The first refusal logs and stores 500; the second finds 500 there
  // and refuses without logging. The capture starts after the table loop, whose refusals would
  // otherwise be counted too.
  std::optional<uint32_t> warned;
  for (int i = 0; i < 2; ++i) {
    auto r = parse_block_template(with_rule, p2wsh_plus, warned);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), TemplateError::message(kReducedDataRefusal));
  }
  EXPECT_EQ(warned, 500u);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, kovan::log::Level::Error);
  EXPECT_EQ(capture.lines()[0].target, "kovan_gateway::template");
  EXPECT_EQ(capture.lines()[0].message,
            "Pool payout output script is 35 bytes, but the node enforces the reduced_data rule for block 500, which "
            "limits a non-OP_RETURN coinbase output script to 34 bytes. Serving no work for this block.");
  // A new height must log again, even though the previous one was already reported.
  json next = with_rule;
  next["height"] = 501u;
  EXPECT_FALSE(parse_block_template(next, op_return_84, warned).ok());
  EXPECT_EQ(warned, 501u);
  EXPECT_EQ(capture.count("Pool payout output script is 84 bytes"), 1u);
  // Counts both lines, for 500 and for 501. The second script is an OP_RETURN one, yet its line
  // still names 34.
  EXPECT_EQ(capture.count("which limits a non-OP_RETURN coinbase output script to 34 bytes"), 2u);

  // The check runs right after the height: it wins over later missing data.
  with_rule.erase("curtime");
  EXPECT_EQ(refusal(with_rule, p2wsh_plus), kReducedDataRefusal);
}

// The text must be exactly eight characters. A single leading "+" is accepted as one of them,
// leaving seven digits: "+1d00fff" gives 0x01d00fff. A minus sign, a "0x" prefix, a space or a
// second sign is refused. "00000000" is the valid value 0, distinct from no value.
TEST(ParseHexU32, Forms) {
  struct Case {
    const char* text;
    std::optional<uint32_t> value;
  };
  const Case cases[] = {
      {"1d00ffff", 0x1d00ffff},   {"1D00FFFF", 0x1d00ffff},   {"ffffffff", 0xffffffff},   {"00000000", 0},
      {"+1d00fff", 0x01d00fff},   {"-1d00fff", std::nullopt}, {"1d00fff", std::nullopt},  {"1d00ffff0", std::nullopt},
      {"0x1d00ff", std::nullopt}, {" 1d00fff", std::nullopt}, {"++1d00ff", std::nullopt}, {"1d00f+ff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hex_u32(c.text), c.value);
  }
}

// missing_data puts the field name in brackets after the fixed prefix, while message passes its
// text through unchanged.
TEST(TemplateError, DisplayTexts) {
  EXPECT_EQ(TemplateError::missing_data("bits").display(), "Missing data from GBT JSON (bits)");
  EXPECT_EQ(TemplateError::message("x y").display(), "x y");
  EXPECT_EQ(TemplateError::too_many_transactions().display(),
            "ORVEL Gateway does not support blocks with more than 16383 transactions");
}

}  // namespace
}  // namespace kovan_gateway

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

kovan::Result<TemplatePtr, TemplateError> parse(const json& j, std::span<const uint8_t> script = {}) {
  std::optional<uint32_t> warned;
  return parse_block_template(j, script, warned);
}

std::string refusal(const json& j, std::span<const uint8_t> script = {}) {
  auto r = parse(j, script);
  if (r.ok()) return "(parsed)";
  return r.error().display();
}

TEST(ParseBlockTemplate, ReadsEveryField) {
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
  EXPECT_EQ(t.coinbasevalue, 312503000u);
  EXPECT_EQ(t.sigoplimit, 80000u);
  EXPECT_EQ(t.sizelimit, 4000000u);
  EXPECT_EQ(t.weightlimit, 4000000u);
  EXPECT_EQ(t.previousblockhash, j["previousblockhash"].get<std::string>());
  // prev_hash is the byte reverse of the display text.
  EXPECT_EQ(kovan::to_hex_reversed(t.prev_hash.bytes), t.previousblockhash);
  EXPECT_EQ(kovan::to_hex(t.default_witness_commitment), j["default_witness_commitment"].get<std::string>());
  ASSERT_EQ(t.transactions.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(kovan::to_hex(t.transactions[i].data), j["transactions"][i]["data"].get<std::string>());
    EXPECT_EQ(kovan::to_hex_reversed(t.transactions[i].txid), j["transactions"][i]["txid"].get<std::string>());
    EXPECT_EQ(kovan::to_hex_reversed(t.transactions[i].hash), j["transactions"][i]["hash"].get<std::string>());
  }
  EXPECT_EQ(t.total_fees, 2000u);
  EXPECT_EQ(t.total_sigops, 4u + 0u + 4u);  // missing sigops count 0
  EXPECT_EQ(t.total_weight, 240u + 240u);   // missing weight counts 0
  EXPECT_EQ(t.total_bytes, 180u);
  EXPECT_TRUE(t.has_blake2b_rule);
  EXPECT_FALSE(t.has_reduced_data_rule);
}

TEST(ParseBlockTemplate, RulesFlagsAndOddValuesThatStillParse) {
  json no_rules = template_json();
  no_rules.erase("rules");
  auto r = parse(no_rules);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->has_blake2b_rule);
  EXPECT_FALSE((*r)->has_reduced_data_rule);

  json both = template_json();
  both["rules"] = json::array({1, "reduced_data", "!blake2b"});
  r = parse(both);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)->has_blake2b_rule);
  EXPECT_TRUE((*r)->has_reduced_data_rule);

  json near = template_json();
  near["rules"] = json::array({"blake2b", "!BLAKE2B", "reduced_data "});
  r = parse(near);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->has_blake2b_rule);
  EXPECT_FALSE((*r)->has_reduced_data_rule);

  json upper = template_json();
  upper["bits"] = "1D00FFFF";
  upper["previousblockhash"] = "00000000000000000001ABCDEF" + std::string(38, 'A');
  r = parse(upper);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->bits, 0x1d00ffffu);
  EXPECT_EQ((*r)->previousblockhash, upper["previousblockhash"].get<std::string>());  // kept as written

  json odd = template_json(100, 2);
  odd["transactions"][0]["sigops"] = -3;   // counts 0
  odd["transactions"][1]["weight"] = 2.5;  // counts 0
  odd["transactions"][0]["fee"] = std::numeric_limits<int64_t>::max();
  odd["transactions"][1]["fee"] = std::numeric_limits<int64_t>::max();
  odd["transactions"][1]["data"] = "";
  r = parse(odd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->total_sigops, 4u);
  EXPECT_EQ((*r)->total_weight, 240u);
  EXPECT_EQ((*r)->total_bytes, 60u);
  EXPECT_EQ((*r)->total_fees, uint64_t{std::numeric_limits<int64_t>::max()} * 2);
}

TEST(ParseBlockTemplate, FeeSumSaturatesInsteadOfWrapping) {
  json j = template_json(100, 3);
  for (auto& tx : j["transactions"]) tx["fee"] = std::numeric_limits<int64_t>::max();
  auto r = parse(j);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->total_fees, std::numeric_limits<uint64_t>::max());
}

TEST(ParseBlockTemplate, TransactionLimit) {
  json j = template_json(100, 0);
  json tx = testing::template_tx(1, 1);
  j["transactions"] = json::array();
  for (size_t i = 0; i < kMaxTemplateTransactions; ++i) j["transactions"].push_back(tx);
  auto r = parse(j);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->transactions.size(), 16383u);
  j["transactions"].push_back(tx);
  EXPECT_EQ(refusal(j), "ORVEL Gateway does not support blocks with more than 16383 transactions");
}

TEST(ParseBlockTemplate, EveryRefusalHasItsText) {
  for (const auto& c : testing::refusal_cases()) {
    SCOPED_TRACE(c.name);
    json j = template_json(100, 2);
    c.mutate(j);
    EXPECT_EQ(refusal(j), c.expected);
  }
}

TEST(ParseBlockTemplate, ParsesTheFixtureAsAControl) { EXPECT_EQ(refusal(template_json(100, 2)), "(parsed)"); }

TEST(ParseBlockTemplate, ReducedDataPayoutCheck) {
  json with_rule = template_json(500);
  with_rule["rules"].push_back("reduced_data");
  const kovan::Bytes p2wsh_plus(35, 0x00);
  kovan::Bytes op_return_83(83, 0x01);
  op_return_83[0] = 0x6a;
  kovan::Bytes op_return_84(84, 0x01);
  op_return_84[0] = 0x6a;
  const kovan::Bytes script_34(34, 0x00);
  struct Case {
    const char* name;
    const kovan::Bytes* script;
    bool refused;
  };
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
  json next = with_rule;
  next["height"] = 501u;
  EXPECT_FALSE(parse_block_template(next, op_return_84, warned).ok());
  EXPECT_EQ(warned, 501u);
  EXPECT_EQ(capture.count("Pool payout output script is 84 bytes"), 1u);
  EXPECT_EQ(capture.count("which limits a non-OP_RETURN coinbase output script to 34 bytes"), 2u);

  // The check runs right after the height: it wins over later missing data.
  with_rule.erase("curtime");
  EXPECT_EQ(refusal(with_rule, p2wsh_plus), kReducedDataRefusal);
}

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

TEST(TemplateError, DisplayTexts) {
  EXPECT_EQ(TemplateError::missing_data("bits").display(), "Missing data from GBT JSON (bits)");
  EXPECT_EQ(TemplateError::message("x y").display(), "x y");
  EXPECT_EQ(TemplateError::too_many_transactions().display(),
            "ORVEL Gateway does not support blocks with more than 16383 transactions");
}

}  // namespace
}  // namespace kovan_gateway

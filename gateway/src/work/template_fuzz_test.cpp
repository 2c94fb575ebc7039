// The template parse fed deterministic mutations of a valid node answer:
// every member removed or given a hostile value (wrong types, huge numbers,
// odd-length or bad hex, long texts, giant arrays), random combinations,
// and byte mutations of the answer's text. The parse must accept or refuse
// with its error value, never throw or read out of bounds (the sanitizer
// build checks), and whatever it accepts keeps the template's invariants.
#include <gtest/gtest.h>

#include <string>

#include "util/log.h"
#include "util/mutation_testing.h"
#include "work/template.h"
#include "work/template_testing.h"

namespace kovan_gateway {
namespace {

using kovan::testing::for_each_json_mutation;
using kovan::testing::for_each_mutation;
using kovan::testing::MutationPlan;
using testing::json;

struct Tally {
  size_t parsed = 0;
  size_t refused = 0;
};

// What an accepted template must hold, whatever the answer looked like.
void check_parse(const json& answer, std::span<const uint8_t> payout, Tally& tally) {
  std::optional<uint32_t> warned;
  auto r = parse_block_template(answer, payout, warned);
  if (!r) {
    EXPECT_FALSE(r.error().display().empty());
    ++tally.refused;
    return;
  }
  ++tally.parsed;
  const BlockTemplate& t = **r;
  EXPECT_LE(t.transactions.size(), kMaxTemplateTransactions);
  EXPECT_EQ(t.previousblockhash.size(), 64u);
  EXPECT_GE(t.default_witness_commitment.size(), 19u);
  EXPECT_LE(t.default_witness_commitment.size(), 47u);
  EXPECT_NE(t.coinbasevalue, 0u);
  uint64_t bytes = 0;
  for (const auto& tx : t.transactions) bytes += tx.data.size();
  EXPECT_EQ(t.total_bytes, uint32_t(bytes));
}

TEST(TemplateFuzz, MutatedAnswersParseOrAreRefused) {
  kovan::log::Capture log;
  const json valid = testing::template_json(100, 3);
  const kovan::Bytes payout(22, 0x00);
  Tally tally;
  check_parse(valid, payout, tally);
  ASSERT_EQ(tally.parsed, 1u);

  const size_t made = for_each_json_mutation(valid, 0x7e3b1a7e, 1000, [&](const json& doc) {
    check_parse(doc, payout, tally);
    log.clear();
  });
  EXPECT_GT(made, 1500u);

  // Giant arrays and texts where the answer has small ones.
  for (const json& doc : testing::oversized_template_answers(valid)) check_parse(doc, payout, tally);
  // The reduced_data refusal with an over-long payout script.
  check_parse(valid, kovan::Bytes(200, 0x51), tally);

  // Mutations that keep the answer valid, and many that do not, both occur.
  EXPECT_GT(tally.parsed, 100u);
  EXPECT_GT(tally.refused, 1000u);
}

// The answer as text, mutated byte by byte, then read as the node client
// would; what reads as JSON goes to the parse.
TEST(TemplateFuzz, MutatedAnswerTextsParseOrAreRefused) {
  kovan::log::Capture log;
  const std::string text = testing::template_json(100, 1).dump();
  const kovan::Bytes payout(22, 0x00);
  Tally tally;
  MutationPlan plan;
  plan.seed = 0x7e47;
  plan.random_rounds = 1000;
  plan.bit_flips = false;  // one JSON read per try; truncations and random changes cover the text
  plan.edge_fields = false;
  size_t read = 0;
  for_each_mutation(kovan::testing::bytes_of(text), plan, [&](std::span<const uint8_t> bytes) {
    json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (doc.is_discarded()) return;
    ++read;
    check_parse(doc, payout, tally);
    log.clear();
  });
  EXPECT_GT(read, 50u);
  EXPECT_GT(tally.parsed, 0u);
}

}  // namespace
}  // namespace kovan_gateway

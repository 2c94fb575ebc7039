// The fast template reader against the general one: on every fixture and on
// every mutation the parse's own tests and mutation tests make, the fast
// reader either declines or makes the identical template, and it declines
// everything the general reader refuses, so every refusal keeps its text.
#include "work/template_reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "rpc/rpc_transport.h"
#include "util/log.h"
#include "util/mutation_testing.h"
#include "util/utf8_lossy.h"
#include "work/template_testing.h"

namespace kovan_gateway {
namespace {

using kovan::testing::for_each_json_mutation;
using kovan::testing::for_each_mutation;
using kovan::testing::MutationPlan;
using testing::json;
using testing::oversized_template_answers;
using testing::template_json;

const kovan::Bytes kPayout(22, 0x00);

// The node's reply around a result, as the node writes it (a mutated text
// that is not UTF-8 is written with replacement characters; the byte
// mutations below cover raw bytes).
std::string reply_text(const json& result) {
  return R"({"result":)" + result.dump(-1, ' ', false, json::error_handler_t::replace) +
         R"(,"error":null,"id":"kovan"})";
}

struct Tally {
  size_t fast = 0;          // accepted by both, with identical templates
  size_t general_only = 0;  // declined by the fast reader, accepted by the general one
  size_t refused = 0;       // refused by the general reader (and declined by the fast one)
};

void compare(std::string_view body, std::span<const uint8_t> payout, Tally& tally) {
  kovan::log::Capture quiet;
  auto fast = read_block_template_fast(body, payout);
  auto general = read_block_template_general(200, body, payout);
  if (fast.has_value()) {
    ASSERT_TRUE(general.ok()) << "the fast reader accepted what the general one refuses with: " << general.error();
    EXPECT_TRUE(same_template(**fast, **general));
    EXPECT_TRUE((*fast)->data_ready.is_open());
    ++tally.fast;
  } else if (general.ok()) {
    ++tally.general_only;
  } else {
    ++tally.refused;
  }
  EXPECT_EQ(template_readers_disagree(body, payout), std::nullopt);
}

TEST(FastTemplateReader, ReadsTheFixturesExactlyAsTheGeneralReader) {
  for (size_t txs : {0, 1, 2, 3, 17}) {
    for (uint32_t height : {1u, 100u, 900000u}) {
      SCOPED_TRACE(testing::hex64(txs * 1000 + height));
      const std::string text = reply_text(template_json(height, txs));
      auto fast = read_block_template_fast(text, kPayout);
      ASSERT_TRUE(fast.has_value());
      auto general = read_block_template_general(200, text, kPayout);
      ASSERT_TRUE(general.ok()) << general.error();
      EXPECT_TRUE(same_template(**fast, **general));
      EXPECT_EQ((*fast)->transactions.size(), txs);
    }
  }
  // The odd but valid values of the parse's own tests.
  json odd = template_json(100, 3);
  odd["transactions"][0]["sigops"] = -3;   // counts 0
  odd["transactions"][1]["weight"] = 2.5;  // counts 0
  odd["transactions"][2].erase("weight");
  odd["transactions"][0]["fee"] = std::numeric_limits<int64_t>::max();
  odd["transactions"][1]["fee"] = std::numeric_limits<int64_t>::max();
  odd["transactions"][1]["data"] = "";
  odd["transactions"][2]["data"] = "ABCDEFabcdef0123456789";
  odd["version"] = (uint64_t{7} << 32) | 0x20000004u;
  odd["height"] = std::numeric_limits<uint64_t>::max();  // low 32 bits kept
  odd["bits"] = "+1D00fff";
  odd["rules"] = json::array({1, "reduced_data", "!blake2b", json::object()});
  odd["previousblockhash"] = "00000000000000000001ABCDEF" + std::string(38, 'A');
  odd["vbavailable"] = json::object({{"x", json::array({1.5, -2, nullptr, true})}});
  Tally tally;
  compare(reply_text(odd), kPayout, tally);
  EXPECT_EQ(tally.fast, 1u);
}

TEST(FastTemplateReader, DeclinesEveryRefusalOfTheParse) {
  Tally tally;
  for (const auto& c : testing::refusal_cases()) {
    SCOPED_TRACE(c.name);
    json j = template_json(100, 2);
    c.mutate(j);
    const std::string text = reply_text(j);
    EXPECT_FALSE(read_block_template_fast(text, kPayout).has_value());
    auto general = read_block_template_general(200, text, kPayout);
    ASSERT_FALSE(general.ok());
    EXPECT_EQ(general.error(), c.expected);
    compare(text, kPayout, tally);
  }
  EXPECT_EQ(tally.fast, 0u);

  // The reduced_data refusal (and its line) belong to the general reader.
  json with_rule = template_json(500);
  with_rule["rules"].push_back("reduced_data");
  EXPECT_FALSE(read_block_template_fast(reply_text(with_rule), kovan::Bytes(35, 0x00)).has_value());
  EXPECT_TRUE(read_block_template_fast(reply_text(with_rule), kovan::Bytes(34, 0x00)).has_value());
  kovan::Bytes op_return_83(83, 0x01);
  op_return_83[0] = 0x6a;
  EXPECT_TRUE(read_block_template_fast(reply_text(with_rule), op_return_83).has_value());
}

TEST(FastTemplateReader, DeclinesWhatItCannotBeSureOf) {
  const std::string good = reply_text(template_json(100, 2));
  const std::string result = template_json(100, 2).dump();
  const std::string inner = result.substr(1, result.size() - 2);
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      // The general reader takes the last of repeated members.
      {"repeated result", R"({"result":{},"result":)" + result + "}"},
      {"repeated height", R"({"result":{"height":7,)" + inner + "}}"},
      {"repeated fee", std::string(good).replace(good.find(R"("fee":1000)"), 10, R"("fee":5,"fee":1000)")},
      {"an escape in a member read", std::string(good).replace(good.find(R"("bits")"), 6, R"("bi\u0074s")")},
      {"an escape in a member not read", std::string(good).replace(good.find(R"("x")"), 3, R"("\n")")},
      {"error member set", R"({"result":)" + result + R"(,"error":{"code":-1,"message":"no"}})"},
      {"result not an object", R"({"result":[1,2],"error":null})"},
      {"no result", R"({"error":null})"},
      {"not an object", "[" + good + "]"},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing text", good + "x"},
      {"a second document", good + good},
      {"a form feed before", "\f" + good},
      {"invalid UTF-8 in a text not read", std::string(good).replace(good.find(R"("x")"), 3, "\"\xC3\x28\"")},
      {"a control character in a text", std::string(good).replace(good.find(R"("x")"), 3, "\"\x01\"")},
      {"an integer beyond 64 bits",
       std::string(good).replace(good.find(R"("vbrequired":0)"), 14, R"("vbrequired":18446744073709551616)")},
      {"1e3 as fee", std::string(good).replace(good.find(R"("fee":1000)"), 10, R"("fee":1e3)")},
      {"fee 2^64-1", std::string(good).replace(good.find(R"("fee":1000)"), 10, R"("fee":18446744073709551615)")},
      {"deep nesting in a member not read",
       std::string(good).replace(good.find(R"("vbavailable":{})"), 16,
                                 R"("vbavailable":)" + std::string(2000, '[') + std::string(2000, ']'))},
  };
  Tally tally;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_block_template_fast(c.body, kPayout).has_value());
    compare(c.body, kPayout, tally);
  }
  EXPECT_EQ(tally.fast, 0u);
  // Forms either reader may take: they agree whatever the fast one does.
  compare("\xEF\xBB\xBF" + good, kPayout, tally);
  compare(std::string(good).replace(good.find(R"("fee":1000)"), 10, R"("fee":-0)"), kPayout, tally);
  // Blanks around the document and between tokens are no reason to decline.
  Tally blanks;
  compare(" \r\n\t" + good + "\n", kPayout, blanks);
  compare(R"({ "error" : null , "result" :)" + result + " }", kPayout, blanks);
  EXPECT_EQ(blanks.fast, 2u);
  // Only a reply with status 200 is read.
  EXPECT_EQ(FastTemplateRead::read(500, good, kPayout), nullptr);
  EXPECT_NE(FastTemplateRead::read(200, good, kPayout), nullptr);
}

// The mutations of the template mutation tests (the same generator and
// seeds), each sent as the node's reply text.
TEST(FastTemplateReader, AgreesOnEveryJsonMutation) {
  const json valid = template_json(100, 3);
  Tally tally;
  compare(reply_text(valid), kPayout, tally);
  for_each_json_mutation(valid, 0x7e3b1a7e, 1000, [&](const json& doc) { compare(reply_text(doc), kPayout, tally); });

  for (const json& doc : oversized_template_answers(valid)) compare(reply_text(doc), kPayout, tally);
  compare(reply_text(valid), kovan::Bytes(200, 0x51), tally);

  // Most accepted mutations are read the fast way; the rest carry escapes,
  // which the fast reader leaves to the general one.
  EXPECT_GT(tally.fast, 100u);
  EXPECT_GT(tally.refused, 1000u);
  EXPECT_LT(tally.general_only, tally.fast);
}

TEST(FastTemplateReader, AgreesOnEveryByteMutationOfTheReplyText) {
  const std::string text = reply_text(template_json(100, 1));
  MutationPlan plan;
  plan.seed = 0x7e47;
  plan.random_rounds = 3000;
  Tally tally;
  for_each_mutation(kovan::testing::bytes_of(text), plan,
                    [&](std::span<const uint8_t> bytes) { compare(kovan::testing::as_text(bytes), kPayout, tally); });
  EXPECT_GT(tally.fast, 10u);
  EXPECT_GT(tally.refused, 1000u);
}

// The result text alone, read the template loop's way and the general way,
// over the same mutations: identical templates and identical refusals.
TEST(FastTemplateReader, TheLoopsReadingOfAResultTextIsTheGeneralOne) {
  kovan::log::Capture quiet;
  size_t fast = 0, refused = 0;
  auto check = [&](std::string_view text, std::span<const uint8_t> payout) {
    std::optional<uint32_t> warned_loop, warned_general;
    auto loop = read_template_result(text, payout, warned_loop);
    json answer = json::parse(kovan::utf8_lossy(text), nullptr, false);
    if (answer.is_discarded()) answer = nullptr;
    auto general = parse_block_template(answer, payout, warned_general);
    ASSERT_EQ(loop.ok(), general.ok()) << text.substr(0, 200);
    EXPECT_EQ(warned_loop, warned_general);
    if (general.ok()) {
      EXPECT_TRUE(same_template(**loop, **general));
      fast += FastTemplateRead::read_result(text, payout) != nullptr;
    } else {
      EXPECT_EQ(loop.error(), general.error());
      ++refused;
    }
  };
  const json valid = template_json(100, 3);
  for_each_json_mutation(valid, 0x7e3b1a7e, 300, [&](const json& doc) {
    check(doc.dump(-1, ' ', false, json::error_handler_t::replace), kPayout);
  });
  MutationPlan plan;
  plan.seed = 0x7e48;
  plan.random_rounds = 1000;
  for_each_mutation(kovan::testing::bytes_of(template_json(100, 1).dump()), plan,
                    [&](std::span<const uint8_t> bytes) { check(kovan::testing::as_text(bytes), kPayout); });
  json with_rule = template_json(500);
  with_rule["rules"].push_back("reduced_data");
  check(with_rule.dump(), kovan::Bytes(35, 0x00));
  check(valid.dump() + ", 1", kPayout);  // not one document: refused by both
  check(std::string_view(), kPayout);    // no text at all (a null data pointer)
  EXPECT_GT(fast, 100u);
  EXPECT_GT(refused, 500u);
}

TEST(FastTemplateReader, TwoStepsShareOneTemplate) {
  json j = template_json(100, 3);
  const std::string text = reply_text(j);
  // Read in place from a body with the spare capacity the transport leaves.
  std::string body;
  body.reserve(text.size() + kovan::rpc::kReplySpareBytes);
  body = text;
  ASSERT_GE(body.capacity() - body.size(), kovan::rpc::kReplySpareBytes);
  auto read = FastTemplateRead::read(200, body, kPayout);
  ASSERT_NE(read, nullptr);
  const TemplatePtr head = read->tmpl();
  // Before the second step: every field but the data, the latch closed.
  EXPECT_FALSE(head->data_ready.is_open());
  ASSERT_EQ(head->transactions.size(), 3u);
  EXPECT_EQ(head->total_bytes, 180u);
  EXPECT_EQ(head->total_fees, 3000u);
  EXPECT_EQ(kovan::to_hex_reversed(head->transactions[2].txid), j["transactions"][2]["txid"].get<std::string>());
  EXPECT_TRUE(head->transactions[0].data.empty());

  PendingTemplate pending(std::move(read));
  EXPECT_EQ(pending.tmpl(), head);
  EXPECT_EQ(pending.complete(), head);
  EXPECT_TRUE(head->data_ready.is_open());
  EXPECT_EQ(kovan::to_hex(head->transactions[0].data), j["transactions"][0]["data"].get<std::string>());
  auto general = read_block_template_general(200, text, kPayout);
  ASSERT_TRUE(general.ok());
  EXPECT_TRUE(same_template(*head, **general));

  // A read dropped after its template was handed out still completes it.
  auto again = FastTemplateRead::read(200, std::string_view(text), kPayout);
  ASSERT_NE(again, nullptr);
  const TemplatePtr kept = again->tmpl();
  again.reset();
  EXPECT_TRUE(kept->data_ready.is_open());
  EXPECT_TRUE(same_template(*kept, **general));
}

TEST(FastTemplateReader, HexDigitCheck) {
  std::string all;
  for (int c = 0; c < 256; ++c) {
    const std::string one(1, static_cast<char>(c));
    // Each byte alone, and at every position of an eight-byte word.
    for (size_t at = 0; at < 9; ++at) {
      std::string text(9, 'a');
      text[at] = static_cast<char>(c);
      EXPECT_EQ(all_hex_digits(text), kovan::hex_digit(static_cast<uint8_t>(c)) >= 0) << c << " at " << at;
    }
    EXPECT_EQ(all_hex_digits(one), kovan::hex_digit(static_cast<uint8_t>(c)) >= 0) << c;
  }
  EXPECT_TRUE(all_hex_digits(""));
  EXPECT_TRUE(all_hex_digits("0123456789abcdefABCDEF0123456789"));
}

}  // namespace
}  // namespace kovan_gateway

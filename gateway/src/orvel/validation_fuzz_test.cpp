// The validation-request handler fed deterministic mutations of every valid
// request kind, against a table holding jobs of different sizes and a node
// whose parent-block answers vary: it must answer or stay silent, never read
// outside the request or a template (the sanitizer build checks), and every
// answer is a well-formed reply to the type asked.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "orvel/session_testing.h"
#include "orvel/validation.h"
#include "rpc/testing/scripted_node.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/mutation_testing.h"

namespace kovan_gateway::orvel {
namespace {

using kovan::testing::for_each_mutation;
using kovan::testing::MutationPlan;

TEST(OrvelValidationFuzz, RequestsSurviveMutations) {
  auto node = std::make_shared<kovan::rpc::ScriptedNode>();
  // The parent-block answers cycle through good and bad node texts.
  size_t answer = 0;
  node->on("getblock", [&answer](const kovan::rpc::NodeCall&) {
    switch (answer++ % 5) {
      case 0:
        return kovan::rpc::NodeReply::result("00abcd");
      case 1:
        return kovan::rpc::NodeReply::result("abc");
      case 2:
        return kovan::rpc::NodeReply::result(5);
      case 3:
        return kovan::rpc::NodeReply::error(-5, "Block not found");
      default:
        return kovan::rpc::NodeReply::result("");
    }
  });
  auto shared = OrvelShared::create(10, 64, TemplateSignal::create(), node->client());
  SessionSettings settings;
  const Identity identity = Identity::from_seeds(Key32{1}, Key32{2});
  // Slots 0-2 hold jobs with no, a few and many transactions; the rest are
  // empty, and bytes from 10 on are beyond the table.
  const JobPtr jobs[] = {testing::make_job(0, 1, 0), testing::make_job(1, 2, 3), testing::make_job(2, 3, 40)};
  for (const auto& j : jobs) {
    ASSERT_TRUE(j);
    shared->store_job(j);
  }

  std::vector<Bytes> seeds = {
      {kKindValidation, kRequestShortIds, 1},
      {kKindValidation, kRequestAllTransactions, 2},
      {kKindValidation, kRequestTransactionsByIndex, 2, 4, 0, 39, 0, 0, 0, 7, 0, 39, 0},
      {kKindValidation, kRequestTransactionsByIndex, 1, 2, 0, 2, 0, 1, 0},
  };
  for (const auto& j : jobs) {
    Bytes parent{kKindValidation, kRequestParentBlock, j->slot};
    parent.insert(parent.end(), j->tmpl().prev_hash.bytes.begin(), j->tmpl().prev_hash.bytes.end());
    seeds.push_back(parent);
  }

  kovan::log::Capture log;  // every request logs a line; its text is built too
  size_t answered = 0;
  size_t full_answers = 0;
  uint64_t seed = 0x7a11da7e;
  for (const auto& valid : seeds) {
    SCOPED_TRACE(kovan::to_hex(valid));
    MutationPlan plan;
    plan.seed = seed++;
    plan.random_rounds = 1500;
    for_each_mutation(valid, plan, [&](std::span<const uint8_t> request) {
      auto reply = handle_validation_request(*shared, settings, identity, request);
      if (!reply) return;
      ++answered;
      ASSERT_GE(request.size(), 2u);
      ASSERT_GE(reply->size(), 4u);
      EXPECT_EQ((*reply)[0], kKindValidation);
      EXPECT_EQ((*reply)[1], uint8_t(request[1] + kReplyTypeOffset));
      EXPECT_LE(reply->size() + 1, kovan::orvel::kMaxChannelPlaintext);
      // Only the empty short-id list (six bytes) carries no terminator.
      if (reply->size() > 6) {
        ++full_answers;
        EXPECT_EQ(reply->back(), kTerminator);
      }
    });
    log.clear();
    node->clear_calls();
  }
  EXPECT_GT(full_answers, 0u);
  EXPECT_GT(answered, full_answers);
}

}  // namespace
}  // namespace kovan_gateway::orvel

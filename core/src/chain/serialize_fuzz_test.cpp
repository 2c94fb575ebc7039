// The script push reader fed deterministic mutations of a script with every
// push form: it must never read past the script (the sanitizer build
// checks), and the operations it returns, written back, are exactly the
// bytes they came from, with at most one truncated push left over.
#include <gtest/gtest.h>

#include "chain/script_push_testing.h"
#include "chain/serialize.h"
#include "util/mutation_testing.h"

namespace kovan::chain {
namespace {

using kovan::testing::for_each_mutation;
using kovan::testing::MutationPlan;
using testing::is_push_opcode;
using testing::write_back;

size_t length_width(uint8_t op) { return testing::push_length_width(op); }

void check_ops(std::span<const uint8_t> script, size_t& ops_seen) {
  const std::vector<ScriptOp> ops = parse_script_pushes(script);
  ops_seen += ops.size();
  Bytes back;
  for (const auto& op : ops) {
    EXPECT_EQ(op.is_push, is_push_opcode(op.opcode));
    if (!op.is_push) {
      EXPECT_TRUE(op.data.empty());
    } else if (length_width(op.opcode) == 0) {
      EXPECT_EQ(op.data.size(), op.opcode);
    }
    write_back(back, op);
  }
  ASSERT_LE(back.size(), script.size());
  EXPECT_TRUE(std::equal(back.begin(), back.end(), script.begin())) << "operations rebuild the script's start";
  if (back.size() < script.size()) {
    // What is left is one push whose length or data runs past the end.
    const uint8_t op = script[back.size()];
    EXPECT_TRUE(is_push_opcode(op));
  }
}

TEST(ScriptPushesFuzz, MutatedScriptsRebuildExactly) {
  Bytes script{0x00, 0x51, 0x6a};
  append_push_data(script, Bytes(20, 0xAB));  // direct push
  append_push_data(script, Bytes(80, 0xCD));  // OP_PUSHDATA1
  script.insert(script.end(), {kOpPushdata2, 0x04, 0x01});
  script.insert(script.end(), 260, 0xEF);
  script.insert(script.end(), {kOpPushdata4, 0x05, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5});
  script.insert(script.end(), {0x4F, 0xAC, 0x01, 0x99, 0x00});

  size_t ops_seen = 0;
  check_ops(script, ops_seen);
  ASSERT_EQ(ops_seen, 11u);
  MutationPlan plan;
  plan.seed = 0x5c817;
  plan.random_rounds = 1500;
  for_each_mutation(script, plan, [&](std::span<const uint8_t> s) { check_ops(s, ops_seen); });
  // Lengths at the edges of every width, with nothing after them.
  for (uint8_t op : {kOpPushdata1, kOpPushdata2, kOpPushdata4}) {
    for (uint64_t length : {uint64_t{0}, uint64_t{1}, uint64_t{0xFF}, uint64_t{0xFFFF}, uint64_t{0xFFFFFFFF}}) {
      Bytes s{op};
      for (size_t i = 0; i < length_width(op); ++i) s.push_back(uint8_t(length >> (8 * i)));
      kovan::testing::with_exact_copy(s, [&](std::span<const uint8_t> exact) { check_ops(exact, ops_seen); });
    }
  }
}

}  // namespace
}  // namespace kovan::chain

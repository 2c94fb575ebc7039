/*
 * Feeds scripted answers to the poller and checks the posted wake-ups and the captured log lines.
 * One test calls on_answer directly; the others run poll_best_block_hash for a fixed number of
 * rounds on a manual clock, whose sleeps move its time forward instead of waiting.
 */
#include "work/notify_fallback.h"

#include <gtest/gtest.h>

#include <deque>

#include "rpc/testing/scripted_node.h"
#include "util/log.h"

namespace kovan_gateway {
namespace {

using json = nlohmann::ordered_json;
using Wake = TemplateWake;
using std::chrono::seconds;

using Answer = kovan::Result<json, std::string>;

TEST(BestHashPoller, PostsOnlyChangesAfterTheFirstAnswer) {
  struct Step {
    Answer answer;
    std::optional<Wake> posted;  // none: nothing pending afterwards
  };
  const std::string a(64, 'a'), b(64, 'b');
  std::vector<Step> steps;
  steps.push_back({Answer(json(a)), std::nullopt});  // primes only
  steps.push_back({Answer(json(a)), std::nullopt});  // unchanged
  steps.push_back({Answer(kovan::Err(std::string("rpc transport: refused"))), std::nullopt});
  steps.push_back({Answer(json(a)), std::nullopt});  // equal around an error
  // Null, a number and an object are successful calls without a text; the remembered hash must
  // survive all three, so that b below still counts as a change.
  steps.push_back({Answer(json(nullptr)), std::nullopt});
  steps.push_back({Answer(json(42)), std::nullopt});
  steps.push_back({Answer(json::object({{"x", 1}})), std::nullopt});
  steps.push_back({Answer(json(b)), Wake::block_event(b)});
  steps.push_back({Answer(kovan::Err(std::string("rpc transport: refused"))), std::nullopt});
  steps.push_back({Answer(json(a)), Wake::block_event(a)});  // back after errors

  kovan::ManualClock clock;
  auto signal = TemplateSignal::create(clock);
  // The poller keeps its default system clock here: no run of failures reaches three, so
  // on_failure returns before it reads the time.
  BestHashPoller poller(signal);
  kovan::log::Capture capture;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    poller.on_answer(steps[i].answer);
    // A zero wait takes whatever is pending, so each step starts with an empty signal and a stray
    // event is blamed on the step that posted it.
    EXPECT_EQ(signal->wait_for_wake(seconds(0)), steps[i].posted.value_or(Wake::timeout()));
  }
  // Returning to a was posted because only the last hash is compared, not every hash seen before.
  EXPECT_EQ(poller.remembered(), a);
  EXPECT_EQ(capture.count("getbestblockhash failed: rpc transport: refused"), 2u);
  // The changes are a to b and b to a; the priming answer logs nothing.
  EXPECT_EQ(capture.count("getbestblockhash changed to "), 2u);
  // Debug level throughout also proves that a lone failure brings neither a warning nor an
  // "answers again" line.
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.level, kovan::log::Level::Debug) << line.message;
    EXPECT_EQ(line.target, "kovan_gateway::template");
  }
}

TEST(PollBestBlockHash, CallsAtOnceThenOncePerSecond) {
  kovan::ManualClock clock;
  auto signal = TemplateSignal::create(clock);
  std::deque<Answer> answers;
  answers.emplace_back(json("h1"));
  answers.emplace_back(json("h2"));
  answers.emplace_back(json("h2"));
  std::vector<kovan::SteadyTime> called_at;
  BestHashCall call = [&]() -> Answer {
    called_at.push_back(clock.steady());
    Answer a = std::move(answers.front());
    answers.pop_front();
    return a;
  };
  const auto start = clock.steady();
  // The rounds must not exceed the three queued answers, since a further call would read the front
  // of an empty deque.
  poll_best_block_hash(call, signal, clock, 3);
  ASSERT_EQ(called_at.size(), 3u);
  EXPECT_EQ(called_at[0] - start, seconds(0));
  EXPECT_EQ(called_at[1] - start, seconds(1));
  EXPECT_EQ(called_at[2] - start, seconds(2));
  // h1 primes the poller, the first h2 posts and the second h2 is unchanged.
  EXPECT_EQ(signal->wait_for_wake(seconds(0)), Wake::block_event("h2"));
}

// A node the poller cannot reach for minutes: each failure at debug level,
// from the third in a row a warn line once a minute, and a line when it
// answers again. A single failure stays at debug.
TEST(PollBestBlockHash, FailuresThatGoOnAreCountedAtWarnLevel) {
  kovan::ManualClock clock;
  auto signal = TemplateSignal::create(clock);
  uint64_t calls = 0;
  BestHashCall call = [&]() -> Answer {
    ++calls;
    // Call 2 fails alone and call 3 resets the count; calls 4 to 203 then fail 200 times in a row,
    // and calls 204 and 205 succeed.
    if (calls == 2 || (calls >= 4 && calls < 204)) return kovan::Err(std::string("rpc transport: refused"));
    return Answer(json(std::string(64, 'a')));
  };
  kovan::log::Capture capture;
  poll_best_block_hash(call, signal, clock, 205);
  using kovan::log::Level;
  // One lone failure plus the run of 200.
  EXPECT_EQ(capture.count(Level::Debug, "getbestblockhash failed: rpc transport: refused"), 201u);
  // Failures 3, 63, 123 and 183 of the run of 200.
  EXPECT_EQ(capture.count(Level::Warn, "getbestblockhash has failed "), 4u);
  EXPECT_EQ(capture.count(Level::Warn, "getbestblockhash has failed 3 times in a row (rpc transport: refused)"), 1u);
  // With one failure a second, warnings come 60 failures apart: 3 + 3 * 60 = 183, and the next
  // would be 243, past the end of the run.
  EXPECT_EQ(capture.count(Level::Warn, "getbestblockhash has failed 183 times in a row"), 1u);
  // The lone failure at call 2 never warned, so its recovery is silent; call 204 reports the long
  // run once, and call 205 finds warned_ already cleared.
  EXPECT_EQ(capture.count(Level::Info, "getbestblockhash answers again after 200 failed calls"), 1u);
}

TEST(PollBestBlockHash, ThroughTheNodeClient) {
  auto node = std::make_shared<kovan::rpc::ScriptedNode>();
  const std::string a(64, 'a'), b(64, 'b');
  node->push("getbestblockhash", kovan::rpc::NodeReply::result(a));
  // An error reply from the node takes the same path as a failed transport: it is logged and a
  // stays remembered, so b is posted as a change.
  node->push("getbestblockhash", kovan::rpc::NodeReply::error(-28, "Loading block index"));
  node->push("getbestblockhash", kovan::rpc::NodeReply::result(b));
  kovan::ManualClock clock;
  auto signal = TemplateSignal::create(clock);
  kovan::log::Capture capture;
  poll_best_block_hash(best_hash_call(node->client()), signal, clock, 3);
  EXPECT_EQ(signal->wait_for_wake(seconds(0)), Wake::block_event(b));
  ASSERT_EQ(node->count("getbestblockhash"), 3u);
  EXPECT_EQ(node->calls()[0].params, json::array());
  // Only the start of the message is matched, as the rest is the client's own display text.
  EXPECT_EQ(capture.count("getbestblockhash failed: rpc error: "), 1u);
}

}  // namespace
}  // namespace kovan_gateway

/*
 * Exercises the wake-up path between threads that learn of a new block or want a refresh and the
 * thread that waits for such news. The signal holds one pending wake at a time: posts merge into
 * it and a wait takes it out, so a wait of zero seconds reads what is pending without blocking.
 * The polling tests feed scripted hash answers in and read the resulting events from the same
 * signal. Manual clocks replace real time wherever a timeout or a polling interval matters, while
 * real-time limits only bound how long a test may hang.
 */
#include "template_signal.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "rpc/scripted_node.h"
#include "util/log.h"

namespace kovan_gateway {
namespace {

using json = nlohmann::ordered_json;
using Wake = TemplateWake;
using std::chrono::seconds;

// One scripted call on the signal. The hash is read only for an Event, where an absent value means
// an event posted without text.
struct Post {
  enum Kind { Event, Refresh } kind;
  std::optional<std::string> hash;
};

Post ev() { return {Post::Event, std::nullopt}; }
Post ev(std::string h) { return {Post::Event, std::move(h)}; }
Post refresh() { return {Post::Refresh, std::nullopt}; }

// The second wait proves that the first one emptied the signal: merged posts must leave nothing
// behind.
struct ReplaceCase {
  const char* name;
  std::vector<Post> posts;
  Wake first;
  Wake second;  // what a second wait (of 0 s) gives
};

// An event without text is the strongest state: it replaces a text and is not filled in by later
// ones, so the posts none, "aa", "bb" give an event with no text. Between two texts the later
// wins. An event absorbs a refresh in either order, so the waiter wakes once.
TEST(TemplateSignal, PostsMergeByTheReplaceRule) {
  const std::vector<ReplaceCase> cases = {
      {"nothing", {}, Wake::timeout(), Wake::timeout()},
      {"event without text", {ev()}, Wake::block_event(std::nullopt), Wake::timeout()},
      {"event with text", {ev("aa")}, Wake::block_event("aa"), Wake::timeout()},
      {"text after textless is dropped", {ev(), ev("aa")}, Wake::block_event(std::nullopt), Wake::timeout()},
      {"textless after text wins", {ev("aa"), ev()}, Wake::block_event(std::nullopt), Wake::timeout()},
      {"second text wins", {ev("aa"), ev("bb")}, Wake::block_event("bb"), Wake::timeout()},
      {"textless stays textless", {ev(), ev("aa"), ev("bb")}, Wake::block_event(std::nullopt), Wake::timeout()},
      {"refresh alone", {refresh()}, Wake::refresh(), Wake::timeout()},
      {"refreshes merge", {refresh(), refresh()}, Wake::refresh(), Wake::timeout()},
      {"event takes the refresh with it", {refresh(), ev("aa")}, Wake::block_event("aa"), Wake::timeout()},
      {"refresh after event is taken too", {ev(), refresh()}, Wake::block_event(std::nullopt), Wake::timeout()},
  };
  kovan::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new signal for each case keeps a wake left by a failed case out of the next one.
    TemplateSignal signal(clock);
    for (const auto& p : c.posts) {
      if (p.kind == Post::Event) {
        signal.post_block_event(p.hash);
      } else {
        signal.request_refresh();
      }
    }
    EXPECT_EQ(signal.wait_for_wake(seconds(0)), c.first);
    EXPECT_EQ(signal.wait_for_wake(seconds(0)), c.second);
  }
}

// Moves the manual clock in steps and wakes the waiter until the wait
// returns; gives the result and the time moved.
std::pair<std::optional<Wake>, seconds> drive(TemplateSignal& signal, const kovan::ManualClock& clock,
                                              std::future<Wake>& waiting) {
  // The loop is bounded so that a wait that never ends becomes an empty result: 2000 rounds are
  // 2000 s of manual time but about 10 s of real time.
  seconds moved{0};
  for (int i = 0; i < 2000; ++i) {
    // This short real wait gives the other thread time to run and return before the clock moves
    // again.
    if (waiting.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
      return {waiting.get(), moved};
    }
    clock.advance(seconds(1));
    moved += seconds(1);
    signal.wake_waiters();
  }
  return {std::nullopt, moved};
}

TEST(TemplateSignal, WaitTimesOutOnlyAfterTheWholeTimeout) {
  kovan::ManualClock clock;
  TemplateSignal signal(clock);
  // The async policy forces a real thread. A deferred task would run only inside get(), and drive
  // would never see it become ready.
  auto waiting = std::async(std::launch::async, [&] { return signal.wait_for_wake(seconds(40)); });
  auto [wake, moved] = drive(signal, clock, waiting);
  ASSERT_TRUE(wake.has_value());
  EXPECT_EQ(*wake, Wake::timeout());
  // Only a lower bound holds. If the clock has already moved 2 s when the thread starts to wait,
  // the deadline lies at 42 s, and a further step may pass before the result is seen.
  EXPECT_GE(moved, seconds(40));
}

TEST(TemplateSignal, SpuriousWakeKeepsWaitingAndAPostEndsTheWait) {
  kovan::ManualClock clock;
  TemplateSignal signal(clock);
  // This clock is never moved, so the hour cannot run out and only a post can end the wait.
  auto waiting = std::async(std::launch::async, [&] { return signal.wait_for_wake(seconds(3600)); });
  for (int i = 0; i < 5; ++i) signal.wake_waiters();
  // The 20 ms are real time: after five wakes with nothing pending the waiter must still be
  // blocked.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  signal.post_block_event(std::string("cafe"));
  ASSERT_EQ(waiting.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Wake::block_event("cafe"));
}

TEST(TemplateSignal, RefreshFromAnotherThreadWakesTheWaiter) {
  auto signal = TemplateSignal::create();
  auto waiting = std::async(std::launch::async, [&] { return signal->wait_for_wake(seconds(3600)); });
  // The request may come before the waiter has begun to wait. Both orders must pass, because a
  // request stays pending until a wait takes it.
  std::thread([signal] { signal->request_refresh(); }).join();
  ASSERT_EQ(waiting.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Wake::refresh());
}

TEST(LastNodeError, SetClearGet) {
  auto slot = LastNodeError::create();
  EXPECT_EQ(slot->get(), std::nullopt);
  slot->set("Could not fetch new template!");
  EXPECT_EQ(slot->get(), "Could not fetch new template!");
  slot->clear();
  EXPECT_EQ(slot->get(), std::nullopt);
}

using Answer = kovan::Result<json, std::string>;

// Each answer is fed in by hand and the signal is drained after it. Only a text that differs from
// the remembered one posts an event, and the first text is merely remembered.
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
  // Results that are not strings must neither post nor disturb the remembered hash. The later step
  // with b proves it: had one of them cleared the memory, b would only prime the poller and post
  // nothing.
  steps.push_back({Answer(json(nullptr)), std::nullopt});
  steps.push_back({Answer(json(42)), std::nullopt});
  steps.push_back({Answer(json::object({{"x", 1}})), std::nullopt});
  steps.push_back({Answer(json(b)), Wake::block_event(b)});
  steps.push_back({Answer(kovan::Err(std::string("rpc transport: refused"))), std::nullopt});
  steps.push_back({Answer(json(a)), Wake::block_event(a)});  // back after errors

  kovan::ManualClock clock;
  auto signal = TemplateSignal::create(clock);
  BestHashPoller poller(signal);
  kovan::log::Capture capture;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    poller.on_answer(steps[i].answer);
    // Waiting in every step also removes the event, so it cannot be mistaken for the result of the
    // next step.
    EXPECT_EQ(signal->wait_for_wake(seconds(0)), steps[i].posted.value_or(Wake::timeout()));
  }
  EXPECT_EQ(poller.remembered(), a);
  EXPECT_EQ(capture.count("getbestblockhash failed: rpc transport: refused"), 2u);
  // The changes are a to b and b back to a; the first answer is not logged as a change.
  EXPECT_EQ(capture.count("getbestblockhash changed to "), 2u);
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.level, kovan::log::Level::Debug) << line.message;
    EXPECT_EQ(line.target, "kovan_gateway::template");
  }
}

// The clock moves only through the poller's own pauses, so the recorded times show the interval
// exactly. Of the answers h1, h2, h2, the first primes, the second posts and the third changes
// nothing.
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
    // The queue holds exactly as many answers as the round limit passed below; another call would
    // read from an empty deque.
    Answer a = std::move(answers.front());
    answers.pop_front();
    return a;
  };
  const auto start = clock.steady();
  poll_best_block_hash(call, signal, clock, 3);
  ASSERT_EQ(called_at.size(), 3u);
  EXPECT_EQ(called_at[0] - start, seconds(0));
  EXPECT_EQ(called_at[1] - start, seconds(1));
  EXPECT_EQ(called_at[2] - start, seconds(2));
  EXPECT_EQ(signal->wait_for_wake(seconds(0)), Wake::block_event("h2"));
}

TEST(PollBestBlockHash, ThroughTheNodeClient) {
  auto node = std::make_shared<kovan::rpc::ScriptedNode>();
  const std::string a(64, 'a'), b(64, 'b');
  node->push("getbestblockhash", kovan::rpc::NodeReply::result(a));
  // The error reply stands between two different hashes: a must survive it, or b would count as a
  // first answer and post nothing.
  node->push("getbestblockhash", kovan::rpc::NodeReply::error(-28, "Loading block index"));
  node->push("getbestblockhash", kovan::rpc::NodeReply::result(b));
  kovan::ManualClock clock;
  auto signal = TemplateSignal::create(clock);
  kovan::log::Capture capture;
  poll_best_block_hash(best_hash_call(node->client()), signal, clock, 3);
  EXPECT_EQ(signal->wait_for_wake(seconds(0)), Wake::block_event(b));
  ASSERT_EQ(node->count("getbestblockhash"), 3u);
  EXPECT_EQ(node->calls()[0].params, json::array());
  EXPECT_EQ(capture.count("getbestblockhash failed: rpc error: "), 1u);
}

}  // namespace
}  // namespace kovan_gateway

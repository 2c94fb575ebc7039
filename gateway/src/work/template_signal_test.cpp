/*
 * Checks how posts merge into one pending wake and how a wait ends. The merge cases run on a
 * single thread: they post first, then take the result with waits of zero length. The timing cases
 * run the wait in a `std::async` task while the test thread moves a manual clock, wakes or posts.
 * The last case uses the default clock and a post from a third thread.
 */
#include "work/template_signal.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kovan_gateway {
namespace {

using Wake = TemplateWake;
using std::chrono::seconds;

struct Post {
  enum Kind { Event, Refresh } kind;
  std::optional<std::string> hash;
};

Post ev() { return {Post::Event, std::nullopt}; }
Post ev(std::string h) { return {Post::Event, std::move(h)}; }
Post refresh() { return {Post::Refresh, std::nullopt}; }

struct ReplaceCase {
  const char* name;
  std::vector<Post> posts;
  Wake first;
  // Shows that the first wait cleared everything: with a refresh and then "aa" posted, a refresh
  // left behind would turn up here instead of a timeout.
  Wake second;  // what a second wait (of 0 s) gives
};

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
    TemplateSignal signal(clock);
    for (const auto& p : c.posts) {
      if (p.kind == Post::Event) {
        signal.post_block_event(p.hash);
      } else {
        signal.request_refresh();
      }
    }
    // With a timeout of 0 the elapsed time already reaches it, so the wait never sleeps; what is
    // pending is still looked at before a timeout is reported.
    EXPECT_EQ(signal.wait_for_wake(seconds(0)), c.first);
    EXPECT_EQ(signal.wait_for_wake(seconds(0)), c.second);
  }
}

// Moves the manual clock in steps and wakes the waiter until the wait
// returns; gives the result and the time moved.
std::pair<std::optional<Wake>, seconds> drive(TemplateSignal& signal, const kovan::ManualClock& clock,
                                              std::future<Wake>& waiting) {
  seconds moved{0};
  for (int i = 0; i < 2000; ++i) {
    if (waiting.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
      return {waiting.get(), moved};
    }
    // The clock must move before the wake: a waiter woken first would read the old time and could
    // go back to sleep.
    clock.advance(seconds(1));
    moved += seconds(1);
    signal.wake_waiters();
  }
  return {std::nullopt, moved};
}

TEST(TemplateSignal, WaitTimesOutOnlyAfterTheWholeTimeout) {
  kovan::ManualClock clock;
  TemplateSignal signal(clock);
  auto waiting = std::async(std::launch::async, [&] { return signal.wait_for_wake(seconds(40)); });
  auto [wake, moved] = drive(signal, clock, waiting);
  ASSERT_TRUE(wake.has_value());
  EXPECT_EQ(*wake, Wake::timeout());
  // Not an exact 40: steps made before the task reads its start time count in `moved` but not in
  // the wait, so two early steps give 42.
  EXPECT_GE(moved, seconds(40));
}

TEST(TemplateSignal, SpuriousWakeKeepsWaitingAndAPostEndsTheWait) {
  kovan::ManualClock clock;
  TemplateSignal signal(clock);
  auto waiting = std::async(std::launch::async, [&] { return signal.wait_for_wake(seconds(3600)); });
  // The manual clock stands still here, so these wakes can't bring the timeout nearer; only a post
  // can end the wait.
  for (int i = 0; i < 5; ++i) signal.wake_waiters();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  signal.post_block_event(std::string("cafe"));
  ASSERT_EQ(waiting.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Wake::block_event("cafe"));
}

TEST(TemplateSignal, RefreshFromAnotherThreadWakesTheWaiter) {
  auto signal = TemplateSignal::create();
  auto waiting = std::async(std::launch::async, [&] { return signal->wait_for_wake(seconds(3600)); });
  // The request may come before the task starts waiting; the flag stays set under the lock, so the
  // wait then returns at once.
  std::thread([signal] { signal->request_refresh(); }).join();
  ASSERT_EQ(waiting.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Wake::refresh());
}

}  // namespace
}  // namespace kovan_gateway

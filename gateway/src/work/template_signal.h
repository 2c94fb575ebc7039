// The template loop's wake-up signal. It holds at most one pending block
// event (with or without the block hash text) and one refresh flag behind one
// mutex, with a condition variable for the single waiter, the template loop.
// Any thread may post an event or request a refresh at any time; repeated
// posts merge. The lock is held only for the few steps of each operation,
// never across a node call or a log line, and no other lock is taken under
// it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/clock.h"
#include "util/sync.h"

namespace kovan_gateway {

// The result of one wait of the template loop.
struct TemplateWake {
  enum class Kind : uint8_t { BlockEvent, Refresh, Timeout };
  Kind kind = Kind::Timeout;
  std::optional<std::string> hash;  // only with BlockEvent, when the poster knew it

  static TemplateWake block_event(std::optional<std::string> h) { return {Kind::BlockEvent, std::move(h)}; }
  static TemplateWake refresh() { return {Kind::Refresh, std::nullopt}; }
  static TemplateWake timeout() { return {Kind::Timeout, std::nullopt}; }
  bool operator==(const TemplateWake&) const = default;
};

class TemplateSignal {
 public:
  // The clock measures the wait; tests pass a ManualClock and call
  // `wake_waiters` after moving it.
  explicit TemplateSignal(const kovan::Clock& clock = kovan::SystemClock::instance());
  TemplateSignal(const TemplateSignal&) = delete;
  TemplateSignal& operator=(const TemplateSignal&) = delete;

  static std::shared_ptr<TemplateSignal> create(const kovan::Clock& clock = kovan::SystemClock::instance());

  // Records a block event: an event without hash text always wins over one
  // with text, a later text replaces an earlier one. Wakes the waiter.
  void post_block_event(std::optional<std::string> hash);

  // Sets the refresh flag and wakes the waiter.
  void request_refresh();

  // Waits until an event or a refresh is pending or `timeout` has passed on
  // the clock. An event is taken together with any refresh request.
  TemplateWake wait_for_wake(std::chrono::nanoseconds timeout);

  // Wakes the waiter without posting anything (it re-checks and waits on).
  void wake_waiters();

 private:
  struct Pending {
    bool has_event = false;
    std::optional<std::string> hash;  // meaningful only with has_event
    bool refresh = false;
  };

  const kovan::Clock& clock_;
  kovan::Mutex<Pending> state_;
  std::condition_variable cv_;
};

}  // namespace kovan_gateway

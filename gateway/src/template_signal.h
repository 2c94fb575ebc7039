// The template loop's wake-up signal, the fallback poller of the node's best
// block hash and the last-node-error slot.
//
// `TemplateSignal` holds at most one pending block event (with or without the
// block hash text) and one refresh flag behind one mutex, with a condition
// variable for the single waiter, the template loop. Any thread may post an
// event or request a refresh at any time; repeated posts merge. The lock is
// held only for the few steps of each operation, never across a node call or
// a log line, and no other lock is taken under it.
//
// `LastNodeError` is a mutex over an optional text: the template loop writes
// it, supervision and the dashboard copy it out. Safe for concurrent use.
//
// The poller (`poll_best_block_hash`) runs for ever on the "notify-fallback"
// thread and posts a block event whenever the best block hash changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "rpc/rpc_client.h"
#include "util/clock.h"
#include "util/result.h"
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

// The template loop's last problem with the node, empty after a good
// template.
class LastNodeError {
 public:
  static std::shared_ptr<LastNodeError> create() { return std::make_shared<LastNodeError>(); }
  void set(std::string text);
  void clear();
  std::optional<std::string> get() const;

 private:
  mutable kovan::Mutex<std::optional<std::string>> text_;
};

// One "getbestblockhash" call: the result member, or the display text of the
// client's error. The start-up binds it to its own copy of the node client.
using BestHashCall = std::function<kovan::Result<nlohmann::ordered_json, std::string>()>;

// The poller's memory: turns answers into block events.
class BestHashPoller {
 public:
  explicit BestHashPoller(std::shared_ptr<TemplateSignal> signal) : signal_(std::move(signal)) {}

  // Handles one answer. The first text answer only primes the poller; a
  // changed text is posted. Errors and non-text answers change nothing.
  void on_answer(const kovan::Result<nlohmann::ordered_json, std::string>& answer);

  const std::optional<std::string>& remembered() const { return last_; }

 private:
  std::shared_ptr<TemplateSignal> signal_;
  std::optional<std::string> last_;
};

// Polls once a second, for ever (the first call at once). `rounds` bounds the
// number of calls for tests; the thread passes none.
void poll_best_block_hash(const BestHashCall& call, std::shared_ptr<TemplateSignal> signal,
                          const kovan::Clock& clock = kovan::SystemClock::instance(),
                          std::optional<uint64_t> rounds = std::nullopt);

// "getbestblockhash" with an empty parameter array through the node client.
BestHashCall best_hash_call(kovan::rpc::RpcClient client);

// Body of the "notify-fallback" thread: polls with its own client copy for
// ever.
[[noreturn]] void run_notify_fallback_thread(kovan::rpc::RpcClient client, std::shared_ptr<TemplateSignal> signal);

}  // namespace kovan_gateway

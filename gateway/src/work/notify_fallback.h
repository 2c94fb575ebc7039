// The fallback poller of the node's best block hash: it runs for ever on the
// "notify-fallback" thread and posts a block event on the template wake-up
// signal whenever the best block hash changes, so a block reaches the
// template loop even without the node's notifications. Every failed call is
// logged at debug level; failures that go on are counted at warn level
// (from the third in a row, then once a minute), since a poller that cannot
// reach the node leaves the gateway blind to new blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "rpc/rpc_client.h"
#include "util/clock.h"
#include "util/result.h"
#include "work/template_signal.h"

namespace kovan_gateway {

// One "getbestblockhash" call: the result member, or the display text of the
// client's error. The start-up binds it to its own copy of the node client.
using BestHashCall = std::function<kovan::Result<nlohmann::ordered_json, std::string>()>;

// The poller's memory: turns answers into block events.
// Failed calls in a row before the first warn line, and the time between
// warn lines while they go on.
inline constexpr uint64_t kPollFailuresBeforeWarn = 3;
inline constexpr std::chrono::seconds kPollFailureWarnEvery{60};

class BestHashPoller {
 public:
  explicit BestHashPoller(std::shared_ptr<TemplateSignal> signal,
                          const kovan::Clock& clock = kovan::SystemClock::instance())
      : signal_(std::move(signal)), clock_(clock) {}

  // Handles one answer. The first text answer only primes the poller; a
  // changed text is posted. Errors and non-text answers change nothing.
  void on_answer(const kovan::Result<nlohmann::ordered_json, std::string>& answer);

  const std::optional<std::string>& remembered() const { return last_; }

 private:
  void on_failure(const std::string& error);

  std::shared_ptr<TemplateSignal> signal_;
  const kovan::Clock& clock_;
  std::optional<std::string> last_;
  uint64_t failures_ = 0;                    // failed calls in a row
  std::optional<kovan::SteadyTime> warned_;  // the last warn line about them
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

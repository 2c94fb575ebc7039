// The fallback poller of the node's best block hash: it runs for ever on the
// "notify-fallback" thread and posts a block event on the template wake-up
// signal whenever the best block hash changes, so a block reaches the
// template loop even without the node's notifications.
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

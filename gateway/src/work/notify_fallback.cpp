/*
 * Asks the node for its best block hash again and again and turns a changed answer into a block
 * event. The loop in poll_best_block_hash hands each result to one BestHashPoller, which carries
 * the last hash, the failure count and the last warning time from call to call. That state has no
 * lock, so answers must come from one thread at a time.
 */
#include "work/notify_fallback.h"

#include <utility>

#include "util/log.h"
#include "util/panic.h"

namespace kovan_gateway {

namespace {
constexpr const char* kTarget = "kovan_gateway::template";
}

void BestHashPoller::on_failure(const std::string& error) {
  ++failures_;
  KLOG_DEBUG(kTarget, "getbestblockhash failed: {}", error);
  if (failures_ < kPollFailuresBeforeWarn) return;
  const kovan::SteadyTime now = clock_.steady();
  // An empty warned_ means this run of failures has not warned yet, so the third failure warns at
  // once whatever the clock says.
  if (warned_.has_value() && now - *warned_ < kPollFailureWarnEvery) return;
  warned_ = now;
  KLOG_WARN(kTarget,
            "getbestblockhash has failed {} times in a row ({}); new blocks are seen only through the node's or "
            "the pool's notifications meanwhile",
            failures_, error);
}

void BestHashPoller::on_answer(const kovan::Result<nlohmann::ordered_json, std::string>& answer) {
  if (!answer.ok()) {
    on_failure(answer.error());
    return;
  }
  // Set only once a run has warned, so one or two failures end without this line. It must come
  // before the resets below, which wipe the count it prints.
  if (warned_.has_value()) {
    KLOG_INFO(kTarget, "getbestblockhash answers again after {} failed calls", failures_);
  }
  failures_ = 0;
  warned_.reset();
  const auto& value = answer.value();
  // A non-text result has already ended the run of failures above, but the remembered hash stays.
  if (!value.is_string()) return;
  const auto& text = value.get_ref<const std::string&>();
  if (!last_.has_value()) {
    last_ = text;
    return;
  }
  if (*last_ == text) return;
  KLOG_DEBUG(kTarget, "getbestblockhash changed to {}", text);
  signal_->post_block_event(text);
  last_ = text;
}

void poll_best_block_hash(const BestHashCall& call, std::shared_ptr<TemplateSignal> signal, const kovan::Clock& clock,
                          std::optional<uint64_t> rounds) {
  BestHashPoller poller(std::move(signal), clock);
  for (uint64_t done = 0; !rounds.has_value() || done < *rounds; ++done) {
    // Sleeping before every call but the first gives an immediate first call and no wait after the
    // last round.
    if (done > 0) clock.sleep_for(std::chrono::seconds(1));
    poller.on_answer(call());
  }
}

BestHashCall best_hash_call(kovan::rpc::RpcClient client) {
  return [client = std::move(client)]() -> kovan::Result<nlohmann::ordered_json, std::string> {
    auto r = client.call("getbestblockhash", nlohmann::ordered_json::array());
    if (!r.ok()) return kovan::Err(r.error().display());
    return std::move(r).value();
  };
}

void run_notify_fallback_thread(kovan::rpc::RpcClient client, std::shared_ptr<TemplateSignal> signal) {
  poll_best_block_hash(best_hash_call(std::move(client)), std::move(signal));
  // Without a round limit the loop has no normal exit; the panic upholds [[noreturn]].
  KOVAN_PANIC("the best block hash poller returned");
}

}  // namespace kovan_gateway

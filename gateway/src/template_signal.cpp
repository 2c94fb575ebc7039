/*
 * Lets the template loop sleep until a block event, a refresh request or a timeout. Posters change
 * the pending state under the lock and notify; wait_for_wake turns that state into one
 * TemplateWake and clears it. The poller is one such poster: it compares each node answer with the
 * last text it saw and posts only a difference.
 */
#include "template_signal.h"

#include "util/log.h"
#include "util/panic.h"

namespace kovan_gateway {

namespace {
constexpr const char* kTarget = "kovan_gateway::template";
}

TemplateSignal::TemplateSignal(const kovan::Clock& clock) : clock_(clock) {}

std::shared_ptr<TemplateSignal> TemplateSignal::create(const kovan::Clock& clock) {
  return std::make_shared<TemplateSignal>(clock);
}

void TemplateSignal::post_block_event(std::optional<std::string> hash) {
  auto guard = kovan::lock_or_recover(state_);
  if (!guard->has_event) {
    guard->has_event = true;
    guard->hash = std::move(hash);
  } else if (guard->hash.has_value()) {
    // A pending event without text stays without text: the loop's "already
    // served" check must not swallow an event whose tip nobody knew.
    guard->hash = std::move(hash);
  }
  cv_.notify_all();
}

void TemplateSignal::request_refresh() {
  {
    auto guard = kovan::lock_or_recover(state_);
    guard->refresh = true;
  }
  cv_.notify_all();
}

void TemplateSignal::wake_waiters() {
  // Taking the lock orders the wake after a waiter's check of the clock.
  auto guard = kovan::lock_or_recover(state_);
  cv_.notify_all();
}

TemplateWake TemplateSignal::wait_for_wake(std::chrono::nanoseconds timeout) {
  auto guard = kovan::lock_or_recover(state_);
  const kovan::SteadyTime start = clock_.steady();
  // Checks the state and the clock again after each wake, since wake_waiters and spurious wakes
  // bring no event.
  while (!guard->has_event && !guard->refresh) {
    const auto elapsed = clock_.steady() - start;
    if (elapsed >= timeout) break;
    // Releases the lock while asleep, so posters can get in, and waits only for the time left.
    cv_.wait_for(guard.native(), timeout - elapsed);
  }
  if (guard->has_event) {
    TemplateWake wake = TemplateWake::block_event(std::move(guard->hash));
    guard->has_event = false;
    guard->hash.reset();
    // One wake serves both requests; a refresh left set would end the next wait at once.
    guard->refresh = false;
    return wake;
  }
  if (guard->refresh) {
    guard->refresh = false;
    return TemplateWake::refresh();
  }
  return TemplateWake::timeout();
}

void LastNodeError::set(std::string text) { *kovan::lock_or_recover(text_) = std::move(text); }

void LastNodeError::clear() { kovan::lock_or_recover(text_)->reset(); }

std::optional<std::string> LastNodeError::get() const { return *kovan::lock_or_recover(text_); }

// A failed call keeps the remembered hash, so a block found during an outage is still noticed:
// answers A, error, B post B once.
void BestHashPoller::on_answer(const kovan::Result<nlohmann::ordered_json, std::string>& answer) {
  if (!answer.ok()) {
    KLOG_DEBUG(kTarget, "getbestblockhash failed: {}", answer.error());
    return;
  }
  const auto& value = answer.value();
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
  BestHashPoller poller(std::move(signal));
  for (uint64_t done = 0; !rounds.has_value() || done < *rounds; ++done) {
    // Sleeps between calls, not before the first, so the poller is primed without delay.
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
  // Without a rounds limit the loop has no end, and this function is declared noreturn, so coming
  // back here must not fall through.
  KOVAN_PANIC("the best block hash poller returned");
}

}  // namespace kovan_gateway

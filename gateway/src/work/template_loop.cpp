#include "work/template_loop.h"

#include <utility>

#include "util/log.h"
#include "util/text.h"
#include "work/template_reader.h"

namespace kovan_gateway {

namespace {

constexpr const char* kTarget = "kovan_gateway::template";
constexpr const char* kPublishTarget = "kovan_gateway::publish";

constexpr auto kRetryDelay = std::chrono::seconds(1);
constexpr auto kPendingPollDelay = std::chrono::milliseconds(250);
constexpr auto kPendingLimit = std::chrono::seconds(4);
constexpr double kPendingLimitSeconds = 4.0;
constexpr auto kNotifyQuietPeriod = std::chrono::milliseconds(2500);
constexpr double kNotifyQuietSeconds = 2.5;
constexpr auto kFullJobDelay = std::chrono::milliseconds(50);
constexpr uint64_t kFetchErrorRepeatSeconds = 300;

constexpr const char* kStatusInitialSync = "Waiting for the node to finish its initial sync";
constexpr const char* kStatusFetchFailed = "Could not fetch new template!";

}  // namespace

TemplateLoop::TemplateLoop(kovan::rpc::RpcClient node, std::shared_ptr<const config::Config> config,
                           std::shared_ptr<LastNodeError> last_error, PublishContextPtr publish,
                           TemplateLoopHooks hooks, const kovan::Clock& clock)
    : node_(std::move(node)),
      config_(std::move(config)),
      last_error_(std::move(last_error)),
      publish_(std::move(publish)),
      hooks_(std::move(hooks)),
      clock_(clock),
      masked_url_(kovan::mask_url_userinfo(config_->bitcoind.rpcurl)),
      pending_since_(clock.steady()) {}

void TemplateLoop::run() {
  for (;;) run_pass();
}

TemplateLoop::PassEnd TemplateLoop::run_pass() {
  // The node's answer (several megabytes) and the template live only inside
  // this step; the sleeps and the wait below hold neither. Coinbasers and
  // published jobs keep the template as long as they need it.
  std::optional<PassEnd> end = fetch_and_publish();
  if (end.has_value()) {
    // 1 s after a failed fetch or a refusal, 250 ms while a notification is
    // pending on the old tip.
    const std::chrono::milliseconds delay = *end == PassEnd::Deferred ? kPendingPollDelay : kRetryDelay;
    clock_.sleep_for(delay);
    return *end;
  }
  // Published: sleep until a block event, a refresh or the update interval.
  wait_for_wake();
  return PassEnd::Waited;
}

std::optional<TemplateLoop::PassEnd> TemplateLoop::fetch_and_publish() {
  // The script this fetch pays: the pool's while its configuration is in
  // force, else mining.pool_address's.
  std::vector<uint8_t> payout_script;
  if (auto params = publish_->pool().pool_params()) {
    payout_script = std::move(params->payout_script);
  } else {
    payout_script = config_->pool_script;
  }

  // Fetch.
  auto reply = node_.get_block_template_reply();
  if (!reply.ok()) {
    on_fetch_failure(reply.error());
    return PassEnd::FetchFailed;
  }

  // Read and check: straight from the text when the fast reader is sure of
  // it, else the general way, which gives every failure and refusal its
  // text.
  std::optional<PendingTemplate> pending;
  if (auto fast = FastTemplateRead::read(reply->status, reply->body, payout_script)) {
    on_fetch_success();
    pool_state_fetched_ = pool_state();
    pending.emplace(std::move(fast));
  } else {
    auto answer = kovan::rpc::RpcClient::read_reply(*reply);
    if (!answer.ok()) {
      on_fetch_failure(answer.error());
      return PassEnd::FetchFailed;
    }
    on_fetch_success();
    pool_state_fetched_ = pool_state();
    auto parsed = parse_block_template(answer.value(), payout_script, reduced_data_warned_height_);
    if (!parsed.ok()) {
      on_refusal(parsed.error());
      return PassEnd::Refused;
    }
    pending.emplace(std::move(parsed).value());
  }
  last_error_->clear();
  last_refusal_.reset();

  // Did the tip move, and does this template need publishing at all?
  bool defer = false;
  std::optional<Publication> publication = decide(*pending->tmpl(), defer);
  if (defer) return PassEnd::Deferred;
  if (publication.has_value()) {
    // Directly, or through a coinbaser while a pool configuration is in force.
    publish(*pending, *publication);
    // The listener starts once, after the first template that reached publication.
    if (!listener_started_) {
      listener_started_ = true;
      hooks_.start_listener();
    }
  }
  return std::nullopt;
}

void TemplateLoop::on_fetch_failure(const kovan::rpc::RpcError& error) {
  const bool initial_sync = error.is_initial_download();
  std::string line = initial_sync
                         ? std::string(
                               "The node is still in its initial sync; stratum work starts as soon "
                               "as it finishes.")
                         : fmt::format("Could not fetch new template from {}! ({})", masked_url_, error.display());
  last_error_->set(initial_sync ? kStatusInitialSync : kStatusFetchFailed);
  ++fetch_failures_;

  const kovan::SteadyTime now = clock_.steady();
  bool loud = !last_fetch_error_logged_.has_value() || !last_fetch_error_.has_value() || *last_fetch_error_ != line;
  if (!loud) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_fetch_error_logged_);
    loud = elapsed.count() >= static_cast<int64_t>(kFetchErrorRepeatSeconds);
  }
  if (loud) {
    last_fetch_error_logged_ = now;
    fetch_failure_noted_ = now;
    if (initial_sync) {
      KLOG_INFO(kTarget, "{}", line);
    } else {
      KLOG_ERROR(kTarget, "{}", line);
    }
  } else if (!initial_sync && fetch_failure_noted_.has_value() &&
             now - *fetch_failure_noted_ >= kFetchFailureWarnEvery) {
    // The same failure again and again: the error line came minutes ago, so
    // say that it goes on (a node still syncing says so at info level).
    fetch_failure_noted_ = now;
    KLOG_WARN(kTarget, "Template fetch from {} is still failing: {} failed attempts since the last good one ({})",
              masked_url_, fetch_failures_, error.display());
  } else {
    KLOG_DEBUG(kTarget, "{}", line);
  }
  last_fetch_error_ = std::move(line);
}

void TemplateLoop::on_fetch_success() {
  if (last_fetch_error_.has_value()) {
    last_fetch_error_.reset();
    KLOG_INFO(kTarget, "Template fetch from {} is working again.", masked_url_);
  }
  last_fetch_error_logged_.reset();
  fetch_failure_noted_.reset();
  fetch_failures_ = 0;
}

void TemplateLoop::on_refusal(const TemplateError& error) {
  std::string text = error.display();
  last_error_->set(text);
  switch (error.kind()) {
    case TemplateError::Kind::MissingData:
    case TemplateError::Kind::TooManyTransactions:
      KLOG_ERROR(kTarget, "{}", text);
      return;
    case TemplateError::Kind::Message:
      if (last_refusal_ != text) {
        KLOG_ERROR(kTarget, "template refused: {}", text);
        last_refusal_ = std::move(text);
      } else {
        KLOG_DEBUG(kTarget, "template refused: {}", text);
      }
      return;
  }
}

std::optional<TemplateLoop::Publication> TemplateLoop::decide(const BlockTemplate& tmpl, bool& defer) {
  const bool same_tip = last_tip_.has_value() && *last_tip_ == tmpl.previousblockhash;
  const bool was_urgent = urgent_;
  urgent_ = false;
  if (!tmpl.has_blake2b_rule) {
    warn_missing_blake2b(tmpl);
    return std::nullopt;
  }
  if (same_tip) {
    if (was_urgent) {
      KLOG_INFO(kTarget, "Rebuilding work on block {} with clean jobs", tmpl.height);
      return Publication::Priority;
    }
    if (notification_pending_) {
      if (clock_.steady() - pending_since_ > kPendingLimit) {
        KLOG_WARN(kTarget,
                  "We received a new block notification, however after {:.0f} seconds we did not see a new block.",
                  kPendingLimitSeconds);
        notification_pending_ = false;
      }
      defer = true;
      return std::nullopt;
    }
    if (below_publication_floor(tmpl)) return std::nullopt;
    return Publication::Standard;
  }
  KLOG_INFO(kTarget, "NEW NETWORK BLOCK: {} ({})", tmpl.previousblockhash, tmpl.height);
  last_tip_ = tmpl.previousblockhash;
  last_block_change_ = clock_.steady();
  notification_pending_ = false;
  return Publication::Priority;
}

TemplateLoop::PoolState TemplateLoop::pool_state() const {
  return PoolState{publish_->pool().pool_params(), publish_->pool().current_abw_assignment()};
}

bool TemplateLoop::pool_state_changed() const {
  // A refresh that came together with an event was taken with it; when the
  // pool's decisions changed since the last template was fetched, the job
  // must still be rebuilt, so the ignored event leads to a fetch after all.
  return pool_state_fetched_.has_value() && pool_state() != *pool_state_fetched_;
}

bool TemplateLoop::below_publication_floor(const BlockTemplate& tmpl) {
  if (!last_publication_.has_value() || last_published_tip_ != tmpl.previousblockhash) return false;
  const auto since = clock_.steady() - *last_publication_;
  if (since >= kStandardPublicationFloor) return false;
  if (pool_state() != last_published_pool_) return false;
  KLOG_DEBUG(kTarget, "standard job update for block {} {:.1f} s after the last publication; skipped", tmpl.height,
             std::chrono::duration<double>(since).count());
  return true;
}

void TemplateLoop::warn_missing_blake2b(const BlockTemplate& tmpl) {
  if (blake2b_warned_height_ != tmpl.height) {
    blake2b_warned_height_ = tmpl.height;
    KLOG_WARN(kTarget,
              "Node does not list the !blake2b rule for block {}; this gateway builds only version 2 (BLAKE2b) "
              "headers, so no work will be served until the rule is active.",
              tmpl.height);
  }
  last_tip_ = tmpl.previousblockhash;
  notification_pending_ = false;
}

void TemplateLoop::publish(PendingTemplate& pending, Publication kind) {
  const TemplatePtr& tmpl = pending.tmpl();
  const bool priority = kind == Publication::Priority;
  KLOG_INFO(kTarget, "Updating {} stratum job for block {}: {:.8f} BTC, {} txns, {} bytes",
            priority ? "priority" : "standard", tmpl->height, static_cast<double>(tmpl->coinbasevalue) / 100'000'000.0,
            tmpl->transactions.size(), tmpl->total_bytes);
  const uint64_t generation = publish_->next_generation();
  last_publication_ = clock_.steady();
  last_published_tip_ = tmpl->previousblockhash;
  last_published_pool_ = pool_state();
  const bool pooled = last_published_pool_.params.has_value();

  if (!pooled) {
    if (priority) {
      // The new tip's empty-block job needs none of the transactions' raw
      // bytes: it goes out first, and they are decoded while it is on its
      // way (a block found on it in the meantime waits for them).
      publish_job(*publish_, tmpl, true, true, std::nullopt, std::nullopt, kReasonNewBlock);
      const kovan::SteadyTime published = clock_.steady();
      pending.complete();
      const auto spent = clock_.steady() - published;
      if (spent < kFullJobDelay) clock_.sleep_for(kFullJobDelay - spent);
    }
    publish_job(*publish_, pending.complete(), false, false, std::nullopt, std::nullopt, kReasonFull);
    return;
  }
  if (auto err = hooks_.start_coinbaser(CoinbaserTask{publish_, pending.complete(), generation, priority})) {
    KLOG_ERROR(kPublishTarget, "could not start the coinbaser thread: {}", *err);
  }
}

void TemplateLoop::wait_for_wake() {
  // An ignored block event is no reason to fetch: the wait goes on to the
  // end of the interval it began with, so a flood of them neither publishes
  // nor postpones the regular update.
  const kovan::SteadyTime deadline = clock_.steady() + std::chrono::seconds(config_->bitcoind.work_update_seconds);
  for (;;) {
    const auto remaining = deadline - clock_.steady();
    if (remaining <= std::chrono::nanoseconds::zero()) return;
    if (on_wake(hooks_.wait(remaining))) return;
  }
}

bool TemplateLoop::on_wake(const TemplateWake& wake) {
  switch (wake.kind) {
    case TemplateWake::Kind::Refresh:
      KLOG_DEBUG(kTarget, "Urgent work update triggered");
      urgent_ = true;
      return true;
    case TemplateWake::Kind::BlockEvent:
      if (wake.hash.has_value() && last_tip_ == *wake.hash) {
        KLOG_DEBUG(kTarget, "block notification for the tip already served ({}); ignored", *wake.hash);
        return pool_state_changed();
      }
      if (last_block_change_.has_value() && clock_.steady() - *last_block_change_ < kNotifyQuietPeriod) {
        KLOG_DEBUG(kTarget, "block notification within {:.1f} s of the last block change; ignored",
                   kNotifyQuietSeconds);
        return pool_state_changed();
      }
      KLOG_INFO(kTarget, "NEW NETWORK BLOCK NOTIFICATION RECEIVED");
      notification_pending_ = true;
      pending_since_ = clock_.steady();
      return true;
    case TemplateWake::Kind::Timeout:
      return true;
  }
  return true;
}

}  // namespace kovan_gateway

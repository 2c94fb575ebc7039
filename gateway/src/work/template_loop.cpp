#include "work/template_loop.h"

#include <utility>

#include "util/log.h"
#include "util/text.h"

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
  auto answer = node_.get_block_template();
  if (!answer.ok()) {
    on_fetch_failure(answer.error());
    return PassEnd::FetchFailed;
  }
  on_fetch_success();

  // Parse and check.
  auto parsed = parse_block_template(answer.value(), payout_script, reduced_data_warned_height_);
  if (!parsed.ok()) {
    on_refusal(parsed.error());
    return PassEnd::Refused;
  }
  last_error_->clear();
  last_refusal_.reset();
  TemplatePtr tmpl = std::move(parsed).value();

  // Did the tip move, and does this template need publishing at all?
  bool defer = false;
  std::optional<Publication> publication = decide(*tmpl, defer);
  if (defer) return PassEnd::Deferred;
  if (publication.has_value()) {
    // Directly, or through a coinbaser while a pool configuration is in force.
    publish(tmpl, *publication);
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

  const kovan::SteadyTime now = clock_.steady();
  bool loud = !last_fetch_error_logged_.has_value() || !last_fetch_error_.has_value() || *last_fetch_error_ != line;
  if (!loud) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_fetch_error_logged_);
    loud = elapsed.count() >= static_cast<int64_t>(kFetchErrorRepeatSeconds);
  }
  if (loud) {
    last_fetch_error_logged_ = now;
    if (initial_sync) {
      KLOG_INFO(kTarget, "{}", line);
    } else {
      KLOG_ERROR(kTarget, "{}", line);
    }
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
    return Publication::Standard;
  }
  KLOG_INFO(kTarget, "NEW NETWORK BLOCK: {} ({})", tmpl.previousblockhash, tmpl.height);
  last_tip_ = tmpl.previousblockhash;
  last_block_change_ = clock_.steady();
  notification_pending_ = false;
  return Publication::Priority;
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

void TemplateLoop::publish(const TemplatePtr& tmpl, Publication kind) {
  const bool priority = kind == Publication::Priority;
  KLOG_INFO(kTarget, "Updating {} stratum job for block {}: {:.8f} BTC, {} txns, {} bytes",
            priority ? "priority" : "standard", tmpl->height, static_cast<double>(tmpl->coinbasevalue) / 100'000'000.0,
            tmpl->transactions.size(), tmpl->total_bytes);
  const uint64_t generation = publish_->next_generation();
  const bool pooled = publish_->pool().pool_params().has_value();

  if (!pooled) {
    if (priority) {
      publish_job(*publish_, tmpl, true, true, std::nullopt, std::nullopt, kReasonNewBlock);
      clock_.sleep_for(kFullJobDelay);
    }
    publish_job(*publish_, tmpl, false, false, std::nullopt, std::nullopt, kReasonFull);
    return;
  }
  if (auto err = hooks_.start_coinbaser(CoinbaserTask{publish_, tmpl, generation, priority})) {
    KLOG_ERROR(kPublishTarget, "could not start the coinbaser thread: {}", *err);
  }
}

void TemplateLoop::wait_for_wake() {
  const TemplateWake wake = hooks_.wait(std::chrono::seconds(config_->bitcoind.work_update_seconds));
  switch (wake.kind) {
    case TemplateWake::Kind::Refresh:
      KLOG_DEBUG(kTarget, "Urgent work update triggered");
      urgent_ = true;
      return;
    case TemplateWake::Kind::BlockEvent:
      if (wake.hash.has_value() && last_tip_ == *wake.hash) {
        KLOG_DEBUG(kTarget, "block notification for the tip already served ({}); ignored", *wake.hash);
        return;
      }
      if (last_block_change_.has_value() && clock_.steady() - *last_block_change_ < kNotifyQuietPeriod) {
        KLOG_DEBUG(kTarget, "block notification within {:.1f} s of the last block change; ignored",
                   kNotifyQuietSeconds);
        return;
      }
      KLOG_INFO(kTarget, "NEW NETWORK BLOCK NOTIFICATION RECEIVED");
      notification_pending_ = true;
      pending_since_ = clock_.steady();
      return;
    case TemplateWake::Kind::Timeout:
      return;
  }
}

}  // namespace kovan_gateway

/*
 * Each pass takes the time from its caller, paces the log lines by comparing it with stored
 * timers, and then works out the server's refusing flag afresh from the pool state. The logging
 * part runs with or without a pool; the rest is skipped when no pool host is configured. handled_
 * carries over from pass to pass that the clients were already sent away in the present outage,
 * and it is cleared once pool parameters exist again.
 */
#include "app/supervise.h"

#include <chrono>

#include "util/log.h"

namespace kovan_gateway {

namespace {

constexpr const char* kTarget = "kovan_gateway";
constexpr std::chrono::seconds kNoJobGrace{25};
constexpr uint64_t kNoJobErrorEvery = 5;
constexpr uint64_t kSyncingInfoEvery = 300;
constexpr uint64_t kStatsEvery = 300;
constexpr uint32_t kPoolFailuresBeforeDisconnect = 2;
// Compared as a whole with the last node error, so one changed letter here would turn the slow
// info lines into errors every five seconds.
constexpr const char* kSyncingText = "Waiting for the node to finish its initial sync";

// Rounds down to whole seconds. A negative span becomes 0, since the unsigned cast would make it a
// huge number and fire the timers at once.
uint64_t whole_seconds(kovan::SteadyTime::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

// The message timer starts with the loop, so when the grace period ends it has already run for 25
// seconds: an error is logged at once, a syncing line only at 300 seconds.
Supervisor::Supervisor(std::shared_ptr<const config::Config> config, std::shared_ptr<orvel::OrvelShared> orvel,
                       std::shared_ptr<stratum::StratumServer> server, std::shared_ptr<LastNodeError> last_error,
                       kovan::SteadyTime start)
    : config_(std::move(config)),
      orvel_(std::move(orvel)),
      server_(std::move(server)),
      last_error_(std::move(last_error)),
      start_(start),
      message_timer_(start),
      stats_timer_(start) {}

void Supervisor::tick(kovan::SteadyTime now) {
  if (!server_->current_job() && now - start_ > kNoJobGrace) {
    std::optional<std::string> err = last_error_->get();
    const uint64_t since_start = whole_seconds(now - start_);
    const uint64_t since_message = whole_seconds(now - message_timer_);
    if (err && *err == kSyncingText) {
      if (since_message >= kSyncingInfoEvery) {
        message_timer_ = now;
        KLOG_INFO(kTarget,
                  "No stratum job yet: the node is still syncing (~{} min since start). Miners get work as soon as it "
                  "finishes.",
                  since_start / 60);
      }
    } else if (since_message >= kNoJobErrorEvery) {
      message_timer_ = now;
      KLOG_ERROR(kTarget, "Did not see an initial stratum job after ~{} seconds. Is your node properly setup?",
                 since_start);
    }
  }

  if (whole_seconds(now - stats_timer_) >= kStatsEvery) {
    stats_timer_ = now;
    stratum::ServerStats stats = server_->stats();
    KLOG_INFO(kTarget, "Server stats: {} client{} / {:.2f} Th/s", stats.subscribed, stats.subscribed == 1 ? "" : "s",
              stats.hashrate_ths);
  }

  if (config_->orvel.pool_host.empty()) return;

  const bool present = orvel_->pool_params().has_value();
  if (present) {
    // Zeroing the count while parameters are present makes the next outage count from 0 rather
    // than from old failures.
    orvel_->failure_count.store(0, std::memory_order_relaxed);
    server_->refusing.store(false, std::memory_order_relaxed);
    handled_ = false;
  } else if (!config_->orvel.pooled_mining_only) {
    server_->refusing.store(false, std::memory_order_relaxed);
    handled_ = false;
  } else if (handled_) {
    server_->refusing.store(true, std::memory_order_relaxed);
  } else if (orvel_->failure_count.load(std::memory_order_relaxed) < kPoolFailuresBeforeDisconnect) {
    // New miners are refused from the first pass without parameters; those already connected stay
    // until the count reaches 2.
    server_->refusing.store(true, std::memory_order_relaxed);
  } else {
    KLOG_WARN(kTarget,
              "The ORVEL pool is unreachable and orvel.pooled_mining_only is set: disconnecting stratum clients until "
              "it is reached again");
    server_->disconnect_all_clients();
    server_->refusing.store(true, std::memory_order_relaxed);
    handled_ = true;
  }
}

void supervise(std::shared_ptr<const config::Config> config, std::shared_ptr<orvel::OrvelShared> orvel,
               std::shared_ptr<stratum::StratumServer> server, std::shared_ptr<LastNodeError> last_error,
               const kovan::Clock& clock) {
  Supervisor s(std::move(config), std::move(orvel), std::move(server), std::move(last_error), clock.steady());
  for (;;) {
    clock.sleep_for(kSuperviseTick);
    s.tick(clock.steady());
  }
}

}  // namespace kovan_gateway

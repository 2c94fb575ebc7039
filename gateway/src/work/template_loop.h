// The template loop: the gateway's heartbeat towards the node. It fetches a
// block template, checks it, decides whether the chain tip moved, publishes
// the job (directly, or through a "coinbaser" thread while a pool
// configuration is in force), starts the Stratum listener after the first
// usable template and then sleeps on the template wake-up signal until a
// block event, a refresh request or the job update interval wakes it. It
// keeps `LastNodeError` up to date for supervision and the dashboard.
//
// Repeated problems are throttled: a failed fetch is logged above debug
// level when its text changes or 300 s after the last such line, and while
// it goes on a warn line every minute counts the failures; a refusal for
// missing or malformed data or too many transactions is logged at error
// level on every fetch (one line a second), other refusals once per text.
//
// Floods cost nothing: a block event that cannot mean a new tip is ignored
// without a fetch (the wait goes on to the end of the job update interval;
// only a change of the pool's decisions since the last fetch, whose
// refresh request the event may have swallowed, still leads to a fetch),
// and two standard publications on one tip are at least
// `kStandardPublicationFloor` apart unless the pool's configuration changed
// in between. Every publication takes one or two of the 256 ring slots, and
// a share on a job that has left the ring is lost.
//
// `TemplateLoop` is the loop's state and one pass of it; it owns no thread.
// Everything it waits on or starts is behind `TemplateLoopHooks` and the
// clock, so tests drive passes one by one with a ManualClock. The loop runs
// on the single "template" thread; it takes the pool link's locks, the
// `LastNodeError` lock and the signal's lock one at a time, only for a copy
// or a store, never across a node call, a log line or a sleep.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "rpc/rpc_client.h"
#include "util/clock.h"
#include "work/last_node_error.h"
#include "work/publish.h"
#include "work/template.h"
#include "work/template_reader.h"
#include "work/template_signal.h"

namespace kovan_gateway {

// The shortest time between two standard publications on one tip while the
// pool's configuration stays the same. It is shorter than the job update
// interval (at least 5 s) and than the wait for a notified block that never
// shows (more than 4 s), so only repeats from elsewhere are held back.
inline constexpr std::chrono::seconds kStandardPublicationFloor{4};

// While template fetches keep failing, a warn line this often counts them.
inline constexpr std::chrono::seconds kFetchFailureWarnEvery{60};

// What the loop waits on and starts.
struct TemplateLoopHooks {
  // Waits for the next wake-up (the signal's wait_for_wake).
  std::function<TemplateWake(std::chrono::nanoseconds)> wait;
  // Starts the "stratum-listener" thread; called once in the process's life.
  std::function<void()> start_listener;
  // Starts one "coinbaser" thread; the operating system's error on failure.
  std::function<std::optional<std::string>(CoinbaserTask)> start_coinbaser;
};

class TemplateLoop {
 public:
  // How a pass ended.
  enum class PassEnd : uint8_t {
    FetchFailed,  // slept 1 s
    Refused,      // slept 1 s
    Deferred,     // a block notification is pending on the old tip: slept 250 ms
    Waited,       // published (or skipped a template without the !blake2b rule) and waited
  };

  TemplateLoop(kovan::rpc::RpcClient node, std::shared_ptr<const config::Config> config,
               std::shared_ptr<LastNodeError> last_error, PublishContextPtr publish, TemplateLoopHooks hooks,
               const kovan::Clock& clock = kovan::SystemClock::instance());

  // One pass: fetch, check, publish, wait.
  PassEnd run_pass();
  [[noreturn]] void run();

  // Read-only views for tests and diagnostics.
  bool listener_started() const { return listener_started_; }
  bool notification_pending() const { return notification_pending_; }
  bool urgent() const { return urgent_; }
  const std::optional<std::string>& last_tip() const { return last_tip_; }

 private:
  enum class Publication : uint8_t { Priority, Standard };

  // What the pool decides for a job: a change lifts the publication floor.
  struct PoolState {
    std::optional<orvel::PoolParams> params;
    std::optional<orvel::AbwActiveSlot> assignment;
    bool operator==(const PoolState&) const = default;
  };
  PoolState pool_state() const;
  // Whether the pool state differs from the one at the last good fetch.
  bool pool_state_changed() const;

  // A pass up to its wait: fetch, check, decide and publish. How the pass
  // ends early (the caller then sleeps), or none when it goes on to the wait.
  std::optional<PassEnd> fetch_and_publish();

  void on_fetch_failure(const kovan::rpc::RpcError& error);
  void on_fetch_success();
  void on_refusal(const TemplateError& error);
  // The tip decision. None: nothing to publish this pass (the caller
  // decides between waiting and re-fetching through `defer`).
  std::optional<Publication> decide(const BlockTemplate& tmpl, bool& defer);
  // A standard publication that would follow the last one on the same tip
  // too soon, with the pool's configuration unchanged.
  bool below_publication_floor(const BlockTemplate& tmpl);
  void warn_missing_blake2b(const BlockTemplate& tmpl);
  void publish(PendingTemplate& pending, Publication kind);
  void wait_for_wake();
  // Handles one wake-up; false for a block event that is ignored (the wait
  // then goes on).
  bool on_wake(const TemplateWake& wake);

  kovan::rpc::RpcClient node_;
  std::shared_ptr<const config::Config> config_;
  std::shared_ptr<LastNodeError> last_error_;
  PublishContextPtr publish_;
  TemplateLoopHooks hooks_;
  const kovan::Clock& clock_;
  std::string masked_url_;  // bitcoind.rpcurl without its credentials

  bool listener_started_ = false;
  std::optional<std::string> last_tip_;
  std::optional<kovan::SteadyTime> last_block_change_;
  bool urgent_ = false;
  bool notification_pending_ = false;
  kovan::SteadyTime pending_since_;
  std::optional<std::string> last_fetch_error_;
  std::optional<kovan::SteadyTime> last_fetch_error_logged_;
  // Failed fetches since the last good one, and when the last line about
  // them (above debug level) was logged.
  uint64_t fetch_failures_ = 0;
  std::optional<kovan::SteadyTime> fetch_failure_noted_;
  // The last publication: when, on which tip and under which pool state.
  std::optional<kovan::SteadyTime> last_publication_;
  std::string last_published_tip_;
  PoolState last_published_pool_;
  std::optional<PoolState> pool_state_fetched_;  // at the last good fetch
  std::optional<std::string> last_refusal_;
  std::optional<uint32_t> reduced_data_warned_height_;
  std::optional<uint32_t> blake2b_warned_height_;
};

// Body of the "template" thread: the loop over its own copy of the node
// client, publishing through `publish`, waiting on `signal` and calling
// `start_listener` once, after the first usable template. Start-up builds the
// publish context and the listener's start over the Stratum server and the
// pool link, which this room does not know.
[[noreturn]] void run_template_loop(kovan::rpc::RpcClient node, std::shared_ptr<const config::Config> config,
                                    std::shared_ptr<TemplateSignal> signal, PublishContextPtr publish,
                                    std::function<void()> start_listener, std::shared_ptr<LastNodeError> last_error);

}  // namespace kovan_gateway

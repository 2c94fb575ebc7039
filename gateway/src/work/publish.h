// Job publishing: every job that reaches the miners goes through
// `publish_job`, which builds it from a template under the one mutex that
// serialises job building, logs a build failure (once per distinct error and
// tip, or again after 300 s; repeats go to debug) and hands a built job to
// the Stratum server. With a pool configuration in
// force the template loop starts one "coinbaser" thread per template
// (`run_coinbaser`), which asks the pool for its coinbase split and
// publishes the pooled job once the split is there.
//
// The Stratum server and the pool link are reached through two narrow
// interfaces (`JobOutlet`, `PoolLink`), so publishing and the template loop
// can be tested without sockets or a pool; app/publish_links.h binds them to the
// real `StratumServer` and `OrvelShared`.
//
// Thread-safety: one `PublishContext` exists per process, shared by the
// "template" thread and every "coinbaser" thread. `publish_job` may run on
// several of them at once: the job-builder mutex serialises building, and the
// last-build-error mutex serialises logging and the hand-over, so jobs reach
// `JobOutlet::broadcast_job` one at a time. Lock order: the last-build-error
// lock is the first lock; while it is held the outlet takes the pool link's
// job-slot table, the job ring, the client registry and each connection's
// statistics. The pool configuration is read (and its lock released) before
// either publisher lock is taken, and the builder lock is released before
// the last-build-error lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chain/header.h"
#include "config/config.h"
#include "util/clock.h"
#include "util/sync.h"
#include "work/job.h"
#include "work/pool_records.h"
#include "work/template.h"

namespace kovan_gateway {

// What publishing needs of the Stratum server.
class JobOutlet {
 public:
  virtual ~JobOutlet() = default;
  // Stores the job in the pool link's job-slot table and the job ring (a
  // new-block job marks older ring jobs stale) and wakes every connection.
  virtual void broadcast_job(JobPtr job, bool clean) = 0;
  // How many registered connections have subscribed.
  virtual uint64_t subscribed_clients() = 0;
  // The job most recently broadcast, if any.
  virtual JobPtr current_job() = 0;
};

// What the template side needs of the pool link. Each call takes and
// releases the pool link's own locks.
class PoolLink {
 public:
  virtual ~PoolLink() = default;
  // A copy of the pool configuration in force.
  virtual std::optional<orvel::PoolParams> pool_params() = 0;
  virtual std::optional<orvel::AbwActiveSlot> current_abw_assignment() = 0;
  // Asks the pool for its outputs for one template; blocks for at most 5 s.
  virtual std::optional<orvel::CoinbaserSplit> request_coinbaser_split(uint64_t sats,
                                                                       const kovan::chain::BlockHash& prev_hash) = 0;
};

// Publication reasons shown in the log lines.
inline constexpr std::string_view kReasonNewBlock = "new-block";
inline constexpr std::string_view kReasonFull = "full";
inline constexpr std::string_view kReasonFullNewTip = "full, new tip";

// How many times a coinbaser asks the pool for a split.
inline constexpr int kCoinbaserAttempts = 3;

class PublishContext {
 public:
  PublishContext(std::shared_ptr<JobOutlet> server, std::shared_ptr<PoolLink> pool,
                 std::shared_ptr<const config::Config> config, const kovan::Clock& clock);

  static std::shared_ptr<PublishContext> create(std::shared_ptr<JobOutlet> server, std::shared_ptr<PoolLink> pool,
                                                std::shared_ptr<const config::Config> config,
                                                const kovan::Clock& clock = kovan::SystemClock::instance());

  JobOutlet& server() const { return *server_; }
  PoolLink& pool() const { return *pool_; }
  const kovan::Clock& clock() const { return clock_; }

  // Raised by the template loop alone, once per template it publishes;
  // returns the new value. Coinbasers compare it with their own value to
  // learn that a newer template exists.
  uint64_t next_generation() { return generation_.fetch_add(1) + 1; }
  uint64_t generation() const { return generation_.load(); }

 private:
  friend void publish_job(PublishContext& ctx, const TemplatePtr& tmpl, bool new_block, bool clean,
                          std::optional<orvel::PoolParams> pool, std::optional<orvel::CoinbaserSplit> split,
                          std::string_view reason);

  std::shared_ptr<JobOutlet> server_;
  std::shared_ptr<PoolLink> pool_;
  const kovan::Clock& clock_;
  kovan::Mutex<JobBuilderState> builder_;
  std::atomic<uint64_t> generation_{0};
  // The last failure of build_job, logged above debug level: the error, the
  // tip of its template and when. A success clears it.
  struct BuildFailure {
    JobError error;
    kovan::chain::BlockHash prev_hash;
    kovan::SteadyTime logged;
  };
  kovan::Mutex<std::optional<BuildFailure>> last_build_error_;
};

// A build failure that repeats on one tip is logged again after this long.
inline constexpr std::chrono::seconds kBuildFailureRepeat{300};

using PublishContextPtr = std::shared_ptr<PublishContext>;

// Builds a job from the template and broadcasts it. Pooled publications pass
// the pool configuration (and the split); the others pass none. A
// publication with `clean` set logs no ready line.
void publish_job(PublishContext& ctx, const TemplatePtr& tmpl, bool new_block, bool clean,
                 std::optional<orvel::PoolParams> pool, std::optional<orvel::CoinbaserSplit> split,
                 std::string_view reason);

// What one coinbaser thread receives.
struct CoinbaserTask {
  PublishContextPtr context;
  TemplatePtr tmpl;
  uint64_t generation = 0;  // the value the template loop gave this template
  bool priority = false;    // a new tip or a refresh on the same tip
};

// Body of one "coinbaser" thread: up to three split requests, then one
// publication (or a line saying why there is none).
void run_coinbaser(CoinbaserTask task);

// Starts a "coinbaser" thread for the task; the operating system's error on
// failure (the task is then released).
std::optional<std::string> spawn_coinbaser_thread(CoinbaserTask task);

}  // namespace kovan_gateway

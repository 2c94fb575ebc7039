// The pool link's shared state: the one record through which the rest of the
// gateway meets the "orvel" thread. Stratum connections store jobs in the
// job-slot table and queue shares; the template loop and the coinbaser
// threads read the pool configuration, the anti-block-withholding assignment
// and ask for coinbase splits; supervision watches the failure counter; the
// dashboard reads the configuration, statistics, mode and endpoint and
// installs new session settings. The session thread writes most of it.
//
// Thread-safety: every part has its own lock, taken through
// kovan::lock_or_recover and held for one step only; no operation here holds
// two of these locks at once, and none waits on the network (a full share
// queue's log throttle has its own lock, taken after the queue's is
// released). Where callers
// nest locks the order is: the publisher's last-build-error lock, then
// `job_slots`, then the Stratum job ring, the connection registry and each
// connection's statistics. `settings_generation`, `pool_min_diff` and
// `failure_count` are plain atomics without ordering against other data.
// A coinbaser thread waits on its request's own lock and condition variable,
// never on `coinbaser_request`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/hash.h"
#include "chain/header.h"
#include "config/config.h"
#include "net/polled_stream.h"
#include "orvel/messages.h"
#include "orvel/session_settings.h"
#include "rpc/rpc_client.h"
#include "util/clock.h"
#include "util/sync.h"
#include "work/job.h"
#include "work/pool_records.h"
#include "work/template_signal.h"

namespace kovan_gateway::orvel {

using ResumeRecord = std::array<uint8_t, 40>;

inline constexpr size_t kAbwSlotCount = 16;
// The smallest share queue, whatever the configuration gives.
inline constexpr uint64_t kMinShareQueueCapacity = 64;
// While the queue stays full, the drop line reaches the error level at most
// this often; the drops in between are logged at debug level.
inline constexpr std::chrono::seconds kShareQueueFullRepeat{300};
// Below this coinbase value no split is asked for.
inline constexpr uint64_t kMinCoinbaserSats = 31'250'000;
inline constexpr std::chrono::milliseconds kCoinbaserTimeout{5000};
struct PoolStats {
  std::string motd;
  uint64_t accepted_count = 0;
  uint64_t accepted_diff = 0;
  uint64_t rejected_count = 0;
  uint64_t rejected_diff = 0;
  bool operator==(const PoolStats&) const = default;
};

// One share waiting for the pool.
struct PoolShare {
  std::string username;  // the username to credit
  JobPtr job;
  kovan::chain::ShareHeader header;
  bool block = false;                  // solved a block and went to block submission
  bool n_job = false;                  // submitted under an empty-block ("N") job id
  bool q_job = false;                  // submitted under a quick-difficulty ("Q") job id
  uint8_t selection = kSelectionFull;  // or kSelectionEmpty
  uint8_t exponent = 0;                // the share's difficulty as a power of two
};

// One pending ask for the pool's coinbase outputs; shared between the
// coinbaser thread that waits and the session that answers.
struct CoinbaserRequest {
  CoinbaserRequest(const kovan::chain::BlockHash& prev, uint64_t value) : prev_hash(prev), sats(value) {}
  kovan::chain::BlockHash prev_hash;  // internal order, as the template keeps it
  kovan::Mutex<std::optional<CoinbaserSplit>> answer;
  uint64_t sats;
  std::condition_variable ready;  // works with `answer`'s mutex
  std::atomic<bool> superseded{false};

  // Stores the session's answer and wakes the waiting coinbaser thread.
  void set_answer(CoinbaserSplit split);
};
using CoinbaserRequestPtr = std::shared_ptr<CoinbaserRequest>;

struct AbwSlots {
  std::array<std::optional<kovan::chain::Hash32>, kAbwSlotCount> slots;
  std::optional<uint8_t> current;  // the slot new jobs carry; holds a commitment when set
};

// Why `OrvelShared::job_slot` found no job.
struct JobSlotError {
  enum class Reason : uint8_t { Empty, BeyondTable };
  Reason reason;
  uint8_t slot_byte;  // the index for an empty slot, 0xFF beyond the table
  bool operator==(const JobSlotError&) const = default;
};

// max(kMinShareQueueCapacity, clients per thread × target shares per minute
// × whole minutes of share_stale_seconds × 16), saturating instead of
// wrapping.
uint64_t share_queue_capacity(uint64_t max_clients_per_thread, uint64_t vardiff_target_shares_min,
                              uint64_t share_stale_seconds);

class OrvelShared {
 public:
  // The job-slot table gets `job_slot_count` empty entries; the share queue
  // holds at most max(64, queue_capacity) shares. `clock` (which must
  // outlive the record) times the throttle of the full-queue line.
  static std::shared_ptr<OrvelShared> create(size_t job_slot_count, uint64_t queue_capacity,
                                             std::shared_ptr<TemplateSignal> template_signal,
                                             std::optional<kovan::rpc::RpcClient> node,
                                             const kovan::Clock& clock = kovan::SystemClock::instance());

  OrvelShared(size_t job_slot_count, uint64_t queue_capacity, std::shared_ptr<TemplateSignal> template_signal,
              std::optional<kovan::rpc::RpcClient> node, const kovan::Clock& clock = kovan::SystemClock::instance());
  OrvelShared(const OrvelShared&) = delete;
  OrvelShared& operator=(const OrvelShared&) = delete;

  // ---- Settings ----
  // Replaces the settings, moves the generation (the running session ends),
  // clears the session state, wakes the session and asks for a template
  // refresh.
  void install_settings(SessionSettings settings);
  std::optional<SessionSettings> settings_copy();
  // The installed mode, "pplns" without settings.
  std::string mode_text();
  // "host:port" of the installed settings.
  std::optional<std::string> pool_endpoint();

  // ---- Pool configuration ----
  // Installs the configuration in force and returns the one it replaces.
  std::optional<PoolParams> install_pool_params(PoolParams params);
  std::optional<PoolParams> pool_params();
  // Takes the configuration in force away; true when there was one.
  bool withdraw_pool_params();
  // Keeps the pool name that did not match, clears the session state and
  // asks for a template refresh.
  void record_mode_mismatch(std::string received_tag);
  std::optional<std::string> mode_mismatch_text();

  // ---- Shares and jobs ----
  // Queues a share for the session and wakes it; a full queue drops the
  // share with a log line: at error level for the first drop and again once
  // kShareQueueFullRepeat has passed since the last error line (which then
  // counts the drops in between), at debug level otherwise. Never blocks on
  // the network.
  void queue_pool_share(PoolShare share);
  // Takes every queued share at once (the session's drain).
  std::deque<PoolShare> take_shares();
  size_t queued_shares();
  uint64_t share_queue_capacity() const { return share_queue_capacity_; }

  // Puts a job into the table at its own slot (the Stratum server's
  // broadcast). A slot beyond the table is refused and logged.
  void store_job(JobPtr job);
  kovan::Result<JobPtr, JobSlotError> job_slot(uint8_t index);
  size_t job_slot_count();

  // ---- Anti-block-withholding ----
  std::optional<AbwActiveSlot> current_abw_assignment();
  // For a reveal, with the `abw_slots` lock held by the caller: empties the
  // slot when the key matches its commitment (or it is already empty).
  static bool release_abw_slot(AbwSlots& slots, uint8_t slot, const std::array<uint8_t, 16>& key);

  // ---- Session life ----
  // Drops the session's waker, pool configuration, pending coinbaser
  // request, queued shares and ABW commitments. True when a pool
  // configuration had been in force.
  bool reset_session_state();
  void wake_session();

  // Raises the template loop's refresh flag.
  void request_template_refresh();

  // ---- The record's parts (each behind its own lock) ----
  const std::optional<kovan::rpc::RpcClient> node;
  const std::shared_ptr<TemplateSignal> template_signal;
  kovan::Mutex<std::optional<PoolParams>> pool_params_slot;
  std::atomic<uint64_t> pool_min_diff{0};
  kovan::Mutex<PoolStats> pool_stats;
  kovan::Mutex<std::deque<PoolShare>> share_queue;
  kovan::Mutex<CoinbaserRequestPtr> coinbaser_request;
  kovan::Mutex<std::vector<JobPtr>> job_slots;  // null: empty; length fixed
  kovan::Mutex<std::optional<std::string>> mode_mismatch;
  kovan::Mutex<std::optional<SessionSettings>> settings;
  std::atomic<uint64_t> settings_generation{0};
  kovan::Mutex<std::shared_ptr<kovan::net::Waker>> session_waker;
  kovan::Mutex<AbwSlots> abw_slots;
  std::atomic<uint32_t> failure_count{0};
  kovan::Mutex<std::optional<ResumeRecord>> resume_record;

  // How long a coinbaser thread waits for the pool's split; tests shorten it.
  std::chrono::milliseconds coinbaser_timeout{kCoinbaserTimeout};

 private:
  struct QueueFullLog {
    std::optional<kovan::SteadyTime> last_error_line;
    uint64_t dropped_since = 0;  // drops logged at debug level since that line
  };
  // Logs one dropped share; called without the share queue's lock.
  void log_dropped_share(size_t waiting, std::string_view username);

  const kovan::Clock& clock_;
  const uint64_t share_queue_capacity_;
  kovan::Mutex<QueueFullLog> queue_full_log_;
};

using OrvelSharedPtr = std::shared_ptr<OrvelShared>;

// Asks the session for the pool's coinbase outputs for one template and
// waits for them, at most `shared->coinbaser_timeout`. None at once without a
// pool configuration or below kMinCoinbaserSats; none (with a log line) when
// the answer is for another amount, a newer request replaced this one, or
// no answer came in time.
std::optional<CoinbaserSplit> request_coinbaser_split(const OrvelSharedPtr& shared, uint64_t sats,
                                                      const kovan::chain::BlockHash& prev_hash);

// The share message of one queued share: its own fields, its job's ABW slot
// when the job carries an assignment, and the job section and the coinbase
// section (of the variant its selection byte names) when asked for.
ShareSubmission share_submission_for(const PoolShare& share, std::string pool_username,
                                     const std::array<uint8_t, 12>& extranonce_tail, bool with_job_section,
                                     bool with_coinbase_section);

}  // namespace kovan_gateway::orvel

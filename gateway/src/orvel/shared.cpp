/*
 * Hands data between the gateway's worker threads and the pool session by storing it under a lock
 * first and waking the session afterwards. Shares enter a bounded queue that the session empties
 * in one swap, while jobs stay in a fixed table indexed by slot. A coinbaser thread publishes a
 * request, wakes the session and sleeps on that request until it is answered, superseded or out of
 * time. New settings and a mode mismatch both go through the session reset, which clears one part
 * after another under separate locks, and then ask for a fresh template.
 */
#include "orvel/shared.h"

#include <algorithm>
#include <limits>

#include "chain/header.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/saturating.h"
#include "util/text.h"

namespace kovan_gateway::orvel {

namespace {

constexpr const char* kTarget = "kovan_gateway::orvel";

}  // namespace

// The answer is stored under the same mutex the waiter holds while it checks, so it cannot slip in
// between that check and the wait. Notifying after the unlock lets the woken thread take the mutex
// straight away.
void CoinbaserRequest::set_answer(CoinbaserSplit split) {
  {
    auto guard = kovan::lock_or_recover(answer);
    *guard = std::move(split);
  }
  ready.notify_all();
}

uint64_t share_queue_capacity(uint64_t max_clients_per_thread, uint64_t vardiff_target_shares_min,
                              uint64_t share_stale_seconds) {
  // The division drops part minutes: 100 clients, 8 shares and 120 seconds give 100 × 8 × 2 × 16 =
  // 25600, while 59 seconds count as 0 minutes and leave only the minimum of 64.
  uint64_t n = kovan::saturating_mul(
      kovan::saturating_mul(kovan::saturating_mul(max_clients_per_thread, vardiff_target_shares_min),
                            share_stale_seconds / 60),
      16);
  return std::max(kMinShareQueueCapacity, n);
}

std::shared_ptr<OrvelShared> OrvelShared::create(size_t job_slot_count, uint64_t queue_capacity,
                                                 std::shared_ptr<TemplateSignal> template_signal,
                                                 std::optional<kovan::rpc::RpcClient> node, const kovan::Clock& clock) {
  return std::make_shared<OrvelShared>(job_slot_count, queue_capacity, std::move(template_signal), std::move(node),
                                       clock);
}

// The minimum is applied here as well, so a queue_capacity that did not come from
// share_queue_capacity() still gives at least 64 places. Every job slot starts as a null pointer.
OrvelShared::OrvelShared(size_t job_slot_count, uint64_t queue_capacity, std::shared_ptr<TemplateSignal> signal,
                         std::optional<kovan::rpc::RpcClient> node_client, const kovan::Clock& clock)
    : node(std::move(node_client)),
      template_signal(std::move(signal)),
      job_slots(std::vector<JobPtr>(job_slot_count)),
      clock_(clock),
      share_queue_capacity_(std::max(kMinShareQueueCapacity, queue_capacity)) {}

// ---- Settings ----

void OrvelShared::install_settings(SessionSettings s) {
  {
    auto guard = kovan::lock_or_recover(settings);
    *guard = std::move(s);
  }
  settings_generation.fetch_add(1, std::memory_order_relaxed);
  // Wake the running session before the reset drops its waker, so it sees
  // the new generation at once.
  wake_session();
  reset_session_state();
  // Asked for after the reset, so the refresh does not start from the old pool configuration or
  // the old ABW commitments.
  request_template_refresh();
}

std::optional<SessionSettings> OrvelShared::settings_copy() {
  // The caller gets a copy, so it can go on reading the settings after the lock is released and a
  // later install does not change them under it.
  auto guard = kovan::lock_or_recover(settings);
  return *guard;
}

std::string OrvelShared::mode_text() {
  auto guard = kovan::lock_or_recover(settings);
  return *guard ? (*guard)->mode : std::string("pplns");
}

std::optional<std::string> OrvelShared::pool_endpoint() {
  auto guard = kovan::lock_or_recover(settings);
  if (!*guard) return std::nullopt;
  return fmt::format("{}:{}", (*guard)->pool_host, (*guard)->pool_port);
}

// ---- Pool configuration ----

std::optional<PoolParams> OrvelShared::install_pool_params(PoolParams params) {
  {
    auto guard = kovan::lock_or_recover(mode_mismatch);
    // A configuration that is accepted ends any earlier mismatch. The lock is released before the
    // next one is taken, which keeps to the rule of one lock at a time.
    guard->reset();
  }
  // Stored before the configuration's lock is taken, so a thread that finds the new configuration
  // under that lock also sees its minimum difficulty.
  pool_min_diff.store(params.min_diff, std::memory_order_relaxed);
  auto guard = kovan::lock_or_recover(pool_params_slot);
  // Moving out of an optional leaves it engaged with a moved-from value; the assignment that
  // follows, under the same lock, replaces it before another thread can look.
  std::optional<PoolParams> previous = std::move(*guard);
  *guard = std::move(params);
  return previous;
}

std::optional<PoolParams> OrvelShared::pool_params() {
  auto guard = kovan::lock_or_recover(pool_params_slot);
  return *guard;
}

bool OrvelShared::withdraw_pool_params() {
  auto guard = kovan::lock_or_recover(pool_params_slot);
  const bool had = guard->has_value();
  guard->reset();
  return had;
}

void OrvelShared::record_mode_mismatch(std::string received_tag) {
  {
    auto guard = kovan::lock_or_recover(mode_mismatch);
    *guard = std::move(received_tag);
  }
  // The reset leaves the mismatch text alone, so it stays readable until install_pool_params()
  // clears it.
  reset_session_state();
  request_template_refresh();
}

std::optional<std::string> OrvelShared::mode_mismatch_text() {
  auto guard = kovan::lock_or_recover(mode_mismatch);
  return *guard;
}

// ---- Shares and jobs ----

void OrvelShared::queue_pool_share(PoolShare share) {
  std::optional<size_t> full_at;
  {
    auto guard = kovan::lock_or_recover(share_queue);
    // The size check and the push share one lock; otherwise two threads could both see the last
    // free place and overfill the queue.
    if (guard->size() >= share_queue_capacity_) {
      // The share is not moved from on this path, so its username can still be logged below.
      full_at = guard->size();
    } else {
      guard->push_back(std::move(share));
    }
  }
  if (full_at) {
    // Logged without the queue's lock: every Stratum thread queues here.
    log_dropped_share(*full_at, share.username);
    return;
  }
  // Only after the share is in the queue and the lock is free, so the woken session can drain it
  // without waiting for this thread.
  wake_session();
}

void OrvelShared::log_dropped_share(size_t waiting, std::string_view username) {
  // A stalled pool with a full queue drops every share of every miner; one
  // error line per interval says so without flooding the log.
  const kovan::SteadyTime now = clock_.steady();
  // Three outcomes: unset means a debug line, 0 a plain error line, and a larger number an error
  // line that also gives the count.
  std::optional<uint64_t> error_line;  // set: the drops logged at debug level before this one
  {
    auto guard = kovan::lock_or_recover(queue_full_log_);
    // With drops at 0, 10, 20 and 300 seconds, the first is an error, the next two are debug lines
    // that raise the count to 2, and the last is an error reporting 2 more.
    if (!guard->last_error_line || now - *guard->last_error_line >= kShareQueueFullRepeat) {
      error_line = guard->dropped_since;
      guard->last_error_line = now;
      guard->dropped_since = 0;
    } else {
      guard->dropped_since += 1;
    }
  }
  if (!error_line) {
    KLOG_DEBUG(kTarget, "share queue full ({} shares waiting for the pool); share from {} not queued", waiting,
               kovan::escape_control(username));
  } else if (*error_line == 0) {
    KLOG_ERROR(kTarget, "share queue full ({} shares waiting for the pool); share from {} not queued", waiting,
               kovan::escape_control(username));
  } else {
    KLOG_ERROR(kTarget,
               "share queue full ({} shares waiting for the pool); share from {} not queued ({} more dropped since "
               "the last such line)",
               waiting, kovan::escape_control(username), *error_line);
  }
}

std::deque<PoolShare> OrvelShared::take_shares() {
  std::deque<PoolShare> out;
  auto guard = kovan::lock_or_recover(share_queue);
  // Swapping with an empty deque keeps the lock short however many shares wait, and preserves
  // their order.
  out.swap(*guard);
  return out;
}

size_t OrvelShared::queued_shares() {
  auto guard = kovan::lock_or_recover(share_queue);
  return guard->size();
}

void OrvelShared::store_job(JobPtr job) {
  if (!job) return;
  auto guard = kovan::lock_or_recover(job_slots);
  // Checked before the table is indexed. A job that passes replaces whatever its slot held;
  // holders of the old job keep it alive through their own pointers.
  if (job->slot >= guard->size()) {
    KLOG_ERROR(kTarget, "job {} names ORVEL slot {} beyond the {}-slot table; not stored", job->job_id, job->slot,
               guard->size());
    return;
  }
  (*guard)[job->slot] = std::move(job);
}

// With 8 slots, index 9 gives BeyondTable with 0xFF, and index 3 without a job gives Empty with 3.
// On success the caller shares ownership, so the job outlives its replacement in the table.
kovan::Result<JobPtr, JobSlotError> OrvelShared::job_slot(uint8_t index) {
  auto guard = kovan::lock_or_recover(job_slots);
  if (index >= guard->size()) return kovan::Err(JobSlotError{JobSlotError::Reason::BeyondTable, 0xFF});
  if (!(*guard)[index]) return kovan::Err(JobSlotError{JobSlotError::Reason::Empty, index});
  return (*guard)[index];
}

size_t OrvelShared::job_slot_count() {
  auto guard = kovan::lock_or_recover(job_slots);
  return guard->size();
}

// ---- Anti-block-withholding ----

std::optional<AbwActiveSlot> OrvelShared::current_abw_assignment() {
  auto guard = kovan::lock_or_recover(abw_slots);
  if (!guard->current) return std::nullopt;
  // Indexing relies on `current` being below kAbwSlotCount whenever it is set.
  const auto& commitment = guard->slots[*guard->current];
  if (!commitment) return std::nullopt;
  return AbwActiveSlot{*guard->current, *commitment};
}

bool OrvelShared::release_abw_slot(AbwSlots& slots, uint8_t slot, const std::array<uint8_t, 16>& key) {
  if (slot >= kAbwSlotCount) return false;  // the decoder refuses these; never index past the table
  // A wrong key changes nothing and returns false. An already empty slot skips the key check and
  // counts as released.
  if (slots.slots[slot] && !kovan::chain::check_pow_xor_key(key, *slots.slots[slot])) return false;
  slots.slots[slot].reset();
  // Keeps `current` from pointing at an emptied slot; an unset `current` compares unequal to any
  // slot number.
  if (slots.current == slot) slots.current.reset();
  return true;
}

// ---- Session life ----

bool OrvelShared::reset_session_state() {
  {
    auto guard = kovan::lock_or_recover(session_waker);
    guard->reset();
  }
  bool had_params;
  {
    auto guard = kovan::lock_or_recover(pool_params_slot);
    had_params = guard->has_value();
    guard->reset();
  }
  CoinbaserRequestPtr pending;
  {
    auto guard = kovan::lock_or_recover(coinbaser_request);
    // The waiting thread holds its own pointer to the request, so it stays valid after being taken
    // out of the shared slot.
    pending.swap(*guard);
  }
  if (pending) {
    // Not superseded: the waiting coinbaser thread goes on waiting for its
    // time-out, since a new session may still answer a fresh request.
    auto answer = kovan::lock_or_recover(pending->answer);
    // The lock is held only for a moment. The woken waiter finds neither an answer nor the
    // superseded flag and goes back to waiting until its original deadline.
    answer.unlock();
    pending->ready.notify_all();
  }
  // Declared outside the locked block, so the dropped shares and their job references are
  // destroyed after the queue is unlocked.
  std::deque<PoolShare> dropped;
  {
    auto guard = kovan::lock_or_recover(share_queue);
    dropped.swap(*guard);
  }
  {
    auto guard = kovan::lock_or_recover(abw_slots);
    *guard = AbwSlots{};
  }
  return had_params;
}

// Does nothing when no session has registered a waker. A failed wake is only logged, and whatever
// was stored beforehand stays in place.
void OrvelShared::wake_session() {
  auto guard = kovan::lock_or_recover(session_waker);
  if (!*guard) return;
  if (auto r = (*guard)->wake(); !r) {
    KLOG_DEBUG(kTarget, "could not wake the ORVEL session thread: {}", r.error());
  }
}

void OrvelShared::request_template_refresh() {
  if (template_signal) template_signal->request_refresh();
}

// ---- Coinbaser ----

std::optional<CoinbaserSplit> request_coinbaser_split(const OrvelSharedPtr& shared, uint64_t sats,
                                                      const kovan::chain::BlockHash& prev_hash) {
  {
    auto guard = kovan::lock_or_recover(shared->pool_params_slot);
    if (!guard->has_value() || sats < kMinCoinbaserSats) return std::nullopt;
  }
  // Read before the request is published: whoever sees the request may
  // change the setting (tests shorten it for the next request).
  const auto timeout = shared->coinbaser_timeout;
  auto request = std::make_shared<CoinbaserRequest>(prev_hash, sats);
  CoinbaserRequestPtr previous;
  {
    auto guard = kovan::lock_or_recover(shared->coinbaser_request);
    // One step under the lock publishes the new request and yields the old one, so two callers
    // cannot both try to supersede the same request.
    previous = std::exchange(*guard, request);
  }
  if (previous) {
    {
      // Under the request's own lock, so its waiter cannot miss the flag
      // between its check and its wait.
      auto answer = kovan::lock_or_recover(previous->answer);
      previous->superseded.store(true);
    }
    previous->ready.notify_all();
  }
  shared->wake_session();

  // A fixed point in time, so spurious wakes and the reset's notification do not lengthen the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<CoinbaserSplit> answer;
  bool superseded = false;
  {
    auto guard = kovan::lock_or_recover(request->answer);
    while (!guard->has_value() && !request->superseded.load()) {
      // After a time-out both conditions are tested once more, so an answer that arrives right at
      // the deadline is still used.
      if (request->ready.wait_until(guard.native(), deadline) == std::cv_status::timeout && !guard->has_value() &&
          !request->superseded.load()) {
        break;
      }
    }
    answer = *guard;
    superseded = request->superseded.load();
  }
  {
    auto guard = kovan::lock_or_recover(shared->coinbaser_request);
    // A newer request may already occupy the slot, and clearing it without this comparison would
    // hide it from the session.
    if (*guard == request) guard->reset();
  }
  // An answer wins even if the request was superseded in the meantime.
  if (answer) {
    // A split adding up to 312,400,000 for a request of 312,500,000 sats is thrown away, because
    // its outputs would not match the coinbase value asked for.
    if (answer->total == sats) return answer;
    KLOG_WARN(kTarget, "coinbaser responded for {} sats, not the {} requested", answer->total, sats);
    return std::nullopt;
  }
  if (superseded) {
    KLOG_DEBUG(kTarget, "coinbaser request superseded by a newer template's");
  } else {
    // Converted to fractional seconds, so a 250 ms limit is logged as 0.25 rather than rounded
    // down to 0.
    KLOG_WARN(kTarget, "coinbaser request timed out after {}s", std::chrono::duration<double>(timeout).count());
  }
  return std::nullopt;
}

// ---- Share messages ----

ShareSubmission share_submission_for(const PoolShare& share, std::string pool_username,
                                     const std::array<uint8_t, 12>& extranonce_tail, bool with_job_section,
                                     bool with_coinbase_section) {
  // The share must carry a job, as the pointer is dereferenced without a test.
  const Job& job = *share.job;
  const BlockTemplate& tmpl = job.tmpl();
  ShareTimeFields times = share_time_fields(share.header);
  ShareSubmission s;
  s.slot = job.slot;
  s.selection = share.selection;
  s.block = share.block;
  s.n_job = share.n_job;
  s.q_job = share.q_job;
  s.exponent = share.exponent;
  s.miner_time = times.miner_time;
  s.nonce = times.nonce;
  s.version = share.header.version;
  s.extranonce_tail = extranonce_tail;
  s.username = std::move(pool_username);
  s.time_adjusted = share.header.time_adjusted();
  s.template_time = times.template_time;
  // Taken from the job rather than from the current assignment, which may have changed since the
  // job was made.
  if (job.abw_assignment) s.abw_slot = job.abw_assignment->slot;
  if (with_job_section) {
    ShareJobSection j;
    j.prev_hash = tmpl.prev_hash;
    j.marker_offset = uint16_t(job.coinbase.marker_offset);
    j.bits = tmpl.bits;
    j.split_id = job.split_id;
    j.height = tmpl.height;
    j.coinbasevalue = tmpl.coinbasevalue;
    j.tx_count = uint32_t(tmpl.transactions.size());
    j.total_weight = tmpl.total_weight;
    j.total_bytes = tmpl.total_bytes;
    j.total_sigops = tmpl.total_sigops;
    // Copied, not moved, because the job is shared with other shares and with the slot table.
    j.merkle_branch = job.merkle_branch;
    s.job = std::move(j);
  }
  if (with_coinbase_section) {
    // Any selection byte other than kSelectionEmpty gets the full coinbase.
    const CoinbaseParts& parts = share.selection == kSelectionEmpty ? job.coinbase_empty : job.coinbase;
    s.coinbase = ShareCoinbaseSection{parts.coinb1, parts.coinb2};
  }
  return s;
}

}  // namespace kovan_gateway::orvel

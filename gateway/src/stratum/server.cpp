/*
 * Holds what the miner connections share: the current job and the ring of recent ones, the list of
 * connected clients, the duplicate-share table and the fee totals. A new job enters through
 * broadcast_job, which stores it, raises the generation and then wakes the connections; each one
 * reads the job and sends it on its own thread. Connections are spread over wake groups by client
 * id, and each group has its own waker and its own copy of the job state. Where locks nest, jobs_
 * is taken before a group's state_lock, and clients_ before a handle's stats.
 */
#include "stratum/server.h"

#include <algorithm>
#include <limits>

#include "orvel/shared.h"
#include "util/log.h"
#include "util/saturating.h"
#include "util/thread.h"

namespace kovan_gateway::stratum {

namespace {

constexpr const char* kTarget = "kovan_gateway::stratum";

// 2^32 / 10^12: difficulty per second to terahashes per second.
constexpr double kDiffPerSecondToThs = 0.004294967296;

}  // namespace

// A difficulty sum of 1000000 over 60 seconds is about 16667 per second, or 71.6 TH/s. A zero or
// negative window gives 0 instead of a division by zero.
double hashrate_ths(uint64_t diff_sum, kovan::SteadyTime::duration window) {
  const double seconds = std::chrono::duration<double>(window).count();
  if (!(seconds > 0.0)) return 0.0;
  return static_cast<double>(diff_sum) / seconds * kDiffPerSecondToThs;
}

// Does nothing for a handle without a waker of its own. A failed wake is only logged, so the
// caller goes on to the next client.
void ClientHandle::wake() const {
  if (!waker_) return;
  auto woken = waker_->wake();
  if (!woken.ok()) KLOG_DEBUG(kTarget, "could not wake a stratum connection thread: {}", woken.error());
}

std::shared_ptr<StratumServer> StratumServer::create(std::shared_ptr<const config::Config> config,
                                                     std::shared_ptr<orvel::OrvelShared> orvel, BlockSubmitter submit,
                                                     const kovan::Clock& clock) {
  return std::shared_ptr<StratumServer>(
      new StratumServer(std::move(config), std::move(orvel), std::move(submit), clock));
}

// The first initializer moves cfg away, so the later ones read the config member. It must
// therefore stay declared ahead of the members that use it.
StratumServer::StratumServer(std::shared_ptr<const config::Config> cfg, std::shared_ptr<orvel::OrvelShared> pool,
                             BlockSubmitter submit, const kovan::Clock& clk)
    : config(std::move(cfg)),
      orvel(std::move(pool)),
      submit_block(std::move(submit)),
      clock(clk),
      vardiff_min(config->stratum.vardiff_min),
      sia4_all(config->stratum.sia_4byte_extranonce2),
      dupes_(std::in_place,
             duplicate_share_limit(config->stratum.max_clients_per_thread, config->stratum.vardiff_target_shares_min,
                                   config->stratum.max_threads, config->stratum.share_stale_seconds),
             duplicate_share_window(config->bitcoind.work_update_seconds, config->stratum.share_stale_seconds), clk) {
  // Shared ownership lets the wake threads keep the groups alive independently of the server.
  wake_groups_ = std::make_shared<std::array<WakeGroup, kWakeGroups>>();
  for (WakeGroup& group : *wake_groups_) {
    auto waker = kovan::net::Waker::create();
    if (!waker) {
      KLOG_WARN(kTarget, "could not create a shared wake-up of the stratum connections ({}); each makes its own",
                waker.error().display());
      continue;
    }
    group.waker = std::move(waker).value();
  }
}

// Null when the group's waker could not be created. The modulo must match the one in job_state_of,
// so that a woken connection looks in the copy belonging to its group.
std::shared_ptr<kovan::net::Waker> StratumServer::connection_waker(uint64_t client_id) const {
  return (*wake_groups_)[client_id % kWakeGroups].waker;
}

// The exchange makes a second call a no-op. Each thread loops without an exit and owns a reference
// to the group array, which keeps its `group` reference valid.
void StratumServer::start_wake_threads() {
  if (wake_threads_.exchange(true)) return;
  for (size_t g = 0; g < kWakeGroups; ++g) {
    WakeGroup& group = (*wake_groups_)[g];
    if (!group.waker) continue;
    kovan::spawn_named("stratum-wake", [groups = wake_groups_, &group] {
      uint64_t done = 0;
      for (;;) {
        uint64_t wanted = group.wanted.load(std::memory_order_acquire);
        // A generation stored before the thread first gets here is not lost, because it already
        // differs from done and the wait is skipped.
        while (wanted == done) {
          group.wanted.wait(done, std::memory_order_acquire);
          wanted = group.wanted.load(std::memory_order_acquire);
        }
        // Taken before waking, so a generation that arrives during the wake starts another round.
        // Several arriving together collapse into one: going from 5 to 7 costs a single wake.
        done = wanted;
        if (auto woken = group.waker->wake(); !woken.ok()) {
          KLOG_DEBUG(kTarget, "could not wake stratum connection threads: {}", woken.error());
        }
      }
    });
  }
}

// With the threads running, the caller only stores the generation and notifies, and the wake call
// itself happens on the group's thread. Before that, the wakers are called right here.
void StratumServer::wake_groups(uint64_t generation) {
  const bool threads = wake_threads_.load(std::memory_order_acquire);
  for (WakeGroup& group : *wake_groups_) {
    if (!group.waker) continue;
    if (threads) {
      group.wanted.store(generation, std::memory_order_release);
      group.wanted.notify_one();
    } else if (auto woken = group.waker->wake(); !woken.ok()) {
      KLOG_DEBUG(kTarget, "could not wake stratum connection threads: {}", woken.error());
    }
  }
}

void StratumServer::broadcast_job(JobPtr job, bool clean) {
  if (!job) return;
  if (!job->pooled && job->abw_assignment.has_value()) {
    // Such a job's blocks would go neither to the node (it carries an
    // assignment) nor to the pool (it is not pooled): every block found on it
    // would be lost. Miners keep their current job until the next one.
    KLOG_ERROR(kTarget, "not serving job {}: an unpooled job must not carry the pool's anti-withholding assignment",
               job->job_id);
    return;
  }

  // The pool link's table holds the job before any connection is woken
  //    for it, so the pool session can match the first share.
  if (orvel) orvel->store_job(job);

  // Then the ring.
  uint64_t generation = 0;
  {
    auto ring = kovan::lock_or_recover(jobs_);
    // Runs before the new job takes its slot, so a job not yet in the ring is not marked stale by
    // its own arrival.
    if (job->new_block) {
      for (const JobPtr& old : ring->ring) {
        if (old) old->stale.store(true, std::memory_order_relaxed);
      }
    }
    ring->ring[job->ring_index] = job;
    ring->current = job;
    ring->clean = clean;
    // A relaxed load is enough, since generation_ is raised under the jobs_ lock, which also puts
    // concurrent broadcasts in order.
    generation = generation_.load(std::memory_order_relaxed) + 1;
    // The groups' copies first: a connection that sees the new generation
    // finds it in its group's copy.
    for (WakeGroup& group : *wake_groups_) {
      // The new state is built before the lock and swapped in, and the old one is released only
      // after the lock is dropped. Readers are thus held up for no more than a pointer swap.
      auto state = std::make_shared<const JobState>(JobState{job, clean, generation});
      std::unique_lock write(group.state_lock);
      group.state.swap(state);
    }
    // The release pairs with acquire loads of the generation, so a thread that sees the new number
    // also sees the group copies written before it.
    generation_.store(generation, std::memory_order_release);
  }

  // Then wake every connection; each one sends the job itself. A group's
  // waker reaches all of its connections at once.
  wake_groups(generation);
  auto clients = kovan::lock_or_recover(clients_);
  for (const ClientHandlePtr& handle : *clients) {
    // Clients with a group waker were covered by wake_groups; this reaches those that have none.
    if (!handle->group_waker()) handle->wake();
  }
}

// Two independent relaxed stores: a reader may briefly see the new limit with the old budget.
void StratumServer::set_miner_budget(uint64_t budget, uint64_t limit) {
  open_files_limit_.store(limit, std::memory_order_relaxed);
  miner_budget_.store(budget, std::memory_order_relaxed);
}

// Counts every refusal but returns true at most once in five seconds, to pace the caller's
// warnings. Refusals at 0, 3 and 5 seconds return true, false and true, with refused at 1, 2 and
// 3.
bool StratumServer::refuse_over_budget(uint64_t& refused) {
  const kovan::SteadyTime now = clock.steady();
  auto g = kovan::lock_or_recover(over_budget_);
  refused = ++g->refused;
  if (g->last_warning && now - *g->last_warning < std::chrono::seconds(5)) return false;
  g->last_warning = now;
  return true;
}

JobPtr StratumServer::current_job() const {
  auto ring = kovan::lock_or_recover(jobs_);
  return ring->current;
}

JobState StratumServer::job_state() const {
  auto ring = kovan::lock_or_recover(jobs_);
  // Read under the lock that broadcast_job holds while raising it, so the job, clean flag and
  // generation belong together.
  return JobState{ring->current, ring->clean, generation_.load(std::memory_order_acquire)};
}

// Takes only the group's shared lock, so connections fetching a new job do not queue on jobs_.
std::shared_ptr<const JobState> StratumServer::job_state_of(uint64_t client_id) const {
  const WakeGroup& group = (*wake_groups_)[client_id % kWakeGroups];
  std::shared_lock read(group.state_lock);
  return group.state;
}

JobPtr StratumServer::ring_job(uint8_t ring_index) const {
  auto ring = kovan::lock_or_recover(jobs_);
  return ring->ring[ring_index];
}

void StratumServer::register_client(ClientHandlePtr handle) {
  if (!handle) return;
  auto clients = kovan::lock_or_recover(clients_);
  clients->push_back(std::move(handle));
}

// Matches by address, not client id. A handle that is not in the list is ignored.
void StratumServer::unregister_client(const ClientHandle* handle) {
  auto clients = kovan::lock_or_recover(clients_);
  auto it = std::find_if(clients->begin(), clients->end(), [&](const ClientHandlePtr& h) { return h.get() == handle; });
  if (it != clients->end()) clients->erase(it);
}

size_t StratumServer::client_count() const {
  auto clients = kovan::lock_or_recover(clients_);
  return clients->size();
}

// Returns a copy, so the caller can walk the handles without holding the lock, and they stay alive
// even if unregistered meanwhile.
std::vector<ClientHandlePtr> StratumServer::client_handles() const {
  auto clients = kovan::lock_or_recover(clients_);
  return *clients;
}

ServerStats StratumServer::stats() const {
  ServerStats out;
  const kovan::SteadyTime now = clock.steady();
  auto clients = kovan::lock_or_recover(clients_);
  for (const ClientHandlePtr& handle : *clients) {
    auto s = kovan::lock_or_recover(handle->stats);
    out.clients += 1;
    if (s->subscribed) out.subscribed += 1;
    // An old sample is left out of the total, so a client that stopped producing samples does not
    // keep adding its last hashrate.
    if (s->sample_at.has_value() && now - *s->sample_at <= kSampleValidFor &&
        s->sample_window != kovan::SteadyTime::duration::zero()) {
      out.hashrate_ths += hashrate_ths(s->sample_diff, s->sample_window);
    }
  }
  return out;
}

bool StratumServer::disconnect_client(uint64_t client_id) {
  auto clients = kovan::lock_or_recover(clients_);
  for (const ClientHandlePtr& handle : *clients) {
    // The stats lock ends with this statement, so it is not held during request_kill.
    const bool match = kovan::lock_or_recover(handle->stats)->client_id == client_id;
    if (match) {
      handle->request_kill();
      return true;
    }
  }
  return false;
}

void StratumServer::disconnect_all_clients() {
  KLOG_INFO(kTarget, "Disconnecting all stratum clients");
  kill_all_clients();
}

// Only asks each connection to stop; the entries stay listed until unregister_client removes them.
void StratumServer::kill_all_clients() {
  auto clients = kovan::lock_or_recover(clients_);
  for (const ClientHandlePtr& handle : *clients) handle->request_kill();
}

bool StratumServer::insert_share_hash(const ShareHash& hash, kovan::SteadyTime job_created) {
  auto dupes = kovan::lock_or_recover(dupes_);
  return dupes->insert(hash, job_created);
}

// The sums stay at their maximum instead of wrapping to a small number. Both change under one
// lock, so fee_totals returns a count and a difficulty that match.
void StratumServer::add_fee_share(uint64_t diff) {
  auto totals = kovan::lock_or_recover(fee_totals_);
  totals->count = kovan::saturating_add(totals->count, 1);
  totals->diff = kovan::saturating_add(totals->diff, diff);
}

FeeTotals StratumServer::fee_totals() const { return *kovan::lock_or_recover(fee_totals_); }

void StratumServer::remember_sia4_address(const PeerIp& ip) {
  const auto now = clock.steady();
  kovan::lock_or_recover(learned_)->remember(ip, now);
}

// The time is read before locking, so the lock covers only the lookup.
bool StratumServer::recall_sia4_address(const PeerIp& ip) {
  const auto now = clock.steady();
  return kovan::lock_or_recover(learned_)->recall(ip, now);
}

}  // namespace kovan_gateway::stratum

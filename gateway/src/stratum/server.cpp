#include "stratum/server.h"

#include <algorithm>
#include <limits>

#include "orvel/shared.h"
#include "util/log.h"
#include "util/saturating.h"

namespace kovan_gateway::stratum {

namespace {

constexpr const char* kTarget = "kovan_gateway::stratum";

// 2^32 / 10^12: difficulty per second to terahashes per second.
constexpr double kDiffPerSecondToThs = 0.004294967296;

}  // namespace

double hashrate_ths(uint64_t diff_sum, kovan::SteadyTime::duration window) {
  const double seconds = std::chrono::duration<double>(window).count();
  if (!(seconds > 0.0)) return 0.0;
  return static_cast<double>(diff_sum) / seconds * kDiffPerSecondToThs;
}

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
             duplicate_share_window(config->bitcoind.work_update_seconds, config->stratum.share_stale_seconds), clk) {}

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
  {
    auto ring = kovan::lock_or_recover(jobs_);
    if (job->new_block) {
      for (const JobPtr& old : ring->ring) {
        if (old) old->stale.store(true, std::memory_order_relaxed);
      }
    }
    ring->ring[job->ring_index] = job;
    ring->current = job;
    ring->clean = clean;
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }

  // Then wake every connection; each one sends the job itself.
  auto clients = kovan::lock_or_recover(clients_);
  for (const ClientHandlePtr& handle : *clients) handle->wake();
}

JobPtr StratumServer::current_job() const {
  auto ring = kovan::lock_or_recover(jobs_);
  return ring->current;
}

JobState StratumServer::job_state() const {
  auto ring = kovan::lock_or_recover(jobs_);
  return JobState{ring->current, ring->clean, generation_.load(std::memory_order_acquire)};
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

void StratumServer::unregister_client(const ClientHandle* handle) {
  auto clients = kovan::lock_or_recover(clients_);
  auto it = std::find_if(clients->begin(), clients->end(), [&](const ClientHandlePtr& h) { return h.get() == handle; });
  if (it != clients->end()) clients->erase(it);
}

size_t StratumServer::client_count() const {
  auto clients = kovan::lock_or_recover(clients_);
  return clients->size();
}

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

void StratumServer::kill_all_clients() {
  auto clients = kovan::lock_or_recover(clients_);
  for (const ClientHandlePtr& handle : *clients) handle->request_kill();
}

bool StratumServer::insert_share_hash(const ShareHash& hash, kovan::SteadyTime job_created) {
  auto dupes = kovan::lock_or_recover(dupes_);
  return dupes->insert(hash, job_created);
}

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

bool StratumServer::recall_sia4_address(const PeerIp& ip) {
  const auto now = clock.steady();
  return kovan::lock_or_recover(learned_)->recall(ip, now);
}

}  // namespace kovan_gateway::stratum

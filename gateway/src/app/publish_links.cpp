/*
 * Connects job publishing to the running Stratum server and the pool-link state: the adapters pass
 * each call straight on, and one publish context is built over both.
 */
#include "app/publish_links.h"

#include <utility>

namespace kovan_gateway {

void StratumJobOutlet::broadcast_job(JobPtr job, bool clean) { server_->broadcast_job(std::move(job), clean); }

uint64_t StratumJobOutlet::subscribed_clients() { return server_->stats().subscribed; }

JobPtr StratumJobOutlet::current_job() { return server_->current_job(); }

std::optional<orvel::PoolParams> OrvelPoolLink::pool_params() { return shared_->pool_params(); }

std::optional<orvel::AbwActiveSlot> OrvelPoolLink::current_abw_assignment() {
  return shared_->current_abw_assignment();
}

// Can block the calling thread: the request waits in the shared state until the pool session
// answers it, a newer request supersedes it or its time-out passes.
std::optional<orvel::CoinbaserSplit> OrvelPoolLink::request_coinbaser_split(uint64_t sats,
                                                                            const kovan::chain::BlockHash& prev_hash) {
  return orvel::request_coinbaser_split(shared_, sats, prev_hash);
}

PublishContextPtr make_publish_context(stratum::StratumServerPtr server, orvel::OrvelSharedPtr pool,
                                       std::shared_ptr<const config::Config> config) {
  return PublishContext::create(std::make_shared<StratumJobOutlet>(std::move(server)),
                                std::make_shared<OrvelPoolLink>(std::move(pool)), std::move(config));
}

}  // namespace kovan_gateway

// The real ends of job publishing: the Stratum server as the `JobOutlet` and
// the pool-link state as the `PoolLink`, and the one publish context of the
// process built from them. Kept apart from publish.h so that publishing and
// the template loop can be linked and tested without the Stratum server and
// the pool link.
//
// Thread-safety: the adapters hold shared references and forward each call;
// they are as safe for concurrent use as the records they wrap.
#pragma once

#include <memory>

#include "config/config.h"
#include "orvel/shared.h"
#include "stratum/server.h"
#include "work/publish.h"

namespace kovan_gateway {

class StratumJobOutlet final : public JobOutlet {
 public:
  explicit StratumJobOutlet(stratum::StratumServerPtr server) : server_(std::move(server)) {}
  void broadcast_job(JobPtr job, bool clean) override;
  uint64_t subscribed_clients() override;
  JobPtr current_job() override;

 private:
  stratum::StratumServerPtr server_;
};

class OrvelPoolLink final : public PoolLink {
 public:
  explicit OrvelPoolLink(orvel::OrvelSharedPtr shared) : shared_(std::move(shared)) {}
  std::optional<orvel::PoolParams> pool_params() override;
  std::optional<orvel::AbwActiveSlot> current_abw_assignment() override;
  std::optional<orvel::CoinbaserSplit> request_coinbaser_split(uint64_t sats,
                                                               const kovan::chain::BlockHash& prev_hash) override;

 private:
  orvel::OrvelSharedPtr shared_;
};

// The publish context over the Stratum server and the pool link.
PublishContextPtr make_publish_context(stratum::StratumServerPtr server, orvel::OrvelSharedPtr pool,
                                       std::shared_ptr<const config::Config> config);

}  // namespace kovan_gateway

// The main thread's supervision loop: on a 20 ms tick it reports a missing
// first Stratum job (at a measured pace), logs the server statistics every
// five minutes and, in pooled mode with `orvel.pooled_mining_only`, keeps new
// miners out while the pool is away and sends the connected ones away once
// per outage after two failed pool connections.
//
// `Supervisor` holds the loop's private state and is owned by one thread;
// `tick` takes one shared lock at a time and never waits.
#pragma once

#include <memory>

#include "config/config.h"
#include "orvel/shared.h"
#include "stratum/server.h"
#include "util/clock.h"
#include "work/last_node_error.h"

namespace kovan_gateway {

inline constexpr kovan::Millis kSuperviseTick{20};

class Supervisor {
 public:
  Supervisor(std::shared_ptr<const config::Config> config, std::shared_ptr<orvel::OrvelShared> orvel,
             std::shared_ptr<stratum::StratumServer> server, std::shared_ptr<LastNodeError> last_error,
             kovan::SteadyTime start);

  // One pass of the loop at `now` (without the sleep).
  void tick(kovan::SteadyTime now);

  bool handled() const { return handled_; }

 private:
  std::shared_ptr<const config::Config> config_;
  std::shared_ptr<orvel::OrvelShared> orvel_;
  std::shared_ptr<stratum::StratumServer> server_;
  std::shared_ptr<LastNodeError> last_error_;
  kovan::SteadyTime start_;
  kovan::SteadyTime message_timer_;
  kovan::SteadyTime stats_timer_;
  bool handled_ = false;
};

// Runs the loop for ever on the calling thread.
[[noreturn]] void supervise(std::shared_ptr<const config::Config> config, std::shared_ptr<orvel::OrvelShared> orvel,
                            std::shared_ptr<stratum::StratumServer> server, std::shared_ptr<LastNodeError> last_error,
                            const kovan::Clock& clock = kovan::SystemClock::instance());

}  // namespace kovan_gateway

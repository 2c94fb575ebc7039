// The dashboard's shared state and its start. The dashboard pages, the JSON
// API, the miner lookup API and the network view are not part of this build
// yet: `start_api` reports what is configured and starts nothing.
// `ApiState` is built once by start-up and then shared read-only.
#pragma once

#include <memory>
#include <string>

#include "api/wallet/wallet_state.h"
#include "stratum/server.h"
#include "util/clock.h"
#include "util/history.h"
#include "util/sync.h"
#include "work/last_node_error.h"

namespace kovan_gateway::api {

struct ApiState {
  std::string csrf_token;
  std::string config_path;  // exactly as typed on the command line
  kovan::SteadyTime started_at;
  std::shared_ptr<stratum::StratumServer> stratum_server;
  std::shared_ptr<LastNodeError> last_node_error;
  wallet::WalletState wallet_state;
  kovan::Mutex<kovan::History> hashrate_history;

  ApiState(std::string csrf_token, std::string config_path, kovan::SteadyTime started_at,
           std::shared_ptr<stratum::StratumServer> stratum_server, std::shared_ptr<LastNodeError> last_node_error,
           std::string wallet_name)
      : csrf_token(std::move(csrf_token)),
        config_path(std::move(config_path)),
        started_at(started_at),
        stratum_server(std::move(stratum_server)),
        last_node_error(std::move(last_node_error)),
        wallet_state(std::move(wallet_name)) {}
};

// 32 lower-case hexadecimal characters from 16 random bytes.
std::string new_token();

void start_api(std::shared_ptr<ApiState> state);

}  // namespace kovan_gateway::api

// The dashboard's shared state and its start. The dashboard pages, the JSON
// API, the miner lookup API and the network view are not part of this build
// yet: `start_api` reports what is configured and starts nothing.
// `ApiState` is built once by start-up and then shared read-only.
#pragma once

#include <memory>
#include <string>

#include "stratum/server.h"
#include "template_signal.h"
#include "util/clock.h"
#include "util/history.h"
#include "util/sync.h"

namespace kovan_gateway::api {

// The dashboard's view of the node wallet: which wallet is selected, and the
// restore, pending-send and passphrase lock-out state of the wallet pages.
struct WalletState {
  explicit WalletState(std::string wallet_name) : selected_wallet(std::move(wallet_name)) {}
  bool import_running = false;
  std::string selected_wallet;
  bool send_pending = false;
  uint32_t passphrase_failures = 0;
  std::optional<kovan::SteadyTime> passphrase_locked_until;
};

struct ApiState {
  std::string token;
  std::string config_path;  // exactly as typed on the command line
  kovan::SteadyTime start;
  std::shared_ptr<stratum::StratumServer> server;
  std::shared_ptr<LastNodeError> last_error;
  kovan::Mutex<WalletState> wallet;
  kovan::Mutex<kovan::History> history;

  ApiState(std::string token, std::string config_path, kovan::SteadyTime start,
           std::shared_ptr<stratum::StratumServer> server, std::shared_ptr<LastNodeError> last_error,
           WalletState wallet)
      : token(std::move(token)),
        config_path(std::move(config_path)),
        start(start),
        server(std::move(server)),
        last_error(std::move(last_error)),
        wallet(std::move(wallet)) {}
};

// 32 lower-case hexadecimal characters from 16 random bytes.
std::string new_token();

void start_api(std::shared_ptr<ApiState> state);

}  // namespace kovan_gateway::api

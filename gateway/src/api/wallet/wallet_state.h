// The dashboard's view of the node wallet: which wallet is selected, and the
// restore, pending-send and passphrase lock-out state of the wallet routes.
// Each part sits behind its own mutex; see the lock order in the developer
// notes (pending send, then the lock-out, never the other way).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/clock.h"
#include "util/sync.h"

namespace kovan_gateway::api::wallet {

struct WalletState {
  explicit WalletState(std::string wallet_name) : selected_wallet(std::move(wallet_name)) {}
  kovan::Mutex<std::string> selected_wallet;
  kovan::Mutex<bool> import_running{false};
  kovan::Mutex<bool> send_pending{false};
  struct Lockout {
    uint32_t failures = 0;
    std::optional<kovan::SteadyTime> locked_until;
  };
  kovan::Mutex<Lockout> passphrase_lockout;
};

}  // namespace kovan_gateway::api::wallet

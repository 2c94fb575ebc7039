// The wallet selection's one change to the configuration file:
// `bitcoind.wallet_name`, written the way every dashboard rewrite is
// (the parsed file edited in place, the new text checked by load_config,
// then saved atomically). Runs on the dashboard's one request thread.
#pragma once

#include <optional>
#include <string>

#include "api/wallet/wallet_select.h"
#include "api/wallet/wallet_state.h"

namespace kovan_gateway::api::wallet {

// Sets `bitcoind.wallet_name` to `name` in the file at `config_path`. None on
// success, else the refusal that `WalletNameWriter` describes.
std::optional<WalletError> save_wallet_name(const std::string& config_path, const std::string& name);

// A writer for `select_wallet` over the file at `config_path`.
WalletNameWriter config_file_writer(std::string config_path);

}  // namespace kovan_gateway::api::wallet

// Wallet selection (POST "/api/wallet/select"), the node's wallet list and
// a spare receiving address of the selected wallet (POST
// "/api/wallet/new-address"). The access check of both routes is the
// router's: it runs `require_dashboard_or_admin` before calling these.
//
// A selection saves `bitcoind.wallet_name` into the configuration file
// through a `WalletNameWriter`, so it holds after a restart; the running
// gateway switches at once. Runs on the dashboard's one request thread,
// which also serialises every rewrite of the configuration file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/wallet/wallet_state.h"
#include "rpc/rpc_client.h"

namespace kovan_gateway::api::wallet {

// Writes `name` as `bitcoind.wallet_name` into the configuration file: the
// parsed document edited in place (the key keeps its place, or is appended
// to "bitcoind"), the new text accepted by load_config, then saved
// atomically. None on success; else the refusal to answer with:
//   500 "could not read configuration"           (unreadable or not JSON)
//   500 "configuration has no bitcoind object"
//   400 load_config's message                     (nothing written)
//   500 "could not write configuration: {}"      (the I/O error's text)
using WalletNameWriter = std::function<std::optional<WalletError>(const std::string& name)>;

// The names of the node's wallet directory ("listwalletdir"), in its order,
// leaving out the unnamed default wallet; empty when the call fails.
std::vector<std::string> list_wallets(const kovan::rpc::RpcClient& node);

// Each entry's "name" that is a non-empty text.
std::vector<std::string> wallet_names_of(const Json& entries);

// Selects the body's "name": it must be in the node's wallet directory (byte
// for byte), is loaded unless "listwallets" shows it loaded, is saved with
// `save`, drops any prepared send and becomes the selected wallet.
// {"ok": true, "name": name} or the failure reply.
WalletReply select_wallet(const kovan::rpc::RpcClient& node, WalletState& state, const Json& body,
                          const WalletNameWriter& save);

// {"ok": true, "address": …, "note": …} from "getnewaddress" ["", "bech32"]
// on the selected wallet; a failure shows the node client's own text.
WalletReply new_address(const kovan::rpc::RpcClient& node, WalletState& state);

}  // namespace kovan_gateway::api::wallet

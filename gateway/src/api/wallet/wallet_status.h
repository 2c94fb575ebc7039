// GET "/api/wallet": everything the dashboard's wallet tab shows in one
// object (the wallet's balances, encryption, the fee rate, the newest 50
// transactions with the unlock countdown of mined coins, the last restore),
// and three small services the other operations share: the default fee
// rate, whether a wallet is encrypted, and coin texts.
//
// Runs on the dashboard's one request thread; the node calls are made with
// no lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/wallet/amounts.h"
#include "api/wallet/wallet_state.h"
#include "rpc/rpc_client.h"
#include "util/result.h"

namespace kovan_gateway::api::wallet {

// Coinbase outputs mature after this many confirmations; from the height
// after kMaturityForkHeight on, after the longer count.
inline constexpr int64_t kMaturityForkHeight = 979918;
inline constexpr uint64_t kCoinbaseMaturityBefore = 6481;
inline constexpr uint64_t kCoinbaseMaturityAfter = 25921;
inline constexpr int kListedTransactions = 50;

// The route: drops a prepared send older than 300 s, then the status of the
// selected wallet with "import" (a copy of the restore job) appended.
Json wallet_status_reply(const kovan::rpc::RpcClient& node, WalletState& state, std::string_view payout_address);

// The status object; {"configured": false} for an empty name without any
// node call; the unreachable object when the wallet client cannot be made
// or "getbalances" fails. Every later call only changes its own keys.
Json wallet_status(const kovan::rpc::RpcClient& node, const std::string& name, std::string_view payout_address);

Json wallet_unreachable_status(const std::string& name, const std::string& error);

// One "listtransactions" entry as a dashboard row, with "coinbase" and
// "blocks_to_unlock".
Json wallet_tx_row(Json entry);

// The default fee rate in sat/vB: the 6-block estimate, never below the
// mempool's and relay floor (at least 1 sat/vB). The error is that of
// "getmempoolinfo"; a failed estimate leaves the floor.
kovan::Result<double, kovan::rpc::RpcError> estimate_fee_rate(const kovan::rpc::RpcClient& node);

// Whether the wallet has a passphrase ("getwalletinfo" holds
// "unlocked_until"); a failed call is mapped by node_error_reply.
WalletResult<bool> wallet_has_password(const kovan::rpc::RpcClient& wallet);

}  // namespace kovan_gateway::api::wallet

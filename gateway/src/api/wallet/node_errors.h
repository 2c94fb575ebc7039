// The one mapping from a failed node call to what the operator reads: the
// node's error code and message, the insufficient-funds test, and the
// worded text and status of a failure. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/wallet/wallet_state.h"
#include "rpc/rpc_error.h"

namespace kovan_gateway::api::wallet {

// Node error codes the wallet operations tell apart.
inline constexpr int64_t kRpcWalletInsufficientFunds = -6;
inline constexpr int64_t kRpcInInitialDownload = -10;
inline constexpr int64_t kRpcWalletPassphraseIncorrect = -14;

// The node error object's integer "code" (fitting 64 bits); none for any
// other failure, a fractional or missing code, or text that is no JSON.
std::optional<int64_t> rpc_error_code(const kovan::rpc::RpcError& error);

// The node error object's "message" when it is a string; the object's raw
// text when it has none; the display text for any other failure.
std::string rpc_error_message(const kovan::rpc::RpcError& error);

// Code -6, or a message holding "Insufficient funds".
bool is_insufficient_funds(const kovan::rpc::RpcError& error);

// The operator's text: not enough spendable coins, the node still syncing,
// or "The node refused: " and the message.
std::string node_error_text(const kovan::rpc::RpcError& error);

// node_error_text with 400 for insufficient funds, else 500.
WalletError node_error_reply(const kovan::rpc::RpcError& error);

}  // namespace kovan_gateway::api::wallet

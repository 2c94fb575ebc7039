/*
 * Reads the JSON error object out of a failed node call and words it for the operator. The code
 * and message readers feed the insufficient-funds test, which in turn picks both the text and the
 * status, so the two cannot disagree. Malformed JSON does not throw here.
 */
#include "api/wallet/node_errors.h"

#include <limits>

namespace kovan_gateway::api::wallet {

namespace {

// The node's error object, or null when the failure is none or its text
// does not parse.
Json error_object(const kovan::rpc::RpcError& error) {
  if (error.kind != kovan::rpc::RpcErrorKind::Rpc) return nullptr;
  // With exceptions off, bad JSON gives a discarded value; is_object() is false for it, so callers
  // need just that one test.
  return Json::parse(error.text, nullptr, false);
}

}  // namespace

std::optional<int64_t> rpc_error_code(const kovan::rpc::RpcError& error) {
  const Json object = error_object(error);
  if (!object.is_object()) return std::nullopt;
  auto code = object.find("code");
  if (code == object.end()) return std::nullopt;
  // Tested first because is_number_integer() is also true for unsigned values, and one above the
  // int64_t maximum must be refused, not wrapped negative.
  if (code->is_number_unsigned()) {
    const uint64_t v = code->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (code->is_number_integer()) return code->get<int64_t>();
  return std::nullopt;
}

std::string rpc_error_message(const kovan::rpc::RpcError& error) {
  if (error.kind != kovan::rpc::RpcErrorKind::Rpc) return error.display();
  const Json object = error_object(error);
  if (object.is_object()) {
    auto message = object.find("message");
    if (message != object.end() && message->is_string()) return message->get<std::string>();
  }
  return error.text;
}

bool is_insufficient_funds(const kovan::rpc::RpcError& error) {
  if (rpc_error_code(error) == kRpcWalletInsufficientFunds) return true;
  // The text is searched too, so a failure with another code or none is still recognised.
  return rpc_error_message(error).find("Insufficient funds") != std::string::npos;
}

std::string node_error_text(const kovan::rpc::RpcError& error) {
  if (is_insufficient_funds(error)) {
    return "Not enough spendable coins for that amount plus the fee (mining rewards still unlocking don't count).";
  }
  if (rpc_error_code(error) == kRpcInInitialDownload) {
    return "The node is still syncing -- try again once it has caught up.";
  }
  return "The node refused: " + rpc_error_message(error);
}

WalletError node_error_reply(const kovan::rpc::RpcError& error) {
  return WalletError{static_cast<uint16_t>(is_insufficient_funds(error) ? 400 : 500), node_error_text(error)};
}

}  // namespace kovan_gateway::api::wallet

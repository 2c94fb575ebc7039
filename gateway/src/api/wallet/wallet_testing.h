// Test fixture of the wallet operations: a scripted node, its client, a
// manual clock and the wallet state over them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/wallet/wallet_state.h"
#include "rpc/testing/scripted_node.h"
#include "util/clock.h"

namespace kovan_gateway::api::wallet::testing {

using kovan::rpc::NodeReply;

struct WalletFixture {
  explicit WalletFixture(std::string wallet = "main") : state(std::move(wallet), clock) {}

  std::shared_ptr<kovan::rpc::ScriptedNode> node = std::make_shared<kovan::rpc::ScriptedNode>();
  kovan::rpc::RpcClient client = node->client("http://127.0.0.1:8332");
  kovan::ManualClock clock;
  WalletState state;

  // "method@wallet" (or the method alone for the node's own endpoint) of
  // every call so far, in order.
  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (const auto& c : node->calls())
      out.push_back(c.url.find("/wallet/") == std::string::npos ? c.method : c.method + "@" + c.wallet);
    return out;
  }

  PendingSend pending(std::string id, Json inputs) const {
    PendingSend p;
    p.id = std::move(id);
    p.wallet = "main";
    p.psbt = "cHNidP8B";
    p.address = "bc1qexample";
    p.inputs = std::move(inputs);
    p.created = clock.steady();
    p.amount_sats = 1000;
    p.fee_sats = 141;
    return p;
  }
};

}  // namespace kovan_gateway::api::wallet::testing

/*
 * Switches the wallet that the wallet tab works with and hands out spare addresses from it. A
 * switch goes in a fixed order: the name must be listed by the node, the wallet is loaded if
 * needed, the choice is saved, and only then does the shared selection in the state change, so an
 * earlier failure keeps the old one. New addresses come from whatever wallet that selection names.
 */
#include "api/wallet/wallet_select.h"

#include <algorithm>

#include "util/log.h"
#include "util/text.h"

namespace kovan_gateway::api::wallet {

// Elements without a non-empty text name are skipped, so [{"name": "main"}, {"name": ""}, 7] gives
// just "main".
std::vector<std::string> wallet_names_of(const Json& entries) {
  std::vector<std::string> names;
  if (!entries.is_array()) return names;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    names.push_back(name->get<std::string>());
  }
  return names;
}

// A failed call gives an empty list, just like a node without wallets; callers cannot tell the two
// apart.
std::vector<std::string> list_wallets(const kovan::rpc::RpcClient& node) {
  auto dir = node.call("listwalletdir", Json::array());
  if (!dir || !dir->is_object()) return {};
  auto wallets = dir->find("wallets");
  if (wallets == dir->end()) return {};
  return wallet_names_of(*wallets);
}

namespace {

// Also false when the node gives no usable answer; the caller then tries loadwallet, whose error
// reaches the operator.
bool is_loaded(const kovan::rpc::RpcClient& node, const std::string& name) {
  auto loaded = node.call("listwallets", Json::array());
  if (!loaded || !loaded->is_array()) return false;
  return std::any_of(loaded->begin(), loaded->end(),
                     [&](const Json& w) { return w.is_string() && w.get_ref<const std::string&>() == name; });
}

}  // namespace

WalletReply select_wallet(const kovan::rpc::RpcClient& node, WalletState& state, const Json& body,
                          const WalletNameWriter& save) {
  std::string name;
  if (body.is_object()) {
    auto it = body.find("name");
    if (it != body.end() && it->is_string()) name = it->get<std::string>();
  }
  // An empty name never lists, so it is refused without asking the node.
  const auto names = name.empty() ? std::vector<std::string>() : list_wallets(node);
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    return error_reply({400, "No wallet by that name on this node."});
  }
  if (!is_loaded(node, name)) {
    // In Bitcoin Core the second argument makes the node load this wallet again at startup.
    auto loaded = node.call("loadwallet", Json::array({name, true}));
    if (!loaded) return error_reply({500, "Could not open that wallet: " + loaded.error().display()});
  }
  // A refused save returns here with the wallet loaded but the selection unchanged.
  if (auto refused = save(name)) return error_reply(*refused);
  // Runs while the state still names the previous wallet.
  expire_pending_send(node, state, false);
  *kovan::lock_or_recover(state.selected_wallet) = name;
  // Wallet names are the node's file names: shown without control bytes.
  KLOG_INFO("kovan_gateway::api", "Wallet tab switched to wallet {} (mining payout address unchanged)",
            kovan::escape_control(name));
  Json reply = Json::object();
  reply["ok"] = true;
  reply["name"] = name;
  return WalletReply{200, std::move(reply)};
}

WalletReply new_address(const kovan::rpc::RpcClient& node, WalletState& state) {
  auto name = selected_wallet(state);
  if (!name) return std::move(name).error();
  auto client = node.for_wallet(*name);
  if (!client) return error_reply({500, client.error().display()});
  auto address = client->call("getnewaddress", Json::array({"", "bech32"}));
  if (!address) return error_reply({500, address.error().display()});
  Json reply = Json::object();
  reply["ok"] = true;
  reply["address"] = std::move(address).value();
  reply["note"] = "A spare address in this wallet, not the mining payout address.";
  return WalletReply{200, std::move(reply)};
}

}  // namespace kovan_gateway::api::wallet

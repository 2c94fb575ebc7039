/*
 * Gathers the selected wallet's state from the node and shapes it into one JSON object.
 * "getbalances" decides whether the wallet counts as reachable; the calls after it fall back to
 * null, empty or default values. Listed transactions pass through wallet_tx_row, which adds the
 * unlock countdown, and the fee rate is kept in whole sat/kvB until its last step. Node values are
 * read through small helpers that turn a missing or mistyped member into null, zero or no value.
 */
#include "api/wallet/wallet_status.h"

#include <cmath>
#include <limits>

#include "api/wallet/node_errors.h"
#include "api/wallet/wallet_select.h"

namespace kovan_gateway::api::wallet {

namespace {

// A member's value, or null when the object lacks it (or is no object).
Json member_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// The unsigned case must come first, because is_number_integer is also true for unsigned values
// and 18446744073709551615 would then turn into -1. A fractional number gives no value, even when
// it is whole, like 2.0.
std::optional<int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// A non-negative count from a double: negative or NaN gives 0, beyond the
// range its largest value.
uint64_t clamp_to_u64(double x) {
  // Written as a negation because every ordered comparison with NaN is false, so NaN lands here as
  // well.
  if (!(x > 0)) return 0;
  // The literal is 2^64; converting a double of that size or more to uint64_t is undefined
  // behaviour.
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// Coins per 1000 vB to whole sat/kvB, rounded up; the small subtraction
// keeps floating-point noise just above a whole number from adding one.
uint64_t sat_per_kvb(double coins_per_kvb) { return clamp_to_u64(std::ceil(coins_per_kvb * 1e8 - 0.000001)); }

double number_or_zero(const Json& object, const char* key) {
  const Json v = member_or_null(object, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

}  // namespace

Json wallet_status_reply(const kovan::rpc::RpcClient& node, WalletState& state, std::string_view payout_address) {
  expire_pending_send(node, state, true);
  // Copies the name, so the lock is released at the end of this statement and is not held during
  // the node calls.
  const std::string name = *kovan::lock_or_recover(state.selected_wallet);
  Json status = wallet_status(node, name, payout_address);
  Json import = *kovan::lock_or_recover(*state.import_job);
  // Added to each form of the status, so the restore job also shows when no wallet is configured
  // or reachable.
  status["import"] = std::move(import);
  return status;
}

Json wallet_unreachable_status(const std::string& name, const std::string& error) {
  Json o = Json::object();
  o["configured"] = true;
  o["reachable"] = false;
  o["name"] = name;
  o["error"] = error;
  return o;
}

Json wallet_status(const kovan::rpc::RpcClient& node, const std::string& name, std::string_view payout_address) {
  if (name.empty()) return Json{{"configured", false}};
  auto client = node.for_wallet(name);
  if (!client) return wallet_unreachable_status(name, client.error().display());

  auto balances = client->call("getbalances", Json::array());
  if (!balances) return wallet_unreachable_status(name, node_error_text(balances.error()));
  auto info_reply = client->call("getwalletinfo", Json::array());
  // A failed call leaves an empty object, which reads below as not encrypted, private keys enabled
  // and scanning null.
  const Json info = info_reply ? std::move(info_reply).value() : Json::object();
  // The arguments are all labels, the count, no skipped entries, and watch-only addresses
  // included.
  auto listed = client->call("listtransactions", Json::array({"*", kListedTransactions, 0, true}));

  Json rows = Json::array();
  if (listed && listed->is_array()) {
    // The node lists the newest entry last.
    for (auto it = listed->rbegin(); it != listed->rend(); ++it) rows.push_back(wallet_tx_row(std::move(*it)));
  }
  Json wallets = Json::array();
  for (auto& w : list_wallets(node)) wallets.push_back(std::move(w));
  auto fee = estimate_fee_rate(node);

  const Json mine = member_or_null(*balances, "mine");
  Json o = Json::object();
  o["configured"] = true;
  o["reachable"] = true;
  o["name"] = name;
  o["wallets"] = std::move(wallets);
  // The key's presence decides, not its value: a locked encrypted wallet reports 0.
  o["encrypted"] = info.is_object() && info.contains("unlocked_until");
  const Json keys = member_or_null(info, "private_keys_enabled");
  o["private_keys"] = keys.is_boolean() ? keys.get<bool>() : true;
  o["scanning"] = member_or_null(info, "scanning");
  o["receive_address"] = std::string(payout_address);
  Json b = Json::object();
  // If "mine" is missing it is null, and all three amounts become null too.
  b["spendable"] = member_or_null(mine, "trusted");
  b["pending"] = member_or_null(mine, "untrusted_pending");
  b["immature"] = member_or_null(mine, "immature");
  o["balances"] = std::move(b);
  o["fee_rate"] = fee ? Json(*fee) : Json(nullptr);
  o["transactions"] = std::move(rows);
  return o;
}

Json wallet_tx_row(Json entry) {
  const Json category = member_or_null(entry, "category");
  const std::string cat = category.is_string() ? category.get<std::string>() : std::string();
  const int64_t confirmations = as_i64(member_or_null(entry, "confirmations")).value_or(0);
  const bool coinbase = cat == "generate" || cat == "immature";
  const auto height = as_i64(member_or_null(entry, "blockheight"));
  // The comparison is strict: height 979918 still gets 6481 and 979919 gets 25921. An entry
  // without a usable height gets the shorter count.
  const uint64_t maturity = height && *height > kMaturityForkHeight ? kCoinbaseMaturityAfter : kCoinbaseMaturityBefore;
  uint64_t to_unlock = 0;
  // The comparison is signed, so that -3 counts as less than the maturity and not as a huge
  // number. With 100 confirmations at height 979919 the countdown is 25921 - 100 = 25821.
  if (coinbase && confirmations < static_cast<int64_t>(maturity)) {
    // Modular: a negative count (a conflicted entry) adds its magnitude.
    to_unlock = maturity - static_cast<uint64_t>(confirmations);
  }

  Json row = Json::object();
  row["txid"] = member_or_null(entry, "txid");
  row["category"] = cat;
  row["amount"] = member_or_null(entry, "amount");
  row["fee"] = member_or_null(entry, "fee");
  row["address"] = member_or_null(entry, "address");
  row["confirmations"] = confirmations;
  row["time"] = member_or_null(entry, "time");
  row["blockheight"] = member_or_null(entry, "blockheight");
  row["coinbase"] = coinbase;
  row["blocks_to_unlock"] = to_unlock;
  return row;
}

kovan::Result<double, kovan::rpc::RpcError> estimate_fee_rate(const kovan::rpc::RpcClient& node) {
  std::optional<uint64_t> estimate;
  if (auto smart = node.call("estimatesmartfee", Json::array({6})); smart) {
    const Json rate = member_or_null(*smart, "feerate");
    // A negative estimate becomes 0 here and then loses to the floor.
    if (rate.is_number()) estimate = sat_per_kvb(rate.get<double>());
  }
  auto mempool = node.call("getmempoolinfo", Json::array());
  // Without the mempool's answer there is no floor, so an estimate already obtained is dropped.
  if (!mempool) return kovan::Err(std::move(mempool).error());
  const double floor_coins =
      std::max(number_or_zero(*mempool, "mempoolminfee"), number_or_zero(*mempool, "minrelaytxfee"));
  // 1000 sat/kvB is 1 sat/vB; it also stands in when both minimums are missing or no numbers.
  const uint64_t floor = std::max<uint64_t>(sat_per_kvb(floor_coins), 1000);
  const uint64_t rate = estimate ? std::max(*estimate, floor) : floor;
  // Dividing only here keeps three decimals: 0.00001234 coins per kvB is 1234 sat/kvB and gives
  // 1.234.
  return static_cast<double>(rate) / 1000.0;
}

WalletResult<bool> wallet_has_password(const kovan::rpc::RpcClient& wallet) {
  auto info = wallet.call("getwalletinfo", Json::array());
  if (!info) return kovan::Err(node_error_reply(info.error()));
  return info->is_object() && info->contains("unlocked_until");
}

}  // namespace kovan_gateway::api::wallet

/*
 * Holds the steps that the wallet operations share: building replies, moving secrets without
 * leaving copies, counting wrong passphrases, and matching, expiring and releasing a prepared
 * send. Expiry runs under the pending-send lock and frees the coins in the node before it drops
 * the entry. The lock-out methods take no lock and read no clock; the caller holds the mutex and
 * passes the time in.
 */
#include "api/wallet/wallet_state.h"

#include <sodium.h>

#include <algorithm>

#include "util/log.h"

namespace kovan_gateway::api::wallet {

WalletReply wallet_reply(WalletResult<Json> result) {
  if (!result.ok()) return error_reply(result.error());
  return WalletReply{200, std::move(result).value()};
}

WalletReply error_reply(const WalletError& error) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = error.message;
  return WalletReply{error.status, std::move(body)};
}

void wipe_reply(WalletReply& reply) { kovan::rpc::wipe_json(reply.body); }

// Copies and then wipes instead of moving the string, since a moved short string can leave its
// bytes behind in the source's inline buffer.
Secret::Secret(Secret&& other) noexcept : text_(other.text_) { kovan::rpc::wipe_string(other.text_); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // The old text is wiped first, because the assignment may free its buffer with the bytes still
    // in it. Without the self check this would erase the value being kept.
    kovan::rpc::wipe_string(text_);
    text_ = other.text_;
    kovan::rpc::wipe_string(other.text_);
  }
  return *this;
}

Secret::~Secret() { kovan::rpc::wipe_string(text_); }

Secret take_secret(Json& body, std::string_view key) {
  if (!body.is_object()) return Secret();
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return Secret();
  // A reference, not a copy, so that the wipe below reaches the body's own buffer.
  std::string& held = it->get_ref<std::string&>();
  Secret secret(held);
  kovan::rpc::wipe_string(held);
  return secret;
}

std::optional<WalletError> PassphraseLockout::refusal(kovan::SteadyTime now) const {
  if (!locked_until || now >= *locked_until) return std::nullopt;
  // Rounds down, so 0.4 s left gives 0, which the reply raises to 1.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*locked_until - now).count();
  return WalletError{429,
                     fmt::format("Too many wrong passwords. Try again in {} seconds.", std::max<int64_t>(1, left))};
}

std::chrono::seconds PassphraseLockout::lock_length(uint32_t n) {
  if (n < 5) return std::chrono::seconds(0);
  // n = 5 gives 60 s, 6 gives 120 s and 10 gives 1920 s; 11 would give 3840 s and is cut to 3600
  // s. Six doublings already pass the cap, and the limit keeps the shift small for large counts.
  const uint32_t doublings = std::min<uint32_t>(n - 5, 6);
  return std::min(std::chrono::seconds(60) * (int64_t{1} << doublings), std::chrono::seconds(3600));
}

void PassphraseLockout::record_failure(kovan::SteadyTime now) {
  // Stops at the maximum, as wrapping to 0 would end the lock-out.
  if (failures < UINT32_MAX) ++failures;
  if (failures >= 5) locked_until = now + lock_length(failures);
}

void PassphraseLockout::clear() {
  locked_until.reset();
  failures = 0;
}

WalletState::WalletState(std::string wallet_name, const kovan::Clock& clock)
    : clock(clock),
      import_job(std::make_shared<kovan::Mutex<Json>>(Json(nullptr))),
      selected_wallet(std::move(wallet_name)) {}

kovan::Result<std::string, WalletReply> selected_wallet(WalletState& state) {
  std::string name = *kovan::lock_or_recover(state.selected_wallet);
  if (!name.empty()) return name;
  return kovan::Err(error_reply({400, "No wallet selected (bitcoind.wallet_name is empty)."}));
}

void expire_pending_send(const kovan::rpc::RpcClient& node, WalletState& state, bool only_if_old) {
  auto pending = kovan::lock_or_recover(state.pending_send);
  if (!pending->has_value()) return;
  if (only_if_old && state.clock.steady() - (*pending)->created <= state.pending_send_lifetime) return;
  // Must come before the reset, which destroys the inputs and wallet name read here. A failed
  // release does not keep the entry.
  release_reserved_coins(node, **pending);
  pending->reset();
}

const PendingSend* pending_send_id_matches(const std::optional<PendingSend>& pending, const Json& body) {
  if (!pending) return nullptr;
  std::string_view given;
  if (body.is_object()) {
    auto it = body.find("id");
    if (it != body.end() && it->is_string()) given = it->get_ref<const std::string&>();
  }
  const std::string& id = pending->id;
  // Every byte pair of the longer length is looked at, so the time taken
  // does not tell how much of a guessed id was right.
  size_t diff = id.size() ^ given.size();
  const size_t n = std::max(id.size(), given.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = i < id.size() ? static_cast<unsigned char>(id[i]) : 0;
    const unsigned char b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= a ^ b;
  }
  return diff == 0 ? &*pending : nullptr;
}

void release_reserved_coins(const kovan::rpc::RpcClient& node, const PendingSend& send) {
  if (send.inputs.empty()) return;
  // Uses the wallet recorded at prepare time, because the selection may have changed since.
  auto client = node.for_wallet(send.wallet);
  if (!client) return;
  auto r = client->call("lockunspent", Json::array({true, send.inputs}));
  if (!r) KLOG_WARN(kLogTarget, "could not release coins reserved for a cancelled send: {}", r.error().display());
}

Json outpoints_of(const Json& tx) {
  Json out = Json::array();
  if (!tx.is_object()) return out;
  auto vin = tx.find("vin");
  if (vin == tx.end() || !vin->is_array()) return out;
  for (const auto& input : *vin) {
    Json o = Json::object();
    for (const char* key : {"txid", "vout"}) {
      const Json* value = nullptr;
      if (input.is_object()) {
        auto it = input.find(key);
        if (it != input.end()) value = &*it;
      }
      // Writing null keeps one entry per input, so a malformed input still shows up when two lists
      // are compared.
      o[key] = value ? *value : Json(nullptr);
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace kovan_gateway::api::wallet

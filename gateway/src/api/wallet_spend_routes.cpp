// The wallet operations that use the spending passphrase or move coins:
// passphrase set and change, the two-step send, and the restore.
#include "api/wallet/wallet_password.h"
#include "api/wallet/wallet_restore.h"
#include "api/wallet/wallet_send.h"
#include "api/wallet_routes.h"
#include "util/log.h"
#include "util/thread.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

RouteReply password_set_route(const ApiStatePtr& state, http::Request&, nlohmann::ordered_json& body) {
  wallet::WalletState& ws = state->wallet_state;
  // Taken before the wallet lookup, so the early return below also leaves the body without the
  // passphrase.
  const wallet::Secret passphrase = wallet::take_secret(body, "password");
  auto name = wallet::selected_wallet(ws);
  if (!name) return wallet_response(std::move(name).error());
  // Setting and changing the passphrase share this one lockout. The guard is held until the
  // operation has returned, since the operation works on the lockout through a plain reference.
  auto lockout = kovan::lock_or_recover(ws.passphrase_lockout);
  return wallet_response(wallet::set_spending_password(
      state->node, *name, state->stratum_server->config->mining.pool_address, passphrase, *lockout, ws.clock));
}

RouteReply password_change_route(const ApiStatePtr& state, http::Request&, nlohmann::ordered_json& body) {
  wallet::WalletState& ws = state->wallet_state;
  // Both secrets leave the body before the first possible return.
  const wallet::Secret old_passphrase = wallet::take_secret(body, "old");
  const wallet::Secret new_passphrase = wallet::take_secret(body, "new");
  auto name = wallet::selected_wallet(ws);
  if (!name) return wallet_response(std::move(name).error());
  auto lockout = kovan::lock_or_recover(ws.passphrase_lockout);
  return wallet_response(
      wallet::change_spending_password(state->node, *name, old_passphrase, new_passphrase, *lockout, ws.clock));
}

// The routes keep nothing between the steps of a send: confirm and cancel are given the same node
// and wallet state as prepare. Each prepare brings a fresh token.
RouteReply send_prepare_route(const ApiStatePtr& state, http::Request&, nlohmann::ordered_json& body) {
  return wallet_response(wallet::send_prepare(state->node, state->wallet_state, body, new_token()));
}

RouteReply send_confirm_route(const ApiStatePtr& state, http::Request&, nlohmann::ordered_json& body) {
  return wallet_response(wallet::send_confirm(state->node, state->wallet_state, body));
}

// The body is not read, so a cancel is not matched against an id from the request.
RouteReply send_cancel_route(const ApiStatePtr& state, http::Request&, nlohmann::ordered_json&) {
  return wallet_response(wallet::send_cancel(state->node, state->wallet_state));
}

// The import is handed a way to start a named thread instead of starting one itself. Work run that
// way does not hold up the "api" thread, which serves one request at a time.
RouteReply wallet_import_route(const ApiStatePtr& state, http::Request&, nlohmann::ordered_json& body) {
  return wallet_response(wallet::start_wallet_import(
      state->node, state->wallet_state, body,
      [](std::string name, std::function<void()> run) { kovan::spawn_named(std::move(name), std::move(run)); }));
}

void apply_wallet_test_timing(wallet::WalletState& state, const char* value) {
  // A null value means the variable is not set, and the lifetime stays as it is.
  if (value == nullptr) return;
  auto lifetime = wallet::send_lifetime_from_env(value);
  if (!lifetime) {
    KLOG_WARN("kovan_gateway::api", "{} is set but is no number of milliseconds from 1 to {}; ignored",
              wallet::kSendLifetimeEnvVar, std::chrono::milliseconds(wallet::kPendingSendLifetime).count());
    // An unusable value also leaves the lifetime unchanged; 0, for example, is below the lowest
    // accepted value of 1.
    return;
  }
  state.pending_send_lifetime = *lifetime;
  KLOG_WARN("kovan_gateway::api", "{} is set: a prepared wallet send expires after {} ms (test timing)",
            wallet::kSendLifetimeEnvVar, lifetime->count());
}

}  // namespace kovan_gateway::api

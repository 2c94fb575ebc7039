/*
 * Connects the wallet operations to their HTTP routes. Each handler hands the parts of the shared
 * state to one operation, and wallet_response turns the resulting WalletReply into a response; the
 * status route sends its object directly, as it has no error form.
 */
#include "api/wallet_routes.h"

#include "api/wallet/wallet_backup.h"
#include "api/wallet/wallet_config.h"
#include "api/wallet/wallet_select.h"
#include "api/wallet/wallet_status.h"
#include "http/helpers.h"
#include "rpc/rpc_client.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

http::Response wallet_response(wallet::WalletReply reply) {
  if (!reply.secret) {
    http::Response r = http::json_response(reply.body);
    r.status = reply.status;
    return r;
  }
  // The response text must be built before wipe_reply clears the body it is made from.
  http::Response r = http::respond_with(kovan::rpc::secret_json_text(reply.body), "application/json");
  r.status = reply.status;
  r.secret = true;
  wallet::wipe_reply(reply);
  return r;
}

RouteReply wallet_status_route(const ApiStatePtr& state, http::Request&) {
  const std::string& payout = state->stratum_server->config->mining.pool_address;
  return http::json_response(wallet::wallet_status_reply(state->node, state->wallet_state, payout));
}

RouteReply new_address_route(const ApiStatePtr& state, http::Request&) {
  return wallet_response(wallet::new_address(state->node, state->wallet_state));
}

RouteReply wallet_select_route(const ApiStatePtr& state, http::Request&, nlohmann::ordered_json& body) {
  return wallet_response(
      wallet::select_wallet(state->node, state->wallet_state, body, wallet::config_file_writer(state->config_path)));
}

RouteReply wallet_backup_route(const ApiStatePtr& state, http::Request&, nlohmann::ordered_json& body) {
  wallet::WalletState& ws = state->wallet_state;
  // Taken before the first return, so the password leaves the body even when no wallet is
  // selected.
  const wallet::Secret password = wallet::take_secret(body, "password");
  auto name = wallet::selected_wallet(ws);
  if (!name) return wallet_response(std::move(name).error());
  // The guard lives until the function returns, so the lockout stays locked for the whole backup
  // and no other request can change the count meanwhile.
  auto lockout = kovan::lock_or_recover(ws.passphrase_lockout);
  // The table's check has already run for every backup request, with or
  // without a password, so the operation needs no access check of its own.
  return wallet_response(wallet::make_wallet_backup(
      state->node, *name, state->stratum_server->config->mining.pool_address, password, *lockout, ws.clock, nullptr));
}

}  // namespace kovan_gateway::api

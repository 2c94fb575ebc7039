// The dashboard's node-wallet routes: GET "/api/wallet" and POST
// "/api/wallet/new-address" in the route table, and the wallet operations
// (POST "/api/wallet/" + name) in the wallet table, each behind
// `require_dashboard_or_admin` (routes.cpp). The handlers take what each
// operation needs out of the shared state and the request, run it (the
// operations live in api/wallet/) and send its reply.
//
// Secrets: a passphrase is taken out of the parsed body with
// wallet::take_secret (the router wipes the rest of the body afterwards); a
// reply that carries a backup text is written into one buffer sized up
// front, marked secret so that the server facility wipes it once sent, and
// its JSON value is wiped at once.
//
// All run on the "api" thread, one request at a time.
#pragma once

#include <nlohmann/json.hpp>

#include "api/router.h"
#include "api/wallet/wallet_state.h"
#include "http/message.h"

namespace kovan_gateway::api {

// The HTTP reply of a wallet operation: its JSON body with its status.
kovan::http::Response wallet_response(wallet::WalletReply reply);

RouteReply wallet_status_route(const ApiStatePtr& state, kovan::http::Request& request);
RouteReply new_address_route(const ApiStatePtr& state, kovan::http::Request& request);

RouteReply wallet_select_route(const ApiStatePtr& state, kovan::http::Request& request, nlohmann::ordered_json& body);
RouteReply wallet_backup_route(const ApiStatePtr& state, kovan::http::Request& request, nlohmann::ordered_json& body);
RouteReply password_set_route(const ApiStatePtr& state, kovan::http::Request& request, nlohmann::ordered_json& body);
RouteReply password_change_route(const ApiStatePtr& state, kovan::http::Request& request, nlohmann::ordered_json& body);
RouteReply send_prepare_route(const ApiStatePtr& state, kovan::http::Request& request, nlohmann::ordered_json& body);
RouteReply send_confirm_route(const ApiStatePtr& state, kovan::http::Request& request, nlohmann::ordered_json& body);
RouteReply send_cancel_route(const ApiStatePtr& state, kovan::http::Request& request, nlohmann::ordered_json& body);
RouteReply wallet_import_route(const ApiStatePtr& state, kovan::http::Request& request, nlohmann::ordered_json& body);

// Reads the test switch that shortens a prepared send's lifetime
// (wallet::kSendLifetimeEnvVar) into the wallet state, with a warning when
// it is set. Called once at start-up, before any request.
void apply_wallet_test_timing(wallet::WalletState& state, const char* value);

}  // namespace kovan_gateway::api

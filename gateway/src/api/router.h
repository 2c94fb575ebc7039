// The dashboard API's request router: the one entry point of every request
// that the "api" thread takes from its server.
//
// Routing is a fixed table (routes.cpp) of exact (method, path) entries, each
// with the access check that runs before its handler; paths compare byte for
// byte, without decoding, and the query is never part of the path. Then:
//   - a method other than GET or POST gets 405 on any path;
//   - a GET or POST on a path without an entry for that method gets 404 (so
//     a path known only for the other method is 404 too);
//   - a POST under "/api/wallet/" that has no entry of its own is a wallet
//     operation: the wallet request check, then the JSON object body, then
//     the operation's entry in the wallet table (404 for an unknown name),
//     its check and its handler;
//   - every reply, refusals and 404/405 included, leaves with the two
//     frame-protection headers.
//
// A handler is a plain function in a file of its own; it gets the shared
// state and the request, and gives back the reply (and whether the gateway
// restarts once the reply is out). A check that refuses sends its own reply
// and the handler does not run; `Check::None` is also for handlers that run
// a check of their own first thing.
//
// The router keeps no state; it runs on the "api" thread only, one request at
// a time.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "api/api.h"
#include "http/message.h"

namespace kovan_gateway::api {

using ApiStatePtr = std::shared_ptr<ApiState>;

// What a handler gives back. Converts from a plain reply.
struct RouteReply {
  RouteReply(kovan::http::Response r) : response(std::move(r)) {}  // NOLINT: implicit on purpose
  static RouteReply then_restart(kovan::http::Response r) {
    RouteReply out(std::move(r));
    out.restart_after_send = true;
    return out;
  }
  kovan::http::Response response;
  // Restart the gateway once the reply has been sent (a saved settings form).
  bool restart_after_send = false;
};

using RouteHandler = RouteReply (*)(const ApiStatePtr& state, kovan::http::Request& request);

// The access check of a route, run before its handler (see access.h).
enum class Check : uint8_t {
  None,                 // no check, or the handler runs its own first thing
  LocalOrAdmin,         // is_local_dashboard_request, else require_admin with `refusal`
  Admin,                // require_admin with `refusal`
  DashboardCsrf,        // check_dashboard_csrf, else 403 {"ok": false, "error": refusal}
  DashboardOrAdmin,     // require_dashboard_or_admin
  DashboardOrPassword,  // require_dashboard_or_password with `refusal` (403) and `wrong_password` (401)
};

enum class RouteMethod : uint8_t { Get, Post, GetOrPost };

struct Route {
  RouteMethod method;
  std::string_view path;
  Check check;
  RouteHandler handler;
  std::string_view refusal = {};
  std::string_view wrong_password = {};
};

// A wallet operation: POST "/api/wallet/" + operation. The handler gets the
// request's body already parsed (always a JSON object) and may take secrets
// out of it (wallet::take_secret); once it returns, every string of the
// parsed body and the raw body are wiped, since any of them may have held a
// passphrase or a backup text.
using WalletHandler = RouteReply (*)(const ApiStatePtr& state, kovan::http::Request& request,
                                     nlohmann::ordered_json& body);

struct WalletRoute {
  std::string_view operation;  // "backup", "send/prepare", ...
  Check check;                 // run after the wallet request check and the body parse
  WalletHandler handler;
  std::string_view refusal = {};
  std::string_view wrong_password = {};
};

// The tables (routes.cpp).
std::span<const Route> dashboard_routes();
std::span<const WalletRoute> wallet_routes();

inline constexpr std::string_view kWalletPrefix = "/api/wallet/";

// Runs one check; none to go on, or the refusal reply.
std::optional<kovan::http::Response> run_check(Check check, std::string_view refusal, std::string_view wrong_password,
                                               const ApiState& state, const kovan::http::Request& request);

// The wallet request check: "X-Tovik-Wallet" exactly "1", a JSON
// "Content-Type", and an "Origin" (when sent) whose authority equals "Host"
// (ASCII case ignored, port included).
bool check_wallet_request(const kovan::http::Request& request);

// The path without every leading copy of "/api/wallet/".
std::string_view wallet_operation(std::string_view path);

// The reply for one request, before the frame headers.
RouteReply dispatch(const ApiStatePtr& state, kovan::http::Request& request);

// "X-Frame-Options: DENY" and "Content-Security-Policy: frame-ancestors
// 'none'", after the handler's own headers.
void add_frame_headers(kovan::http::Response& response);

// Dispatches, adds the frame headers and sends exactly one reply (a failed
// send is dropped); restarts the gateway afterwards when the handler asked.
void route_request(const ApiStatePtr& state, kovan::http::Request& request);

}  // namespace kovan_gateway::api

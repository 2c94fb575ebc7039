/*
 * Turns each dashboard request into one reply: route_request takes the reply from dispatch, adds
 * the frame headers, sends it and restarts the gateway if the handler asked for that. dispatch
 * searches the route table first and hands over to dispatch_wallet only for a POST under the
 * wallet prefix that no entry matched. Both call run_check before a handler, and a refusal is
 * returned in the handler's place. The functions share no state of their own; what they need comes
 * in with the ApiState and the request.
 */
#include "api/router.h"

#include "api/access.h"
#include "http/helpers.h"
#include "rpc/rpc_client.h"
#include "settings/restart.h"
#include "util/text.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

namespace {

// How long the reply of a request that restarts the gateway may take to go
// out before the restart goes ahead anyway.
constexpr std::chrono::seconds kRestartReplyWait{5};

bool method_matches(RouteMethod route, http::Method method) {
  switch (route) {
    case RouteMethod::Get:
      return method == http::Method::Get;
    case RouteMethod::Post:
      return method == http::Method::Post;
    case RouteMethod::GetOrPost:
      return method == http::Method::Get || method == http::Method::Post;
  }
  return false;
}

// Wipes the parsed body, the raw text and the request's own copies when the
// wallet request is done with, whatever path it took.
struct WipeWalletBody {
  http::Request& request;
  std::string& text;
  nlohmann::ordered_json& body;
  ~WipeWalletBody() {
    kovan::rpc::wipe_json(body);
    kovan::rpc::wipe_string(text);
    request.wipe_body();
  }
};

// The header check comes first, so a request that fails it is refused before its body is read or
// parsed.
RouteReply dispatch_wallet(const ApiStatePtr& state, http::Request& request, std::string_view path) {
  if (!check_wallet_request(request)) return error_response(403, "Refused: not from this dashboard.");
  std::string text = http::read_body(request);
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(text, nullptr, false);
  // Declared after text and body, so it is destroyed before them and its references are still
  // valid when it wipes. Every return below passes through it, including the 400 for text that
  // does not parse: parse then gives a discarded value, which is not an object.
  WipeWalletBody wipe{request, text, body};
  if (!body.is_object()) return error_response(400, "Bad request body.");
  const std::string_view operation = wallet_operation(path);
  for (const auto& op : wallet_routes()) {
    if (op.operation != operation) continue;
    if (auto refusal = run_check(op.check, op.refusal, op.wrong_password, *state, request)) return *refusal;
    return op.handler(state, request, body);
  }
  return http::not_found();
}

}  // namespace

std::optional<http::Response> run_check(Check check, std::string_view refusal, std::string_view wrong_password,
                                        const ApiState& state, const http::Request& request) {
  const config::Config& config = *state.stratum_server->config;
  switch (check) {
    case Check::None:
      return std::nullopt;
    case Check::LocalOrAdmin:
      if (is_local_dashboard_request(request)) return std::nullopt;
      return require_admin(config, request, refusal);
    case Check::Admin:
      return require_admin(config, request, refusal);
    case Check::DashboardCsrf:
      if (check_dashboard_csrf(state, request)) return std::nullopt;
      return error_response(403, refusal);
    case Check::DashboardOrAdmin:
      return require_dashboard_or_admin(state, request);
    case Check::DashboardOrPassword:
      return require_dashboard_or_password(state, request, refusal, wrong_password);
  }
  return std::nullopt;
}

// Browsers do not let a page of another origin send this header or a JSON content type without a
// preflight request. The type is matched as a prefix, so "application/json; charset=utf-8" passes.
bool check_wallet_request(const http::Request& request) {
  auto marker = http::header_value(request, "X-Tovik-Wallet");
  if (!marker || *marker != "1") return false;
  auto content_type = http::header_value(request, "Content-Type");
  if (!content_type || !kovan::to_lower_ascii(*content_type).starts_with("application/json")) return false;
  auto origin = http::header_value(request, "Origin");
  if (!origin) return true;
  auto host = http::header_value(request, "Host");
  if (!host) return false;
  std::string_view authority = *origin;
  if (size_t scheme = authority.find("://"); scheme != std::string_view::npos) authority = authority.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  return kovan::iequals_ascii(authority, *host);
}

// "/api/wallet//api/wallet/backup" loses the prefix twice and gives "backup".
std::string_view wallet_operation(std::string_view path) {
  while (path.starts_with(kWalletPrefix)) path.remove_prefix(kWalletPrefix.size());
  return path;
}

RouteReply dispatch(const ApiStatePtr& state, http::Request& request) {
  const http::Method method = request.method();
  if (method != http::Method::Get && method != http::Method::Post) return http::method_not_allowed();
  const std::string_view path = http::split_target(request.target()).first;
  for (const auto& route : dashboard_routes()) {
    if (route.path != path || !method_matches(route.method, method)) continue;
    if (auto refusal = run_check(route.check, route.refusal, route.wrong_password, *state, request)) return *refusal;
    return route.handler(state, request);
  }
  if (method == http::Method::Post && path.starts_with(kWalletPrefix)) return dispatch_wallet(state, request, path);
  return http::not_found();
}

void add_frame_headers(http::Response& response) {
  response.add_header(http::static_header("X-Frame-Options", "DENY"));
  response.add_header(http::static_header("Content-Security-Policy", "frame-ancestors 'none'"));
}

void route_request(const ApiStatePtr& state, http::Request& request) {
  RouteReply reply = dispatch(state, request);
  add_frame_headers(reply.response);
  request.respond(std::move(reply.response));
  // respond took only the response, so the flag is still valid here. The wait comes before the
  // restart because restarting at once could cut off the reply.
  if (reply.restart_after_send) {
    request.wait_sent(kRestartReplyWait);
    settings::restart_self();
  }
}

}  // namespace kovan_gateway::api

/*
 * Runs a small HTTP server for the home network and answers its requests from the shared ApiState.
 * start_lan_view binds the port and gives a copy of the server handle to a thread running
 * lan_serve_loop, which passes each request to handle_lan_request. That function applies the gate
 * checks and only then asks lan_route for the page or the JSON. The handle kept in LAN_VIEW_SERVER
 * is what stop_lan_view uses to end the loop.
 */
#include "api/lan_view.h"

#include <fmt/format.h>

#include "api/json_writer.h"
#include "api/lan_checks.h"
#include "api/pages.h"
#include "http/helpers.h"
#include "settings/document.h"
#include "util/sync.h"
#include "util/thread.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

namespace {

// The view's routes; none is for a refusal of the gate.
http::Response lan_route(ApiState& state, http::Request& request, const SnapshotSeams& seams) {
  if (request.method() != http::Method::Get) return http::method_not_allowed();
  const auto [path, query] = http::split_path_query(request);
  // The format parameter counts only on "/": "/?format=html" falls through to the page, while
  // "/stats.json?format=html" is still JSON.
  if (path == "/stats.json" || (path == "/" && http::query_param(query, "format") == "json")) {
    return http::respond_with(json_text(lan_status_json(state, seams)), "application/json");
  }
  if (path == "/") return http::html_response(dashboard_page());
  return http::not_found();
}

}  // namespace

http::ServerOptions lan_view_server_options() {
  http::ServerOptions o;
  o.thread_name = "api-lan-http";
  o.max_body = 16 * 1024;
  return o;
}

std::optional<std::string> start_lan_view(std::shared_ptr<ApiState> state, uint16_t port) {
  auto slot = kovan::lock_or_recover(LAN_VIEW_SERVER);
  if (*slot) return std::nullopt;
  auto server = http::bind_server("0.0.0.0", port, lan_view_server_options());
  if (!server) return fmt::format("could not listen on port {}: {}", port, server.error());
  auto running = std::make_shared<LanViewServer>(*server);
  // The slot is filled only after the thread has started, so neither failure return leaves a
  // server in it.
  if (auto failure = kovan::try_spawn_named(
          "api-lan", [server = *server, state = std::move(state)] { lan_serve_loop(server, state); })) {
    // No thread will receive from this server, so it is unblocked here to give up the port it has
    // already bound.
    running->server.unblock();
    return fmt::format("could not start the phone view: {}", *failure);
  }
  *slot = std::move(running);
  return std::nullopt;
}

void stop_lan_view() {
  std::shared_ptr<LanViewServer> running;
  {
    auto slot = kovan::lock_or_recover(LAN_VIEW_SERVER);
    running = std::move(*slot);
    slot->reset();
    // Unblocking while the slot is still locked makes a waiting start bind only after the old
    // socket is closed.
    if (running) running->server.unblock();
  }
}

void lan_serve_loop(http::Server server, std::shared_ptr<ApiState> state) {
  while (auto request = server.receive()) handle_lan_request(*state, *request);
}

Json lan_status_json(ApiState& state, const SnapshotSeams& seams) {
  Json out = build_status_snapshot(state, false, seams);
  settings::set_member(out, "csrf", nullptr);
  // Must come before view_only is added: removal moves the last member into the gap, and that has
  // to be csrf.
  settings::remove_member(out, "payout_change");
  settings::set_member(out, "view_only", true);
  return out;
}

void handle_lan_request(ApiState& state, http::Request& request, const SnapshotSeams& seams) {
  if (!is_home_network_peer(request)) {
    request.respond(http::text_response(403, std::string(kLanPeerRefused)));
    return;
  }
  if (has_proxy_header(request)) {
    request.respond(http::text_response(403, std::string(kLanProxyRefused)));
    return;
  }
  if (!has_acceptable_lan_host(request)) {
    request.respond(http::text_response(421, std::string(kLanHostRefused)));
    return;
  }
  http::Response response = lan_route(state, request, seams);
  // Added after routing, so 404 and 405 replies carry these headers too, while the refusals above
  // return without them.
  response.add_header(http::static_header("X-Frame-Options", "DENY"));
  response.add_header(http::static_header("Referrer-Policy", "no-referrer"));
  request.respond(std::move(response));
}

}  // namespace kovan_gateway::api

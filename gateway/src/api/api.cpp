/*
 * Brings up the dashboard's services around one `ApiState`. The dashboard API and the miner lookup
 * follow the same path: the port is bound on the caller's thread, so a failed bind is logged and
 * starts no thread, and then a named thread takes the server and answers requests in a loop. Those
 * threads hold their own shared reference to the state, so it lives as long as they do. The
 * hashrate sampler runs only beside a bound dashboard API and shares the history with it through
 * the history's lock.
 */
#include "api/api.h"

#include <array>
#include <chrono>
#include <cstdlib>

#include "api/install_facts.h"
#include "api/lan_firewall.h"
#include "api/lan_view.h"
#include "api/miner_lookup.h"
#include "api/router.h"
#include "api/wallet/wallet_send.h"
#include "api/wallet_routes.h"
#include "http/helpers.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/random.h"
#include "util/thread.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

namespace {

constexpr const char* kTarget = "kovan_gateway::api";
constexpr std::chrono::seconds kSampleEvery{60};

http::ServerOptions dashboard_server_options() {
  http::ServerOptions o;
  o.thread_name = "api-http";
  // The facility's own refusals (a request over its caps) are dashboard
  // replies too.
  o.refusal_headers = {http::static_header("X-Frame-Options", "DENY"),
                       http::static_header("Content-Security-Policy", "frame-ancestors 'none'")};
  return o;
}

// The network view's start-up step: when `api.lan_view` is set (and the
// gateway does not run in a container, and its port is neither 0 nor the
// dashboard's), open the firewall rule and start the view, logging the
// outcome. The rule stays in place when the start fails.
void start_lan_view_at_startup(const std::shared_ptr<ApiState>& state) {
  const auto& api = state->stratum_server->config->api;
  if (!api.lan_view) return;
  if (is_containerized()) {
    KLOG_WARN(kTarget, "LAN view is not started inside a container: use the platform's own app link instead");
    return;
  }
  // Port 0 means off, as it does for the other services. The dashboard's own port is refused even
  // when the dashboard failed to bind it. Neither case is logged.
  if (api.lan_view_port == 0 || api.lan_view_port == api.listen_port) return;
  const std::string firewall = open_lan_firewall(true, api.lan_view_port);
  // A value here is the failure text; an empty result means the view is listening.
  if (auto failure = start_lan_view(state, api.lan_view_port)) {
    KLOG_WARN(kTarget, "{}", *failure);
    return;
  }
  KLOG_INFO(kTarget, "LAN view (view-only, private addresses only) listening on port {} (firewall: {})",
            api.lan_view_port, firewall);
}

}  // namespace

std::string new_token() {
  std::array<uint8_t, 16> bytes{};
  kovan::random_fill(bytes);
  return kovan::to_hex(bytes);
}

std::optional<http::Server> bind_api_server(std::string_view label, std::string_view host, uint16_t port,
                                            http::ServerOptions options) {
  auto server = http::bind_server(host, port, std::move(options));
  if (!server) {
    KLOG_WARN(kTarget, "could not bind the {} on {}", label, server.error());
    return std::nullopt;
  }
  return std::move(server).value();
}

void sample_hashrate(ApiState& state) {
  // The rate is read before the history is locked, so the lock covers only the push. A rate of 1.5
  // TH/s is stored as 1.5e12.
  const double ths = state.stratum_server->stats().hashrate_ths;
  auto history = kovan::lock_or_recover(state.hashrate_history);
  history->push(kovan::unix_now(), ths * 1e12);
}

void api_serve_loop(http::Server server, std::shared_ptr<ApiState> state) {
  while (auto request = server.receive()) route_request(state, *request);
}

void api_sampler_loop(std::shared_ptr<ApiState> state) {
  for (;;) {
    // The sleep comes first because `start_api` has already taken a sample; the other order would
    // put two points at almost the same moment.
    kovan::SystemClock::instance().sleep_for(kSampleEvery);
    sample_hashrate(*state);
  }
}

void miner_lookup_serve_loop(http::Server server, std::shared_ptr<ApiState> state) {
  while (auto request = server.receive()) serve_miner_lookup(*state, *request);
}

void start_api(std::shared_ptr<ApiState> state) {
  // This runs before any service starts, so no request meets the wallet state without its timing.
  // An unset variable arrives as a null pointer.
  apply_wallet_test_timing(state->wallet_state, std::getenv(wallet::kSendLifetimeEnvVar));
  const auto& api = state->stratum_server->config->api;

  // Port 0 or a failed bind drops only the dashboard API and its sampler; the steps below still
  // run.
  if (api.listen_port == 0) {
    KLOG_INFO(kTarget, "No API port configured. API disabled.");
  } else if (auto server = bind_api_server("API", api.listen_addr, api.listen_port, dashboard_server_options())) {
    KLOG_INFO(kTarget, "API listening on port {}", api.listen_port);
    // The history holds a point before the first request.
    sample_hashrate(*state);
    kovan::spawn_named("api-sampler", [state] { api_sampler_loop(state); });
    kovan::spawn_named("api", [server = *server, state] { api_serve_loop(server, state); });
  }

  start_lan_view_at_startup(state);

  // This return ends the whole function, so a service added after it would depend on the miner
  // port being set.
  if (api.miner_listen_port == 0) return;
  http::ServerOptions options;
  options.thread_name = "api-miner-http";
  // Nothing here reads a body.
  options.max_body = 16 * 1024;
  if (auto server = bind_api_server("miner lookup API", api.miner_listen_addr, api.miner_listen_port, options)) {
    KLOG_INFO(kTarget, "Miner lookup API listening on port {}", api.miner_listen_port);
    kovan::spawn_named("api-miner", [server = *server, state] { miner_lookup_serve_loop(server, state); });
  }
}

}  // namespace kovan_gateway::api

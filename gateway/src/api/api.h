// The dashboard's shared state and the start of its HTTP services.
//
// `ApiState` is built once by start-up and then shared, by reference
// counting, with every thread and handler of the dashboard; only the
// hashrate history and the mutexes inside `wallet_state` change after that.
//
// `start_api` (called once, before the template thread starts) starts, from
// the `api` section: the dashboard API on its own server and "api" thread,
// with the "api-sampler" thread that adds a hashrate sample every 60 s; the
// network view; and the miner lookup API on its "api-miner" thread. A service
// that cannot be bound is logged and left off; nothing is stopped again.
// Each service answers one request at a time on its thread; its server's own
// I/O thread accepts and reads the requests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/wallet/wallet_state.h"
#include "http/server.h"
#include "rpc/rpc_client.h"
#include "stratum/server.h"
#include "util/clock.h"
#include "util/history.h"
#include "util/sync.h"
#include "work/last_node_error.h"
#include "work/template_signal.h"

namespace kovan_gateway::api {

struct ApiState {
  std::string csrf_token;
  std::string config_path;  // exactly as typed on the command line
  kovan::SteadyTime started_at;
  std::shared_ptr<stratum::StratumServer> stratum_server;
  // The node client and the template wake-up signal; the Stratum server
  // below the dashboard no longer carries them.
  kovan::rpc::RpcClient node;
  std::shared_ptr<TemplateSignal> template_signal;
  std::shared_ptr<LastNodeError> last_node_error;
  wallet::WalletState wallet_state;
  kovan::Mutex<kovan::History> hashrate_history;

  ApiState(std::string csrf_token, std::string config_path, kovan::SteadyTime started_at,
           std::shared_ptr<stratum::StratumServer> stratum_server, kovan::rpc::RpcClient node,
           std::shared_ptr<TemplateSignal> template_signal, std::shared_ptr<LastNodeError> last_node_error,
           std::string wallet_name, const kovan::Clock& wallet_clock = kovan::SystemClock::instance())
      : csrf_token(std::move(csrf_token)),
        config_path(std::move(config_path)),
        started_at(started_at),
        stratum_server(std::move(stratum_server)),
        node(std::move(node)),
        template_signal(std::move(template_signal)),
        last_node_error(std::move(last_node_error)),
        wallet_state(std::move(wallet_name), wallet_clock) {}
};

// 32 lower-case hexadecimal characters from 16 random bytes.
std::string new_token();

void start_api(std::shared_ptr<ApiState> state);

// The server for one service on the first listen candidate that binds, or
// none after the warning "could not bind the {label} on {failure}".
std::optional<kovan::http::Server> bind_api_server(std::string_view label, std::string_view host, uint16_t port,
                                                   kovan::http::ServerOptions options = {});

// Appends (unix_now, the Stratum server's hashrate in H/s) to the history.
void sample_hashrate(ApiState& state);

// Body of "api": routes every request until the server stops receiving.
void api_serve_loop(kovan::http::Server server, std::shared_ptr<ApiState> state);

// Body of "api-sampler": every 60 s, a sample. Never returns.
[[noreturn]] void api_sampler_loop(std::shared_ptr<ApiState> state);

// Body of "api-miner": answers every request with `serve_miner_lookup`
// until the server stops receiving.
void miner_lookup_serve_loop(kovan::http::Server server, std::shared_ptr<ApiState> state);

}  // namespace kovan_gateway::api

// Test fixtures of the dashboard: an `ApiState` over a Stratum server with
// a given configuration and the pool link's shared state, which holds a
// node client that reaches nothing and the template signal the routes post
// to (`stratum_server->orvel->template_signal`).
#pragma once

#include <memory>

#include "api/api.h"
#include "config/config.h"
#include "orvel/shared.h"
#include "rpc/rpc_client.h"
#include "stratum/server.h"
#include "work/template_signal.h"

namespace kovan_gateway::api {

inline constexpr const char* kTestToken = "00112233445566778899aabbccddeeff";

inline std::shared_ptr<ApiState> make_test_api_state(config::Config config = config::config_default()) {
  auto cfg = std::make_shared<const config::Config>(std::move(config));
  auto node = kovan::rpc::RpcClient::create("http://127.0.0.1:1", "Basic eDp5", std::nullopt);
  auto pool =
      orvel::OrvelShared::create(cfg->orvel.protocol_job_slots, 64, TemplateSignal::create(), std::move(node).value());
  auto server = stratum::StratumServer::create(cfg, pool, {});
  return std::make_shared<ApiState>(kTestToken, "orvel_gateway_config.json", kovan::SystemClock::instance().steady(),
                                    server, LastNodeError::create(), cfg->bitcoind.wallet_name);
}

}  // namespace kovan_gateway::api

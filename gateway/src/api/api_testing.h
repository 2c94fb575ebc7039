// Test fixtures of the dashboard: an `ApiState` over a Stratum server with
// a given configuration, a node client that reaches nothing, and the
// template signal the routes post to.
#pragma once

#include <memory>

#include "api/api.h"
#include "config/config.h"
#include "rpc/rpc_client.h"
#include "stratum/server.h"
#include "work/template_signal.h"

namespace kovan_gateway::api {

inline constexpr const char* kTestToken = "00112233445566778899aabbccddeeff";

inline std::shared_ptr<ApiState> make_test_api_state(config::Config config = config::config_default()) {
  auto cfg = std::make_shared<const config::Config>(std::move(config));
  auto node = kovan::rpc::RpcClient::create("http://127.0.0.1:1", "Basic eDp5", std::nullopt);
  auto server = stratum::StratumServer::create(cfg, nullptr, {});
  return std::make_shared<ApiState>(kTestToken, "orvel_gateway_config.json", kovan::SystemClock::instance().steady(),
                                    server, std::move(node).value(), TemplateSignal::create(), LastNodeError::create(),
                                    cfg->bitcoind.wallet_name);
}

// The same over a given node client (a ScriptedNode's), a wallet clock and
// a configuration file path.
inline std::shared_ptr<ApiState> make_test_api_state(config::Config config, kovan::rpc::RpcClient node,
                                                     const kovan::Clock& wallet_clock,
                                                     std::string config_path = "orvel_gateway_config.json") {
  auto cfg = std::make_shared<const config::Config>(std::move(config));
  auto server = stratum::StratumServer::create(cfg, nullptr, {});
  return std::make_shared<ApiState>(kTestToken, std::move(config_path), wallet_clock.steady(), server, std::move(node),
                                    TemplateSignal::create(), LastNodeError::create(), cfg->bitcoind.wallet_name,
                                    wallet_clock);
}

}  // namespace kovan_gateway::api

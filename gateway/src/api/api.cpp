#include "api/api.h"

#include <array>

#include "util/hex.h"
#include "util/log.h"
#include "util/random.h"

namespace kovan_gateway::api {

namespace {
constexpr const char* kTarget = "kovan_gateway::api";
}

std::string new_token() {
  std::array<uint8_t, 16> bytes{};
  kovan::random_fill(bytes);
  return kovan::to_hex(bytes);
}

void start_api(std::shared_ptr<ApiState> state) {
  const auto& api = state->stratum_server->config->api;
  if (api.listen_port == 0) {
    KLOG_INFO(kTarget, "No API port configured. API disabled.");
  } else {
    KLOG_WARN(kTarget, "API port {} is configured, but this build has no dashboard; API disabled.", api.listen_port);
  }
}

}  // namespace kovan_gateway::api

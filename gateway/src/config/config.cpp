#include "config/config.h"

namespace kovan_gateway::config {

Config config_default() { return Config{}; }
Stratum stratum_defaults() { return Stratum{}; }
Orvel orvel_defaults() { return Orvel{}; }

kovan::Result<Config, std::string> deserialize_config(std::string_view) {
  return kovan::Err(std::string("configuration reader not built yet"));
}

kovan::Result<Config, std::string> load_config(std::string_view bytes) { return deserialize_config(bytes); }

std::optional<std::string> check_username_modifiers(Config&) { return std::nullopt; }

kovan::Result<PoolPubkey, std::string> parse_pool_pubkey(std::string_view) {
  return kovan::Err(std::string("not built yet"));
}

}  // namespace kovan_gateway::config

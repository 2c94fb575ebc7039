// The configuration the ground shares' jobs are built with: the defaults and
// the stored settings values. tools/grind.cpp builds the jobs it searches
// on with it, and the share tests rebuild the same jobs with it, so the two
// cannot drift apart. Header only; used only by test, benchmark and tool
// executables. Pure.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "util/hex.h"

namespace kovan_gateway::stratum::testing {

inline std::shared_ptr<config::Config> ground_settings_config(const nlohmann::ordered_json& settings) {
  auto cfg = std::make_shared<config::Config>(config::config_default());
  cfg->mining.pool_address = settings.at("pool_address").get<std::string>();
  cfg->pool_script = *kovan::from_hex(settings.at("pool_script").get<std::string>());
  cfg->mining.coinbase_tag_primary = settings.at("coinbase_tag_primary").get<std::string>();
  cfg->mining.coinbase_tag_secondary = settings.at("coinbase_tag_secondary").get<std::string>();
  cfg->mining.coinbase_unique_id = settings.at("coinbase_unique_id").get<uint32_t>();
  cfg->orvel.protocol_job_slots = settings.at("protocol_job_slots").get<uint64_t>();
  cfg->stratum.vardiff_min = settings.at("vardiff_min").get<uint64_t>();
  return cfg;
}

}  // namespace kovan_gateway::stratum::testing

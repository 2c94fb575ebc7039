/*
 * Handles the two switches in the same stages: sole_member takes the one value out of the body, a
 * wrong shape or type ends in a 400 before anything is touched, then the server's atomic and the
 * configuration file are both written. The preset is saved before it is stored and the extranonce2
 * flag is stored before it is saved, but in neither does the save's result decide the store.
 * Replies are built from the parsed value, not read back from the server.
 */
#include "api/switch_routes.h"

#include "api/access.h"
#include "api/sole_member.h"
#include "http/helpers.h"
#include "settings/stratum_key.h"
#include "util/log.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

namespace {

constexpr const char* kTarget = "kovan_gateway::api";

// Keeps "save_error" present in each reply, as a JSON null after a good save.
nlohmann::ordered_json error_or_null(const std::optional<std::string>& error) {
  if (error) return *error;
  return nullptr;
}

}  // namespace

std::optional<DiffPreset> diff_preset_named(std::string_view name) {
  for (const DiffPreset& p : kDiffPresets) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}

RouteReply set_diff_preset(const ApiStatePtr& state, http::Request& request) {
  std::optional<DiffPreset> preset;
  // The parsed value dies with this if statement. The preset outlives it because its name views a
  // literal in kDiffPresets, not the request's text.
  if (auto value = sole_member(http::read_body(request), "preset"); value && value->is_string()) {
    preset = diff_preset_named(value->get_ref<const std::string&>());
  }
  if (!preset) return error_response(400, "body must contain only preset: low, medium or high");

  const std::optional<std::string> save_error =
      settings::save_stratum_key(state->config_path, "vardiff_min", preset->vardiff_min);
  // The running floor changes whatever became of the file.
  state->stratum_server->vardiff_min.store(preset->vardiff_min, std::memory_order_relaxed);
  KLOG_INFO(kTarget, "Share difficulty preset set to {} (floor {}) for new miner connections", preset->name,
            preset->vardiff_min);

  nlohmann::ordered_json reply;
  reply["ok"] = true;
  reply["preset"] = preset->name;
  reply["vardiff_min"] = preset->vardiff_min;
  reply["saved"] = !save_error.has_value();
  reply["save_error"] = error_or_null(save_error);
  return http::json_response(reply);
}

RouteReply set_sia4(const ApiStatePtr& state, http::Request& request) {
  auto value = sole_member(http::read_body(request), "enabled");
  // The type is checked strictly before get<bool>, so 1 and "true" are refused and not converted.
  if (!value || !value->is_boolean()) return error_response(400, "body must contain only enabled: true or false");
  const bool enabled = value->get<bool>();

  // Relaxed order is enough for a lone flag that publishes no other data.
  state->stratum_server->sia4_all.store(enabled, std::memory_order_relaxed);
  const std::optional<std::string> save_error =
      settings::save_stratum_key(state->config_path, "sia_4byte_extranonce2", enabled);
  KLOG_INFO(kTarget, "SC1 / Sia 4-byte extranonce2 switched {} for new miner connections", enabled ? "ON" : "OFF");

  nlohmann::ordered_json reply;
  reply["ok"] = true;
  reply["enabled"] = enabled;
  reply["saved"] = !save_error.has_value();
  reply["save_error"] = error_or_null(save_error);
  return http::json_response(reply);
}

}  // namespace kovan_gateway::api

// The dashboard's two quick Stratum switches, POST "/api/diff-preset"
// (`set_diff_preset`) and POST "/api/sia4" (`set_sia4`). Both change the
// running Stratum server at once, without a restart: a single store that
// each miner connection reads when it starts (the difficulty floor) or when
// its miner subscribes (the 4-byte extranonce2), so miners already
// connected keep what they were given. Then they save their one key into the
// configuration file (settings::save_stratum_key) so the choice survives a
// restart; a failed save keeps status 200 and the running change, and is
// reported in "saved" false and "save_error".
//
// Both are guarded in the route table by the dashboard-or-password check with
// the texts below. Run on the "api" thread, one request at a time, so two
// rewrites of the file never overlap.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/router.h"

namespace kovan_gateway::api {

inline constexpr std::string_view kSwitchNoPassword = "Switch this from the dashboard on the mining PC itself.";
inline constexpr std::string_view kWrongAdminPassword = "Wrong admin password.";

struct DiffPreset {
  std::string_view name;
  uint64_t vardiff_min;
};

// In this order; "high" is the default of stratum.vardiff_min.
inline constexpr DiffPreset kDiffPresets[] = {{"low", 1024}, {"medium", 8192}, {"high", 16384}};

// The preset of that exact (case-sensitive) name, or none.
std::optional<DiffPreset> diff_preset_named(std::string_view name);

// Body {"preset": "low" | "medium" | "high"}; reply {"ok", "preset",
// "vardiff_min", "saved", "save_error"}.
RouteReply set_diff_preset(const ApiStatePtr& state, kovan::http::Request& request);

// Body {"enabled": true | false}; reply {"ok", "enabled", "saved",
// "save_error"}.
RouteReply set_sia4(const ApiStatePtr& state, kovan::http::Request& request);

}  // namespace kovan_gateway::api

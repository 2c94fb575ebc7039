// POST "/api/tovik/mode": the pool-mode switch. The body is exactly
// {"mode": "pplns"} or {"mode": "solo"}; the mode is written to
// `orvel.tovik_mode` in the configuration file (the way every dashboard
// rewrite goes: the parsed file edited in place, the new text checked by
// load_config, then saved atomically), and new pool-session settings built
// from the checked text are installed, so the running pool session ends and
// reconnects with the new mode while miners and everything else keep
// running. The running configuration itself is not replaced.
//
// The route's check is Check::DashboardOrPassword with the two texts below.
#pragma once

#include <string_view>

#include "api/router.h"

namespace kovan_gateway::api {

inline constexpr std::string_view kModeShortcut =
    "To change mode, use the Switch Tovik Mode shortcut on this PC's desktop (Linux: sudo tovik-qen switch pplns or "
    "solo).";
inline constexpr std::string_view kModeWrongPassword =
    "Wrong admin password. To change mode, use the Switch Tovik Mode shortcut on this PC's desktop (Linux: sudo "
    "tovik-qen switch pplns or solo).";

RouteReply switch_pool_mode(const ApiStatePtr& state, kovan::http::Request& request);

}  // namespace kovan_gateway::api

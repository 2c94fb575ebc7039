// POST "/cmd": the dashboard's miner commands, sent as an HTML form. The
// route's check is the admin password (Check::Admin); then the form's "csrf"
// field must hold the dashboard token. "kill_client" with a connection id
// disconnects that connection; without a usable id, "empty_thread" (any
// value) disconnects every miner. The reply always sends the browser back
// to "/".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/router.h"

namespace kovan_gateway::api {

inline constexpr std::string_view kCommandsNeedPassword = "Commands require api.admin_password to be set.";

// An unsigned 64-bit decimal number: digits only, one leading "+" allowed,
// none on overflow or for anything else.
std::optional<uint64_t> parse_client_id(std::string_view text);

RouteReply run_client_command(const ApiStatePtr& state, kovan::http::Request& request);

}  // namespace kovan_gateway::api

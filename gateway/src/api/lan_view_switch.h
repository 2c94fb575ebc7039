// POST "/api/lan-view": the network-view switch of this PC's own dashboard
// (route check Check::DashboardCsrf). The body is exactly {"enabled": true}
// or {"enabled": false}. On: the firewall rule is opened, then the view
// started; off: the view is stopped, then the rule deleted. The choice is
// remembered in `api.lan_view` of the configuration file; a failed save is
// reported in the reply ("saved", "save_error") and does not undo the
// switch. Not offered in a container install, nor when `api.lan_view_port`
// is 0 or the dashboard's own port.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/install_facts.h"
#include "api/lan_firewall.h"
#include "api/router.h"

namespace kovan_gateway::api {

inline constexpr std::string_view kLanSwitchRefused =
    "The phone view can only be switched from this PC's own dashboard.";

// Writes `api.lan_view` = `enabled` into the configuration file at
// `config_path` (edited in place, checked by load_config, saved
// atomically). None on success, else "could not read configuration",
// "configuration has no api object", load_config's message or "could not
// write configuration: {}".
std::optional<std::string> update_api_config_section(const std::string& config_path, bool enabled);

// The outside steps of the switch, swappable by tests.
struct LanSwitchSeams {
  const Environment* env = &process_environment();
  const LocalAddressProbe* lan_probe = &default_lan_probe();
  // open_lan_firewall(add, port); the real netsh when empty.
  std::function<std::string(bool add, uint16_t port)> firewall;
};

RouteReply switch_lan_view(const ApiStatePtr& state, kovan::http::Request& request);
RouteReply switch_lan_view_with(const ApiStatePtr& state, kovan::http::Request& request, const LanSwitchSeams& seams);

}  // namespace kovan_gateway::api

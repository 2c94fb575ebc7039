// The settings page's three routes:
//   - GET "/config": the settings page;
//   - GET "/config.json": the settings in force as JSON, with the dashboard
//     token and whether this caller may save ("editable");
//   - POST "/config": the settings form. Only the payout address is saved;
//     a saved change rewrites the configuration file, records the payout
//     change notice and restarts the gateway once the reply is out.
//
// The two GET routes run the router's check (this PC's own browser, else
// the admin password) before their handlers; the save runs its own checks,
// because its first rule (api.modify_conf or this PC's own browser) is its
// alone. All three run on the "api" thread, one request at a time, so two
// saves never overlap.
#pragma once

#include <string_view>

#include "api/router.h"

namespace kovan_gateway::api {

inline constexpr std::string_view kSettingsPageRefusal = "The settings page requires api.admin_password to be set.";
inline constexpr std::string_view kModifyConfRefusal = "Saving settings requires api.modify_conf to be set.";

RouteReply settings_page_route(const ApiStatePtr& state, kovan::http::Request& request);
RouteReply settings_json_route(const ApiStatePtr& state, kovan::http::Request& request);

// Refusals, in order: not this PC's own browser without api.modify_conf
// (403 text); not this PC's own browser without the admin password (403
// text, or 401 with the Basic challenge); no "csrf" form field equal to the
// dashboard token (403 {"ok": false, "errors": [...]}). Then the save, whose
// reply asks for the restart when the file was rewritten.
RouteReply save_settings_route(const ApiStatePtr& state, kovan::http::Request& request);

}  // namespace kovan_gateway::api

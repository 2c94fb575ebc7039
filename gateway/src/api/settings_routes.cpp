/*
 * Serves the settings page and its JSON, and saves the posted form. The handlers read the settings
 * in force from the stratum server, and the file path and form token from the shared state. A save
 * hands its form pairs to the settings code and turns the result into a reply, with a restart when
 * asked.
 */
#include "api/settings_routes.h"

#include "api/access.h"
#include "api/pages.h"
#include "http/helpers.h"
#include "settings/form.h"
#include "util/clock.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

RouteReply settings_page_route(const ApiStatePtr&, http::Request&) { return http::html_response(settings_page()); }

RouteReply settings_json_route(const ApiStatePtr& state, http::Request& request) {
  const config::Config& config = *state->stratum_server->config;
  const bool editable = is_local_dashboard_request(request) || config.api.modify_conf;
  return http::json_response(settings::settings_json(config, state->config_path, state->csrf_token, editable));
}

RouteReply save_settings_route(const ApiStatePtr& state, http::Request& request) {
  const config::Config& config = *state->stratum_server->config;
  const bool local = is_local_dashboard_request(request);
  // Comes before the password check, so the right admin password does not help a remote caller
  // while modify_conf is off.
  if (!config.api.modify_conf && !local) return http::text_response(403, std::string(kModifyConfRefusal));
  if (!local) {
    if (auto refusal = require_admin(config, request, kSettingsPageRefusal)) return *refusal;
  }

  http::QueryPairs pairs = http::parse_query(http::read_body(request));
  bool token_ok = false;
  // Looks at each pair, so a matching token counts even after a wrong one.
  for (const auto& [name, value] : pairs) {
    if (name == "csrf" && constant_time_equal(value, state->csrf_token)) token_ok = true;
  }
  if (!token_ok) return errors_response(403, {std::string(kStaleFormToken)});

  settings::SettingsSaveReply saved =
      settings::save_settings_form_pairs(config, state->config_path, std::move(pairs), kovan::unix_now());
  http::Response reply = http::json_response(saved.body);
  reply.status = static_cast<uint16_t>(saved.status);
  if (saved.restart) return RouteReply::then_restart(std::move(reply));
  return reply;
}

}  // namespace kovan_gateway::api

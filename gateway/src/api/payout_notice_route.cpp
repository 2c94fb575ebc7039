/*
 * Runs the CSRF check before touching the notice file, so a refused request changes nothing; an
 * accepted one answers ok without looking at the outcome of the delete.
 */
#include "api/payout_notice_route.h"

#include "api/access.h"
#include "http/helpers.h"
#include "settings/payout_notice.h"

namespace kovan_gateway::api {

RouteReply dismiss_payout_notice_route(const ApiStatePtr& state, kovan::http::Request& request) {
  if (!check_dashboard_csrf(*state, request)) return error_response(403, kDismissRefusal);
  settings::delete_payout_change_notice(state->config_path);
  return kovan::http::json_response(nlohmann::ordered_json{{"ok", true}});
}

}  // namespace kovan_gateway::api

/*
 * Splits the dismissal in two: a function that decides from a plain bool and fills a JsonReply,
 * and a route that runs the CSRF check and turns that reply into an HTTP response. The first can
 * thus run without a request.
 */
#include "api/payout_notice.h"

#include "api/access.h"
#include "api/api.h"
#include "api/json_edit.h"
#include "http/helpers.h"
#include "settings/payout_notice.h"

namespace kovan_gateway::api {

JsonReply dismiss_payout_notice(const ApiState& state, bool from_own_dashboard) {
  JsonReply reply;
  reply.body = Json::object();
  if (!from_own_dashboard) {
    reply.status = 403;
    append_member(reply.body, "ok", false);
    append_member(reply.body, "error", kDismissRefusal);
    return reply;
  }
  settings::delete_payout_change_notice(state.config_path);
  append_member(reply.body, "ok", true);
  return reply;
}

RouteReply dismiss_payout_notice_route(const ApiStatePtr& state, kovan::http::Request& request) {
  JsonReply reply = dismiss_payout_notice(*state, check_dashboard_csrf(*state, request));
  kovan::http::Response response = kovan::http::json_response(reply.body);
  // The status travels beside the body, so it must be copied for a refusal to go out as 403.
  response.status = reply.status;
  return response;
}

}  // namespace kovan_gateway::api

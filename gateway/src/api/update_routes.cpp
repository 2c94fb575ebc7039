/*
 * Answers the dashboard's update status and update requests by handing the configuration path to
 * the update module and turning its result into a JSON reply; neither handler reads the request.
 */
#include "api/update_routes.h"

#include "api/access.h"
#include "api/install_facts.h"
#include "http/helpers.h"
#include "update/request.h"
#include "util/log.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

namespace {

constexpr const char* kTarget = "kovan_gateway::api";

}  // namespace

RouteReply update_status_route(const ApiStatePtr& state, http::Request& /*request*/) {
  return http::json_response(update::update_status(state->config_path, is_containerized()));
}

RouteReply handle_update_request(const ApiStatePtr& state, http::Request& /*request*/) {
  // The container test comes first, so a refused request leaves no request file behind.
  if (is_containerized()) return error_response(400, kUpdateInContainer);
  if (auto error = update::leave_update_request(state->config_path)) return error_response(500, *error);
  KLOG_INFO(kTarget, "Update requested from the dashboard");
  nlohmann::ordered_json reply;
  reply["ok"] = true;
  return http::json_response(reply);
}

}  // namespace kovan_gateway::api

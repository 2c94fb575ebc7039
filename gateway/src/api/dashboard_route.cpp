/*
 * Answers with the dashboard page as HTML, using neither the state nor the request.
 */
#include "api/dashboard_route.h"

#include "api/pages.h"
#include "http/helpers.h"

namespace kovan_gateway::api {

RouteReply dashboard_route(const ApiStatePtr&, kovan::http::Request&) {
  return kovan::http::html_response(dashboard_page());
}

}  // namespace kovan_gateway::api

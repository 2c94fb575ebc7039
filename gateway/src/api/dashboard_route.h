// GET "/": the dashboard page (the built-in page carries no data; it polls
// "stats.json" for everything it shows).
#pragma once

#include "api/router.h"

namespace kovan_gateway::api {

RouteReply dashboard_route(const ApiStatePtr& state, kovan::http::Request& request);

}  // namespace kovan_gateway::api

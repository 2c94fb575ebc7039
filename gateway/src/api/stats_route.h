// GET "/stats.json" and GET "/": the status snapshot the dashboard polls.
// "/" answers the snapshot only when the query's "format" is exactly "json"
// and the dashboard page otherwise. The dashboard token goes to an admin
// caller (the Basic password) and to this PC's own browser (a loopback peer
// that names a loopback host), and to nobody else.
#pragma once

#include "api/router.h"

namespace kovan_gateway::api {

RouteReply stats_route(const ApiStatePtr& state, kovan::http::Request& request);
RouteReply root_route(const ApiStatePtr& state, kovan::http::Request& request);

}  // namespace kovan_gateway::api

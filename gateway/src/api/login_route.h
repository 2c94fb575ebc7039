// GET "/login": lets a browser present the admin password once. With the
// right Basic credentials it redirects to the dashboard; otherwise (always,
// when no admin password is set) it answers 401 with the Basic challenge so
// that the browser asks for them.
#pragma once

#include "api/router.h"

namespace kovan_gateway::api {

RouteReply login_route(const ApiStatePtr& state, kovan::http::Request& request);

}  // namespace kovan_gateway::api

// GET or POST "/NOTIFY": the node's block-notify hook. It wakes the template
// loop with a block event without a hash (the loop then fetches a template)
// and answers "OK". The body, if any, is not read.
#pragma once

#include "api/router.h"

namespace kovan_gateway::api {

RouteReply notify_route(const ApiStatePtr& state, kovan::http::Request& request);

}  // namespace kovan_gateway::api

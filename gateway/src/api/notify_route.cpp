#include "api/notify_route.h"

#include "http/helpers.h"
#include "orvel/shared.h"

namespace kovan_gateway::api {

RouteReply notify_route(const ApiStatePtr& state, kovan::http::Request&) {
  // The Stratum server reaches the template loop's signal through the pool
  // link's shared state, which start-up builds around it.
  state->stratum_server->orvel->template_signal->post_block_event(std::nullopt);
  return kovan::http::html_response("OK");
}

}  // namespace kovan_gateway::api

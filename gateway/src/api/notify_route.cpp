/*
 * Posts the block event before building the reply; the request stays unnamed because nothing in it
 * is used.
 */
#include "api/notify_route.h"

#include "http/helpers.h"

namespace kovan_gateway::api {

RouteReply notify_route(const ApiStatePtr& state, kovan::http::Request&) {
  state->template_signal->post_block_event(std::nullopt);
  return kovan::http::html_response("OK");
}

}  // namespace kovan_gateway::api

/*
 * Turns the result of check_basic_auth into a redirect or a challenge and stores no session, since
 * browsers resend Basic credentials by themselves once the user has entered them.
 */
#include "api/login_route.h"

#include "api/access.h"
#include "http/helpers.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

RouteReply login_route(const ApiStatePtr& state, http::Request& request) {
  if (check_basic_auth(*state->stratum_server->config, request)) {
    http::Response r = http::text_response(302, "");
    r.add_header(http::static_header("Location", "/"));
    return r;
  }
  http::Response r = http::text_response(401, std::string(kAdminRequired));
  r.add_header(http::static_header("WWW-Authenticate", kBasicChallenge));
  return r;
}

}  // namespace kovan_gateway::api

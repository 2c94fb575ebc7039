#include "api/stats_route.h"

#include "api/access.h"
#include "api/pages.h"
#include "api/snapshot.h"
#include "http/helpers.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

RouteReply stats_route(const ApiStatePtr& state, http::Request& request) {
  StatsCaller caller;
  caller.admin_authorized = check_basic_auth(*state->stratum_server->config, request);
  // A loopback peer alone is not enough: a page of another site whose name
  // resolves to 127.0.0.1 reaches the dashboard from this PC's browser too,
  // and must not read the token. This PC's own page names a loopback host.
  caller.loopback_peer = token_may_be_shown(request);
  // The document is megabytes with thousands of miners: written straight
  // to text, by a writer that gives the library's text.
  return http::respond_with(stats_json_text(*state, caller), "application/json");
}

RouteReply root_route(const ApiStatePtr& state, http::Request& request) {
  const auto [path, query] = http::split_path_query(request);
  if (http::query_param(query, "format") == "json") return stats_route(state, request);
  return http::html_response(dashboard_page());
}

}  // namespace kovan_gateway::api

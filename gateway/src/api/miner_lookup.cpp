#include "api/miner_lookup.h"

#include "http/helpers.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

void serve_miner_lookup(const ApiState&, http::Request& request) {
  if (request.method() != http::Method::Get) {
    request.respond(http::method_not_allowed());
    return;
  }
  request.respond(http::not_found());
}

}  // namespace kovan_gateway::api

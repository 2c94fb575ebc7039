/*
 * Carries out a posted miner command: the form is read once, its token is checked before anything
 * acts, and at most one command runs.
 */
#include "api/client_commands.h"

#include "api/access.h"
#include "http/helpers.h"
#include "util/log.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

namespace {

constexpr const char* kTarget = "kovan_gateway::api";

}  // namespace

std::optional<uint64_t> parse_client_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `value` never wraps: after 1844674407370955161 a final 5 gives
    // exactly UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

RouteReply run_client_command(const ApiStatePtr& state, http::Request& request) {
  const std::string form = http::read_body(request);
  const auto token = http::query_param(form, "csrf");
  if (!token || !constant_time_equal(*token, state->csrf_token)) {
    return http::text_response(403, std::string(kStaleFormToken));
  }
  const auto kill = http::query_param(form, "kill_client");
  // A well-formed id that matches no connection still takes this branch, so it never falls through
  // to disconnecting everyone.
  if (auto id = kill ? parse_client_id(*kill) : std::nullopt) {
    if (state->stratum_server->disconnect_client(*id)) KLOG_INFO(kTarget, "API kill request for client {}", *id);
  } else if (http::query_param(form, "empty_thread")) {
    state->stratum_server->disconnect_all_clients();
  }
  http::Response r = http::text_response(302, "");
  r.add_header(http::static_header("Location", "/"));
  return r;
}

}  // namespace kovan_gateway::api

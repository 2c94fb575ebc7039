/*
 * Sorts requests into admitted and refused by looking at the peer address, a few headers and the
 * configured password. Small tests on one value (a loopback peer, a loopback name, an equal
 * secret) are combined into the dashboard checks, and the `require_*` functions turn those checks
 * into either nothing or a finished reply. A handler has to call them before it acts and return
 * the reply when there is one. The token and the configuration are read from the arguments on each
 * call and nothing is kept in between.
 */
#include "api/access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>

#include <cstring>

#include "http/helpers.h"
#include "util/text.h"
#include "util/utf8_lossy.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

namespace {

constexpr std::string_view kNeedsDashboard = "This needs this PC's own dashboard, or the gateway admin password.";

// The standard alphabet with canonical padding; none for anything else.
std::optional<std::string> base64_decode(std::string_view text) {
  // Four characters give at most three bytes, and the extra 3 cover what the division drops:
  // "dTpwdw==" has 8 characters, gets room for 9 bytes and fills 4.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Given an end pointer, sodium reports success even when it stops early at a foreign character,
  // so text left over after the padding has to be refused here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// A missing header passes because browsers leave these out of many requests. The value is not
// trimmed here, and the "null" that a browser sends for an opaque origin fails as a host name.
bool header_names_loopback(const http::Request& request, std::string_view name) {
  auto value = http::header_value(request, name);
  return !value || is_loopback_host(host_of(*value));
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The lengths must count by themselves: the loop reads 0 past the shorter end, so "" and a
  // single zero byte would otherwise look equal. Here they give 0 ^ 1 = 1.
  size_t diff = a.size() ^ b.size();
  const size_t n = std::max(a.size(), b.size());
  // volatile keeps the compiler from stopping at the first difference.
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    acc = acc | static_cast<unsigned char>(x ^ y);
  }
  return (diff | acc) == 0;
}

std::string_view host_of(std::string_view value) {
  std::string_view rest = value;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return rest;
    // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give "::1".
    return rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

bool is_loopback_host(std::string_view host) { return host == "::1" || host == "127.0.0.1" || host == "localhost"; }

bool is_loopback_peer(const http::Request& request) {
  const auto& peer = request.peer();
  if (!peer) return false;
  if (peer->family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer->storage);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer->family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer->storage);
    return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  }
  return false;
}

bool check_basic_auth(const config::Config& config, const http::Request& request) {
  const std::string& password = config.api.admin_password;
  // This has to come first: credentials such as "u:" carry an empty password, which would equal an
  // unset one.
  if (password.empty()) return false;
  auto value = http::header_value(request, "Authorization");
  if (!value || value->size() < 6 || value->compare(0, 6, "Basic ") != 0) return false;
  auto decoded = base64_decode(kovan::trim(std::string_view(*value).substr(6)));
  if (!decoded) return false;
  const std::string text = kovan::utf8_lossy(*decoded);
  // Only the first colon separates, so a password may contain colons but a user name may not.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return constant_time_equal(std::string_view(text).substr(colon + 1), password);
}

bool is_local_dashboard_request(const http::Request& request) {
  if (!is_loopback_peer(request)) return false;
  auto host = http::header_value(request, "Host");
  if (!host || !is_loopback_host(host_of(kovan::trim(*host)))) return false;
  return header_names_loopback(request, "Origin") && header_names_loopback(request, "Referer");
}

bool check_dashboard_csrf(const ApiState& state, const http::Request& request) {
  if (!is_loopback_peer(request)) return false;
  if (!header_names_loopback(request, "Origin")) return false;
  auto token = http::header_value(request, kTokenHeader);
  return token && constant_time_equal(*token, state.csrf_token);
}

bool token_may_be_shown(const http::Request& request) {
  if (!is_loopback_peer(request)) return false;
  auto host = http::header_value(request, "Host");
  return host && is_loopback_host(host_of(kovan::trim(*host)));
}

std::optional<http::Response> require_admin(const config::Config& config, const http::Request& request,
                                            std::string_view refusal) {
  // No credentials could succeed here, so the reply carries no challenge and a browser does not
  // prompt for a password in vain.
  if (config.api.admin_password.empty()) return http::text_response(403, std::string(refusal));
  if (check_basic_auth(config, request)) return std::nullopt;
  http::Response r = http::text_response(401, std::string(kAdminRequired));
  r.add_header(http::static_header("WWW-Authenticate", kBasicChallenge));
  return r;
}

std::optional<http::Response> require_dashboard_or_admin(const ApiState& state, const http::Request& request) {
  // The running configuration is reached through the stratum server, so that pointer must be set
  // before a request gets here.
  const config::Config& config = *state.stratum_server->config;
  if (check_dashboard_csrf(state, request) || check_basic_auth(config, request)) return std::nullopt;
  const std::string message = config.api.admin_password.empty()
                                  ? std::string(kNeedsDashboard)
                                  : fmt::format("Wrong or missing admin password. {}", kNeedsDashboard);
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["error"] = message;
  body["needs_admin"] = true;
  http::Response r = http::json_response(body);
  r.status = 401;
  return r;
}

std::optional<http::Response> require_dashboard_or_password(const ApiState& state, const http::Request& request,
                                                            std::string_view no_password,
                                                            std::string_view wrong_password) {
  // The token is tried before the password setting is looked at, which keeps the dashboard usable
  // on a gateway without a password.
  if (check_dashboard_csrf(state, request)) return std::nullopt;
  const config::Config& config = *state.stratum_server->config;
  if (config.api.admin_password.empty()) return error_response(403, no_password);
  if (check_basic_auth(config, request)) return std::nullopt;
  return error_response(401, wrong_password);
}

http::Response error_response(uint16_t status, std::string_view text) {
  // The ordered JSON type writes keys in the order they are assigned, so moving these lines
  // changes the body's text.
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["error"] = text;
  http::Response r = http::json_response(body);
  r.status = status;
  return r;
}

http::Response errors_response(uint16_t status, std::vector<std::string> texts) {
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["errors"] = std::move(texts);
  http::Response r = http::json_response(body);
  r.status = status;
  return r;
}

// The host goes in unchanged, so an IPv6 address must arrive already in brackets to give a valid
// URL.
std::string http_url(std::string host, uint16_t port) { return fmt::format("http://{}:{}", host, port); }

}  // namespace kovan_gateway::api

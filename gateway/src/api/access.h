// Who may do what on the dashboard API. Two kinds of caller are trusted: the
// browser of the mining PC itself, and whoever knows `api.admin_password`
// (HTTP Basic; an empty password means there is no admin access at all).
//
// "This PC's own dashboard" takes three signs: the request came over the
// loopback interface; the browser's own "Host", "Origin" and "Referer" name a
// loopback host, so a page of another site, or a name that merely resolves to
// 127.0.0.1, cannot pass; and for state-changing calls the dashboard token in
// "X-Tovik-Csrf". A peer that reached a dual-stack listener as an
// IPv4-mapped address is judged by its IPv4 address (the server facility
// reports it so).
//
// Plain functions of the request, the running configuration and the token;
// no state, safe on any thread. `require_*` give none to go on, or the
// refusal that the handler sends instead of doing anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "config/config.h"
#include "http/message.h"

namespace kovan_gateway::api {

inline constexpr std::string_view kTokenHeader = "X-Tovik-Csrf";
inline constexpr std::string_view kAdminRequired = "This action requires admin access.";
inline constexpr std::string_view kBasicChallenge = "Basic realm=\"ORVEL Gateway\"";
// The refusal of an HTML form (settings, miner commands) without the
// dashboard token in its "csrf" field.
inline constexpr std::string_view kStaleFormToken = "Missing or stale form token.";

// Equal byte strings, in time that depends only on the longer length.
bool constant_time_equal(std::string_view a, std::string_view b);

// The host part of a "Host", "Origin" or "Referer" value: after any "://",
// the text inside a leading "[...]" (the whole text when no "]" follows),
// else the text before the first ":". A path is not cut off.
std::string_view host_of(std::string_view value);

// "::1", "127.0.0.1" or "localhost", byte for byte.
bool is_loopback_host(std::string_view host);

// A peer in 127.0.0.0/8 or exactly ::1; a request without a peer is never
// loopback.
bool is_loopback_peer(const kovan::http::Request& request);

// The request carries "Authorization: Basic ..." with the admin password
// (any user name); false whenever no admin password is set.
bool check_basic_auth(const config::Config& config, const kovan::http::Request& request);

// A page request of this PC's own browser: loopback peer, a loopback "Host"
// (trimmed), and "Origin" and "Referer" loopback when present.
bool is_local_dashboard_request(const kovan::http::Request& request);

// A state-changing call of this PC's own dashboard: loopback peer, a
// loopback "Origin" when present, and the dashboard token in "X-Tovik-Csrf"
// exactly as received.
bool check_dashboard_csrf(const ApiState& state, const kovan::http::Request& request);

// Whether a reply may carry the dashboard token: only to a loopback peer
// whose "Host" names a loopback host, so a page of another site whose name
// resolves to 127.0.0.1 never reads it.
bool token_may_be_shown(const kovan::http::Request& request);

// No admin password: 403 with `refusal` as plain text. Wrong or missing
// credentials: 401 kAdminRequired with the Basic challenge.
std::optional<kovan::http::Response> require_admin(const config::Config& config, const kovan::http::Request& request,
                                                   std::string_view refusal);

// For the node wallet operations: the dashboard's token or the admin
// password, else 401 {"ok": false, "error": ..., "needs_admin": true}.
std::optional<kovan::http::Response> require_dashboard_or_admin(const ApiState& state,
                                                                const kovan::http::Request& request);

// For the dashboard's quick actions: the dashboard's token, else the admin
// password; 403 {"ok": false, "error": no_password} when none is set, 401
// {"ok": false, "error": wrong_password} when the credentials fail.
std::optional<kovan::http::Response> require_dashboard_or_password(const ApiState& state,
                                                                   const kovan::http::Request& request,
                                                                   std::string_view no_password,
                                                                   std::string_view wrong_password);

// {"ok": false, "error": text} with the status.
kovan::http::Response error_response(uint16_t status, std::string_view text);

// {"ok": false, "errors": [texts]} with the status.
kovan::http::Response errors_response(uint16_t status, std::vector<std::string> texts);

// "http://{host}:{port}".
std::string http_url(std::string host, uint16_t port);

}  // namespace kovan_gateway::api

// The network view's gate: who may see the read-only dashboard on
// `api.lan_view_port`, which faces every device of the home network.
//
// Three checks run before anything else, in this order:
//   1. the peer: private and link-local ranges and loopback only, so the view
//      never answers the internet even when a router forwards the port;
//   2. no proxy headers, so a reverse proxy (which would make every visitor
//      look like a local peer) cannot put the view on the internet;
//   3. the "Host" header names an address, "localhost" or a ".local"
//      (multicast DNS) name: a page of some web site whose name was made to
//      resolve to this PC (DNS rebinding) sends its own name and is refused.
//
// Pure functions of their arguments; safe on any thread.
#pragma once

#include <optional>
#include <string_view>

#include "http/message.h"
#include "net/socket.h"

namespace kovan_gateway::api {

inline constexpr std::string_view kLanPeerRefused = "the LAN view only answers devices on your home network";
inline constexpr std::string_view kLanProxyRefused = "the LAN view is not served through a proxy";
inline constexpr std::string_view kLanHostRefused = "use the gateway's IP address, not a hostname";

// IPv4 10.0.0.0/8, 127.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and
// 169.254.0.0/16; IPv6 ::1 exactly, fe80::/10 and fc00::/7. An IPv4-mapped
// IPv6 address (::ffff:a.b.c.d) is judged by its IPv4 address.
bool is_home_network_address(const kovan::net::SocketAddress& address);

// The request has a peer and it passes `is_home_network_address`.
bool is_home_network_peer(const kovan::http::Request& request);

// Any of "Forwarded", "X-Forwarded-For", "X-Real-IP", "X-Forwarded-Host"
// (name in any case, any value, an empty one too).
bool has_proxy_header(const kovan::http::Request& request);

// The host part of a "Host" value (white space around it trimmed), or none
// when the value is empty or malformed:
//   "[v6]" or "[v6]:digits"       -> the text inside the brackets;
//   "name" (no colon)             -> the whole value;
//   "name:digits" (one colon)     -> the text before the colon;
//   anything else with colons     -> the whole value if it is an IPv6 address.
std::optional<std::string_view> lan_host_part(std::string_view host_value);

// An IPv4 or IPv6 address literal, "localhost" (any case), or a name longer
// than ".local" that ends in ".local" (any case) and is made of ASCII
// letters, digits, "-" and "." before it.
bool is_acceptable_lan_host(std::string_view host_part);

// `lan_host_part` of the request's "Host" passes `is_acceptable_lan_host`.
bool has_acceptable_lan_host(const kovan::http::Request& request);

}  // namespace kovan_gateway::api

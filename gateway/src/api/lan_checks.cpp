/*
 * Decides from a request's peer address, header names and Host value whether it belongs to the
 * home network. The checks share no state and do not call on each other's verdicts. Peer checks
 * work on the binary address, while the host check first cuts the host out of the header value and
 * then tests it as an address literal or a local name.
 */
#include "api/lan_checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "http/helpers.h"
#include "util/text.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

namespace {

constexpr std::string_view kLocalSuffix = ".local";

// Takes the address in host byte order, so that the top byte is the first number. Masking the
// second byte with 0xf0 makes the /12 range: 31 & 0xf0 is 16 and passes, 32 & 0xf0 is 32 and
// fails.
bool is_home_network_v4(uint32_t host) {
  const uint32_t a = host >> 24;
  const uint32_t b = (host >> 16) & 0xff;
  return a == 10 || a == 127 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

// inet_pton needs a terminated text; a NUL inside would cut it short and let
// "1.2.3.4\0junk" pass as an address.
template <int Family, class Out>
bool parse_address(std::string_view text, Out& out) {
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string terminated(text);
  // inet_pton gives 0 for malformed text and -1 for an unsupported family, so only 1 is a success.
  return ::inet_pton(Family, terminated.c_str(), &out) == 1;
}

bool parses_as_v4(std::string_view text) {
  in_addr a{};
  return parse_address<AF_INET>(text, a);
}

bool parses_as_v6(std::string_view text) {
  in6_addr a{};
  return parse_address<AF_INET6>(text, a);
}

bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

bool is_home_network_address(const kovan::net::SocketAddress& address) {
  if (address.family() == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address.storage);
    return is_home_network_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (address.family() != AF_INET6) return false;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
  const uint8_t* b = v6.sin6_addr.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    const uint32_t host = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    return is_home_network_v4(host);
  }
  if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return true;
  // 0xc0 keeps the two top bits of the second byte: febf passes (0xbf gives 0x80), fec0 does not
  // (0xc0 stays 0xc0).
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
  const bool unique_local = (b[0] & 0xfe) == 0xfc;                // fc00::/7
  return link_local || unique_local;
}

bool is_home_network_peer(const http::Request& request) {
  return request.peer().has_value() && is_home_network_address(*request.peer());
}

bool has_proxy_header(const http::Request& request) {
  for (std::string_view name : {"Forwarded", "X-Forwarded-For", "X-Real-IP", "X-Forwarded-Host"}) {
    if (http::header_value(request, name)) return true;
  }
  return false;
}

std::optional<std::string_view> lan_host_part(std::string_view host_value) {
  const std::string_view value = kovan::trim(host_value);
  if (value.empty()) return std::nullopt;
  if (value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = value.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !all_ascii_digits(after.substr(1)))) return std::nullopt;
    return value.substr(1, close - 1);
  }
  const size_t last = value.rfind(':');
  if (last == std::string_view::npos) return value;
  const std::string_view before = value.substr(0, last);
  // Looking for a second colon keeps a bare IPv6 address whole: in 2001:db8::1:80 the tail "80" is
  // all digits, but the text before it still holds colons, so the value goes on to the IPv6 parse.
  if (all_ascii_digits(value.substr(last + 1)) && before.find(':') == std::string_view::npos) return before;
  if (parses_as_v6(value)) return value;
  return std::nullopt;
}

bool is_acceptable_lan_host(std::string_view host) {
  if (parses_as_v4(host) || parses_as_v6(host)) return true;
  const std::string lower = kovan::to_lower_ascii(host);
  if (lower == "localhost") return true;
  // With <= instead of <, ".local" alone is refused: six characters with no name before them.
  if (lower.size() <= kLocalSuffix.size() || !lower.ends_with(kLocalSuffix)) return false;
  const std::string_view name = std::string_view(lower).substr(0, lower.size() - kLocalSuffix.size());
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool has_acceptable_lan_host(const http::Request& request) {
  const auto value = http::header_value(request, "Host");
  if (!value) return false;
  const auto host = lan_host_part(*value);
  return host && is_acceptable_lan_host(*host);
}

}  // namespace kovan_gateway::api

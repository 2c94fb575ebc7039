/*
 * Turns raw request text into decoded values, opens listening sockets and builds replies. Both
 * query readers share one splitter, which cuts the text before anything is decoded, so an escaped
 * '&' or '=' cannot act as a separator. Binding goes from candidate addresses through name
 * resolution to the first socket that listens, which is then handed to the server. Replies start
 * from a plain-text response whose status or headers are then adjusted.
 */
#include "http/helpers.h"

#include <fmt/format.h>

#include "util/hex.h"
#include "util/panic.h"
#include "util/text.h"
#include "util/utf8_lossy.h"

namespace kovan::http {

namespace {

// Works on plain ASCII without the locale, so bytes above 0x7f are compared unchanged.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool name_matches(std::string_view have, std::string_view want) {
  if (have.size() != want.size()) return false;
  for (size_t i = 0; i < have.size(); ++i) {
    if (lower_ascii(have[i]) != lower_ascii(want[i])) return false;
  }
  return true;
}

// Calls fn(piece) for every non-empty piece of the query between '&'.
template <class F>
void for_each_piece(std::string_view query, F&& fn) {
  size_t start = 0;
  // A start equal to the size is still allowed and finds an empty rest; the step past the end then
  // finishes the loop. The callback returns false to stop early.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    if (amp > start) {
      if (!fn(query.substr(start, amp - start))) return;
    }
    start = amp + 1;
  }
}

// A header name is an HTTP token; a value has no control characters other
// than a tab.
bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  // Read as unsigned, so bytes from 0x80 on fall under the upper bound instead of turning negative
  // where char is signed.
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' || c == '<' || c == '>' ||
        c == '@' || c == '[' || c == ']' || c == '\\' || c == '"' || c == '/' || c == '?' || c == '=' || c == '{' ||
        c == '}') {
      return false;
    }
  }
  for (unsigned char c : value) {
    // Refusing CR and LF keeps a value from ending its line and starting another header.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string form_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    // An escape needs two more bytes, so the "%4" at the end of a text stays as it is. In "%%41"
    // the first percent sign is kept, because no digit follows it, and the rest gives 4 * 16 + 1 =
    // 65, 'A'.
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < bytes.size() && kovan::hex_digit(bytes[i + 1]) >= 0 &&
               kovan::hex_digit(bytes[i + 2]) >= 0) {
      out.push_back(static_cast<char>(kovan::hex_digit(bytes[i + 1]) * 16 + kovan::hex_digit(bytes[i + 2])));
      // Together with the loop's own step this passes the whole escape.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Repaired only after all escapes are decoded, since one character may be spelled by several of
  // them, as in %C3%A9.
  return utf8_lossy(out);
}

std::optional<std::string> header_value(const Request& request, std::string_view name) {
  for (const auto& h : request.headers()) {
    if (name_matches(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Both halves are views into the caller's text and must not outlive it.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::pair<std::string, std::string> split_path_query(const Request& request) {
  auto [path, query] = split_target(request.target());
  return {std::string(path), std::string(query)};
}

QueryPairs parse_query(std::string_view query) {
  QueryPairs out;
  for_each_piece(query, [&](std::string_view piece) {
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(piece), std::string());
    } else {
      out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    // Always continues, so repeated names are all kept, in their order in the query.
    return true;
  });
  return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  std::optional<std::string> found;
  for_each_piece(query, [&](std::string_view piece) {
    const size_t eq = piece.find('=');
    // Without '=' the position is npos and substr takes the whole piece as the name.
    const std::string_view name = piece.substr(0, eq);
    if (name != key) return true;
    found = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    return false;
  });
  return found;
}

std::string read_body(Request& request) {
  // This must come before the read: a client that sent the expectation may hold back its body
  // until the interim reply arrives.
  if (request.expects_continue() && !request.continue_sent()) request.send_continue();
  std::string body = request.read_body_bytes(kMaxBodyBytes);
  if (!is_valid_utf8(body)) return {};
  return body;
}

std::vector<std::string> listen_candidates(std::string_view host, uint16_t port) {
  if (host.empty()) return {fmt::format("[::]:{}", port), fmt::format("0.0.0.0:{}", port)};
  // Only a host that contains a colon and is not yet bracketed gets brackets: "::1" becomes
  // "[::1]:8080", while "[::1]" passes unchanged.
  if (host.find(':') != std::string_view::npos && host.front() != '[') return {fmt::format("[{}]:{}", host, port)};
  return {fmt::format("{}:{}", host, port)};
}

Result<net::OwnedFd, std::string> bind_listener(std::string_view host, uint16_t port) {
  // Overwritten by each failure, so earlier ones are not reported. There is at least one candidate
  // and each failing path sets the text, so it is filled in when the loop ends.
  std::string last_error;
  for (const auto& candidate : listen_candidates(host, port)) {
    auto addrs = net::resolve_host_port(candidate);
    if (!addrs) {
      last_error = fmt::format("{}: {}", candidate, addrs.error());
      continue;
    }
    if (addrs->empty()) {
      last_error = fmt::format("{}: could not resolve to any addresses", candidate);
      continue;
    }
    for (const auto& addr : *addrs) {
      auto sock = net::listen_tcp(addr);
      if (sock) return std::move(sock).value();
      last_error = fmt::format("{}: {}", candidate, sock.error().display());
    }
  }
  return Err(std::move(last_error));
}

Result<Server, std::string> bind_server(std::string_view host, uint16_t port, ServerOptions options) {
  auto listener = bind_listener(host, port);
  // The socket is bound before the server starts; on success its ownership moves into the server.
  if (!listener) return Err(std::move(listener).error());
  return Server::start(std::move(listener).value(), std::move(options));
}

Response respond_with(std::string body, std::string_view content_type) {
  Response r = Response::from_text(std::move(body));
  // Replaces the plain-text type that from_text has already set, rather than adding a second one.
  r.add_header(static_header("Content-Type", content_type));
  r.add_header(static_header("Cache-Control", kNoCache));
  return r;
}

Response html_response(std::string body) { return respond_with(std::move(body), "text/html; charset=utf-8"); }

Response json_response(const nlohmann::ordered_json& value) {
  // The default error handler throws on invalid UTF-8; with replace, a bad string still gives a
  // reply.
  return respond_with(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json");
}

Response text_response(uint16_t status, std::string text) {
  Response r = Response::from_text(std::move(text));
  r.status = status;
  return r;
}

Response not_found() { return text_response(404, "not found"); }
Response method_not_allowed() { return text_response(405, "method not allowed"); }

Header static_header(std::string_view name, std::string_view value) {
  // Checked before the header is built, so a broken one does not reach a response.
  if (!valid_header(name, value)) panic("static header is valid");
  return Header{std::string(name), std::string(value)};
}

}  // namespace kovan::http

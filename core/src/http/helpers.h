// Stateless helpers shared by every HTTP service of the gateway (the
// dashboard API, the miner lookup API, the network view): form and query
// decoding, header lookup, the split of a target into path and query, the
// capped body read, listen addresses and binding, and the few reply shapes
// the gateway sends. The Stratum listener takes its listen addresses from
// here too.
//
// All functions are pure apart from `read_body` (which reads the request's
// connection) and the binding functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"
#include "http/server.h"
#include "net/socket.h"
#include "util/result.h"

namespace kovan::http {

// The most of a request body that is ever read: it bounds what one request
// can make the gateway hold.
inline constexpr size_t kMaxBodyBytes = 1'048'576;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// '+' becomes a blank and %XX (two hexadecimal digits) the byte it spells;
// every other byte, a broken escape included, is kept. The result is
// decoded as UTF-8 with every invalid sequence replaced by U+FFFD. A decoded
// byte is never looked at again (%2B gives '+', %25 gives '%').
std::string form_decode(std::string_view bytes);

// A copy of the value of the first header whose name matches (ASCII letters
// without regard to case), untrimmed.
std::optional<std::string> header_value(const Request& request, std::string_view name);

// The target cut at its first '?': (path, query); neither is decoded.
std::pair<std::string, std::string> split_path_query(const Request& request);
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

// Pieces between '&' (empty ones dropped), each cut at its first '=', name
// and value decoded with form_decode.
QueryPairs parse_query(std::string_view query);

// The decoded value of the first piece whose raw (undecoded) name equals
// `key`; an empty text for a piece without '='; none when no piece matches.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

// The request body as text, at most kMaxBodyBytes: first the interim
// "100 Continue" when the client asked for it and none went out yet. A body
// that is not valid UTF-8 (a cut inside a character included) reads as
// empty; read failures read as what arrived.
std::string read_body(Request& request);

// The addresses to try, in order: "host:port" for a given host ("[v6]:port"
// for a bare IPv6 literal, which would otherwise split at the wrong colon),
// else "[::]:port" then "0.0.0.0:port".
std::vector<std::string> listen_candidates(std::string_view host, uint16_t port);

// A listening TCP socket (close-on-exec, SO_REUSEADDR) on the first
// candidate that binds, each candidate's resolved addresses tried in turn;
// or the last failure as "{candidate}: {error}".
Result<net::OwnedFd, std::string> bind_listener(std::string_view host, uint16_t port);

// An HTTP server on the first candidate that binds; the error as
// bind_listener gives it (or the facility's thread start failure).
Result<Server, std::string> bind_server(std::string_view host, uint16_t port, ServerOptions options = {});

inline constexpr const char* kNoCache = "no-cache, no-store, must-revalidate";

// Status 200, the body, "Content-Type" `content_type` and "Cache-Control"
// kNoCache.
Response respond_with(std::string body, std::string_view content_type);
Response html_response(std::string body);
// Compact JSON (keys in insertion order; non-finite numbers as null;
// invalid UTF-8 in strings replaced) as "application/json".
Response json_response(const nlohmann::ordered_json& value);
// The status and a plain-text body ("text/plain; charset=UTF-8"), no
// Cache-Control.
Response text_response(uint16_t status, std::string text);
Response not_found();           // 404 "not found"
Response method_not_allowed();  // 405 "method not allowed"

// One header from fixed texts. Every caller passes literals; a name or value
// that could not go on the wire (a control character, a colon or blank in
// the name) is a programming error and ends the process.
Header static_header(std::string_view name, std::string_view value);

}  // namespace kovan::http

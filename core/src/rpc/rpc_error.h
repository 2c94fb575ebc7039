// RpcError: why a call to the node failed. Callers log or show its display
// text and never look inside except through `is_initial_download` or, for a
// node error object, by parsing `text` (the object as compact JSON).
// A plain value type; safe to copy between threads.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace kovan::rpc {

enum class RpcErrorKind {
  InvalidUrl,  // text: the URL (credentials masked)   "cannot parse RPC url {}"
  Cookie,      // text: message                        "bad rpc cookie: {}"
  Io,          // text: the OS error (cookie file)     "rpc io: {}"
  Transport,   // text: the HTTP client's error        "rpc transport: {}"
  Malformed,   // text: message                        "malformed rpc response: {}"
  Http,        // status + text: the reply body        "rpc http {}: {}"
  Rpc,         // text: the node's "error" as JSON     "rpc error: {}"
};

struct RpcError {
  RpcErrorKind kind;
  std::string text;
  uint16_t status = 0;  // Http only

  static RpcError invalid_url(std::string url);  // masks user:password
  static RpcError cookie(std::string message) { return {RpcErrorKind::Cookie, std::move(message)}; }
  static RpcError io(std::string os_text) { return {RpcErrorKind::Io, std::move(os_text)}; }
  static RpcError transport(std::string message) { return {RpcErrorKind::Transport, std::move(message)}; }
  static RpcError malformed(std::string message) { return {RpcErrorKind::Malformed, std::move(message)}; }
  static RpcError http(uint16_t status, std::string body) { return {RpcErrorKind::Http, std::move(body), status}; }
  static RpcError node(std::string compact_json) { return {RpcErrorKind::Rpc, std::move(compact_json)}; }

  // True exactly for a node error whose compact JSON holds "code":-10
  // followed by ',' or '}': the node is still in its initial block download.
  bool is_initial_download() const;

  // The fixed text with the error's text, cut to its first 300 bytes and
  // its whole size when longer (a node's error body can be megabytes).
  std::string display() const;
  bool operator==(const RpcError&) const = default;
};

}  // namespace kovan::rpc

template <>
struct fmt::formatter<kovan::rpc::RpcError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const kovan::rpc::RpcError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};

#include "rpc/rpc_error.h"

#include "rpc/rpc_client.h"
#include "util/text.h"

namespace kovan::rpc {

RpcError RpcError::invalid_url(std::string url) { return {RpcErrorKind::InvalidUrl, mask_node_url(url)}; }

bool RpcError::is_initial_download() const {
  if (kind != RpcErrorKind::Rpc) return false;
  static constexpr std::string_view kCode = "\"code\":-10";
  for (size_t at = text.find(kCode); at != std::string::npos; at = text.find(kCode, at + 1)) {
    size_t next = at + kCode.size();
    if (next < text.size() && (text[next] == ',' || text[next] == '}')) return true;
  }
  return false;
}

std::string RpcError::display() const {
  // The text comes from the node (a reply body, its error object, the JSON
  // reader's view of a reply) and can be megabytes: shown cut.
  const std::string text = cut_for_log(this->text);
  switch (kind) {
    case RpcErrorKind::InvalidUrl:
      return fmt::format("cannot parse RPC url {}", text);
    case RpcErrorKind::Cookie:
      return fmt::format("bad rpc cookie: {}", text);
    case RpcErrorKind::Io:
      return fmt::format("rpc io: {}", text);
    case RpcErrorKind::Transport:
      return fmt::format("rpc transport: {}", text);
    case RpcErrorKind::Malformed:
      return fmt::format("malformed rpc response: {}", text);
    case RpcErrorKind::Http:
      return fmt::format("rpc http {}: {}", status, text);
    case RpcErrorKind::Rpc:
      return fmt::format("rpc error: {}", text);
  }
  return text;
}

}  // namespace kovan::rpc

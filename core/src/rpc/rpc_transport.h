// The HTTP step under the node client, kept behind an interface so that
// subsystems can test their node conversations without a node: production
// code uses the libcurl transport (`default_transport`), tests plug in
// `ScriptedNode` (rpc/testing/scripted_node.h) or a transport of their own. The
// JSON-RPC envelope, the reply classification, the cookie retry and every
// error text stay in `RpcClient`, so they are exercised either way.
// Implementations must be safe for concurrent `post` calls from many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/result.h"

namespace kovan::rpc {

// Largest reply body the client accepts; a longer one is a transport error.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;

struct HttpRequest {
  std::string url;            // the client's URL, as configured
  std::string authorization;  // the complete Authorization header value
  std::string body;           // compact JSON
  long timeout_seconds = 10;  // whole seconds, at least 1
};

struct HttpReply {
  uint16_t status = 0;
  std::string body;  // raw bytes as received
};

class RpcTransport {
 public:
  virtual ~RpcTransport() = default;
  // One POST. No reply at all (refused, timed out, TLS failure, malformed
  // HTTP, body over the cap) is an error text, shown after "rpc transport: ".
  virtual Result<HttpReply, std::string> post(const HttpRequest& request) = 0;
};

// libcurl: one connection per request, no proxy from the environment, no
// redirects, no signals, "Expect:" suppressed, bodies capped at `max_body`.
class CurlTransport final : public RpcTransport {
 public:
  explicit CurlTransport(size_t max_body = kMaxReplyBytes) : max_body_(max_body) {}
  Result<HttpReply, std::string> post(const HttpRequest& request) override;

 private:
  size_t max_body_;
};

// The process-wide libcurl transport.
std::shared_ptr<RpcTransport> default_transport();

// curl_global_init, once; start-up calls it before any thread runs. Safe to
// call again (and from any thread): later calls do nothing.
void global_init();

}  // namespace kovan::rpc

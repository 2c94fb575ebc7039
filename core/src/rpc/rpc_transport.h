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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/sync.h"

namespace kovan::rpc {

// Largest reply body the client accepts; a longer one is a transport error.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;
// A reply that declares its length is received into a body with at least
// this much spare capacity, so a reader that needs room past the end (the
// template reader's SIMD parser) reads it where it lies.
inline constexpr size_t kReplySpareBytes = 64;
// Idle handles, each with its open connection, kept per node origin.
inline constexpr size_t kIdleConnectionsPerOrigin = 4;

// A request body written while it is sent, so a found block of several
// megabytes goes out as it is encoded rather than after: `size` bytes in
// all, `fill(offset, out)` writes the body's bytes from `offset` on into
// all of `out` (which never reaches past the end). It may be asked for the
// same bytes again (a resend starts over from 0).
struct StreamedBody {
  uint64_t size = 0;
  std::function<void(uint64_t offset, std::span<char> out)> fill;
};

struct HttpRequest {
  std::string url;            // the client's URL, as configured
  std::string authorization;  // the complete Authorization header value
  std::string body;           // compact JSON; unused when `streamed` is set
  std::optional<StreamedBody> streamed;
  long timeout_seconds = 10;  // whole seconds, at least 1
  // The connection may stay open for the next request of the same origin.
  // libcurl then sends a request again, once, on a fresh connection when a
  // kept one ends before any reply: only requests that may be repeated
  // (reads, a block submission) may take that.
  bool keep_connection = false;

  // The whole body as one text (written out from `streamed` when set).
  std::string whole_body() const;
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

// libcurl: HTTP/1.1, no proxy from the environment, no redirects, no
// signals, "Expect:" suppressed, bodies capped at `max_body`, descriptors
// close-on-exec.
//
// Each request takes an idle easy handle of its origin (scheme, host and
// port), or a new one; afterwards up to `idle_per_origin` handles per origin
// are kept. A request with `keep_connection` finds its handle's connection
// still open: every caller that talks to the node in turn (the template
// loop, the fallback poller, block submission) has a warm connection, no
// new descriptor and no handshake per call, also when the process is near
// its descriptor limit; a connection the node has closed in the meantime is
// noticed by libcurl and replaced. Any other request has a connection of its
// own, closed after it. A failed transfer closes its connection.
class CurlTransport final : public RpcTransport {
 public:
  explicit CurlTransport(size_t max_body = kMaxReplyBytes, size_t idle_per_origin = kIdleConnectionsPerOrigin)
      : max_body_(max_body), idle_per_origin_(idle_per_origin) {}
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<HttpReply, std::string> post(const HttpRequest& request) override;

  // Idle handles kept now (for tests).
  size_t idle_handles() const;

 private:
  struct Idle {
    std::string origin;
    void* handle;  // CURL*
  };
  void* take(const std::string& origin);
  void give_back(const std::string& origin, void* handle);

  size_t max_body_;
  size_t idle_per_origin_;
  mutable Mutex<std::vector<Idle>> idle_;
};

// "scheme://authority" of a URL: the part a connection is kept for.
std::string url_origin(std::string_view url);

// The process-wide libcurl transport. It is never destroyed, so a thread
// still talking to the node while the process exits meets no freed state.
std::shared_ptr<RpcTransport> default_transport();

// curl_global_init, once; start-up calls it before any thread runs. Safe to
// call again (and from any thread): later calls do nothing.
void global_init();

}  // namespace kovan::rpc

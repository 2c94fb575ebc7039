// The HTTP/1.1 server facility under the gateway's dashboard, miner lookup
// and network view services.
//
// One `Server` owns a listening socket and one I/O thread of its own, which
// accepts connections and reads requests (with time-outs and a bound on open
// connections). Only complete requests are queued for `receive`, so a client
// that sends half a request, or a crowd of idle sockets, never holds up the
// thread that serves them; that thread takes them one at a time and answers
// each through `Request::respond`.
//
// What the facility does on its own:
//   - a request body is read before the request is queued, except when the
//     client sent "Expect: 100-continue": then "100 Continue" goes out only
//     when the serving thread reads the body, and a request whose body was
//     not read ends its connection after the reply;
//   - a request line, header block or body over its cap gets a 414, 431 or
//     413 reply (413 before any "100 Continue") and the connection closes;
//     a request it cannot parse gets 400;
//   - at the connection bound, the connection that has waited longest for
//     its next request is closed to make room; connections whose request is
//     queued or being answered are never closed for that;
//   - every socket it opens or accepts is close-on-exec, so a program started
//     from the gateway (or the gateway's own restart in place) inherits none.
//
// `unblock` closes the listening socket before it returns (the port can be
// bound again at once), closes every connection, and makes a pending or
// later `receive` return none. Dropping the last copy of a `Server` does the
// same.
//
// Thread-safety: `Server` is a shared handle; copies may be used from any
// thread. `receive` is meant for one serving thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/message.h"
#include "net/socket.h"
#include "util/result.h"

namespace kovan::http {

struct ServerOptions {
  // The name of the facility's I/O thread (at most 15 characters show).
  std::string thread_name = "http-io";
  // Open connections kept at most (the listening socket not counted).
  size_t max_connections = 256;
  // From the moment a connection waits for a request (its accept, or the end
  // of the previous reply) to the last byte of the request line, headers and
  // any body that is read before queueing.
  std::chrono::milliseconds request_timeout{15'000};
  // For a body read on demand after "100 Continue".
  std::chrono::milliseconds continue_body_timeout{5'000};
  std::chrono::milliseconds write_timeout{15'000};
  size_t max_request_line = 8 * 1024;
  size_t max_header_bytes = 32 * 1024;  // request line and headers together
  size_t max_body = 1'048'576;
  // Added to the replies the facility makes itself (400, 413, 414, 431).
  std::vector<Header> refusal_headers;
};

class Server {
 public:
  // Serves on an already listening socket; the error is the thread start's.
  static Result<Server, std::string> start(net::OwnedFd listener, ServerOptions options = {});

  // The next complete request, waiting as long as it takes; none once the
  // server is unblocked.
  std::optional<Request> receive();

  void unblock();

  // The address the listening socket is bound to.
  const net::SocketAddress& local_address() const;

  // Connections open right now (for tests and diagnostics).
  size_t open_connections() const;

  class Impl;

 private:
  struct Handle;
  explicit Server(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

}  // namespace kovan::http

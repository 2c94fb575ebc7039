// TCP socket plumbing shared by the miner listener, the pool connection and
// the tests: an owning descriptor, name resolution, connect / listen / accept
// helpers and socket options. Every descriptor made here is close-on-exec, so
// a restarted gateway or a spawned tool never inherits a miner's socket;
// connected and accepted sockets have Nagle's algorithm off, since Stratum
// and pool messages are small and latency-bound. Writes elsewhere use
// MSG_NOSIGNAL; `ignore_sigpipe` is the start-up belt to those braces.
// All functions are safe to call from any thread; an `OwnedFd` belongs to
// one owner at a time.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.h"
#include "util/result.h"

namespace kovan::net {

// Owns one file descriptor; closes it on destruction. Move-only.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A resolved IPv4 or IPv6 socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  int family() const { return storage.ss_family; }
  uint16_t port() const;
  // "127.0.0.1:8332" or "[::1]:8332".
  std::string to_string() const;
  static SocketAddress loopback_v4(uint16_t port);
  // An IPv4 or IPv6 address literal ("127.0.0.1", "::1"; no brackets, no
  // names) with a port, or none.
  static std::optional<SocketAddress> from_ip_text(const std::string& ip, uint16_t port);
};

// An IPv4 client that reached a dual-stack listener arrives as an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d): the IPv4 address (same port)
// is what it is. Every other address is returned unchanged.
SocketAddress unmap_v4_mapped(const SocketAddress& addr);

// Makes a write to a closed peer an EPIPE error instead of a fatal signal.
// Called once at start-up; every send also passes MSG_NOSIGNAL.
void ignore_sigpipe();

// The system resolver over a host name or address literal and a port. The
// error is the resolver's text; an empty list is not an error here.
Result<std::vector<SocketAddress>, std::string> resolve(const std::string& host, uint16_t port);

// "host:port", "[v6addr]:port" or "v4addr:port", split at the last colon.
// Error: "invalid socket address" or the resolver's text.
Result<std::vector<SocketAddress>, std::string> resolve_host_port(std::string_view text);

// A blocking TCP connect limited to `timeout`; the returned socket is in
// blocking mode with TCP_NODELAY set. A time-out is IoKind::TimedOut.
Result<OwnedFd, IoError> connect_tcp(const SocketAddress& addr, std::chrono::milliseconds timeout);

// A listening TCP socket (SO_REUSEADDR) bound to `addr`. The default
// backlog is the largest the system allows, so a burst of a thousand miners
// connecting at once waits in the queue instead of being dropped into the
// clients' one-second SYN retries.
Result<OwnedFd, IoError> listen_tcp(const SocketAddress& addr, int backlog = SOMAXCONN);

// Accepts one connection (blocking unless the listener is non-blocking); the
// new socket is blocking with TCP_NODELAY set. `peer`, when given, receives
// the peer's address.
Result<OwnedFd, IoError> accept_tcp(int listen_fd, SocketAddress* peer = nullptr);

Result<SocketAddress, IoError> local_address(int fd);
Result<SocketAddress, IoError> peer_address(int fd);

Result<Unit, IoError> set_nonblocking(int fd, bool on);
Result<Unit, IoError> set_nodelay(int fd);
Result<Unit, IoError> set_recv_timeout(int fd, std::chrono::milliseconds timeout);
Result<Unit, IoError> set_send_timeout(int fd, std::chrono::milliseconds timeout);

}  // namespace kovan::net

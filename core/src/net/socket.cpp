/*
 * Turns host and port text into socket addresses and those into connected, listening or accepted
 * TCP descriptors. resolve_host_port splits the text and hands it to resolve; the resulting
 * SocketAddress carries both the raw storage and its length, which go straight into the kernel
 * calls. A new descriptor is wrapped in an OwnedFd before anything else can fail, so the early
 * error returns close it. The option and address helpers take a plain descriptor and leave its
 * ownership with the caller. Failures come back as values holding the errno or a text.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovan::net {

// The source gives up its descriptor before this object closes its old one, so the two never own
// the same number at once.
OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// The old descriptor is closed before the new one is stored, so `fd` must not be the one already
// held.
void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // Linux closes the descriptor even on EINTR; never retry
  fd_ = fd;
}

// The port is stored in network byte order and returned in host order. Any other family, including
// a default-constructed address, gives 0.
uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddress::to_string() const {
  // Sized for the longest IPv6 text, which also leaves room for IPv4.
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, port());
  }
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    // Brackets keep the colons of the address apart from the one before the port, which is what
    // resolve_host_port relies on when it reads such text back.
    return fmt::format("[{}]:{}", buf, port());
  }
  return "<unknown address>";
}

// With port 0 a later bind picks a free port; local_address tells which one.
SocketAddress SocketAddress::loopback_v4(uint16_t port) {
  SocketAddress out;
  auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  out.len = sizeof(sockaddr_in);
  return out;
}

// Tries IPv4 first, then IPv6; no text is valid as both. inet_pton returns 1 only for a complete
// literal, so names and bracketed text end in nullopt without any lookup.
std::optional<SocketAddress> SocketAddress::from_ip_text(const std::string& ip, uint16_t port) {
  SocketAddress out;
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&out.storage, &v4, sizeof v4);
    out.len = sizeof v4;
    return out;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&out.storage, &v6, sizeof v6);
    out.len = sizeof v6;
    return out;
  }
  return std::nullopt;
}

SocketAddress unmap_v4_mapped(const SocketAddress& addr) {
  if (addr.family() != AF_INET6) return addr;
  sockaddr_in6 sin6{};
  std::memcpy(&sin6, &addr.storage, sizeof sin6);
  if (!IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) return addr;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // Both fields are in network byte order, so the port is copied without conversion.
  sin.sin_port = sin6.sin6_port;
  std::memcpy(&sin.sin_addr, &sin6.sin6_addr.s6_addr[12], 4);
  SocketAddress out;
  std::memcpy(&out.storage, &sin, sizeof sin);
  out.len = sizeof sin;
  return out;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Result<std::vector<SocketAddress>, std::string> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the type and protocol keeps the list from repeating each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // Only for EAI_SYSTEM does the real cause sit in errno; the other codes have their own text
    // from gai_strerror.
    if (rc == EAI_SYSTEM) return Err(IoError::last_os().display());
    return Err(std::string(::gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    // The address is copied out because the list is freed before the function returns.
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

Result<std::vector<SocketAddress>, std::string> resolve_host_port(std::string_view text) {
  // The last colon separates the port, so "[::1]:23334" splits into "[::1]" and "23334".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return Err(std::string("invalid socket address"));
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return Err(std::string("invalid socket address"));
    port = port * 10 + unsigned(c - '0');
    // Checked after every digit, so the number cannot overflow however long the text is: "65536"
    // fails at its last digit, when 6553 * 10 + 6 passes the limit.
    if (port > 65535) return Err(std::string("invalid socket address"));
  }
  // The brackets belong to the notation, not the address, and getaddrinfo expects the bare
  // literal.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Err(std::string("invalid socket address"));
  return resolve(std::string(host), static_cast<uint16_t>(port));
}

namespace {

Result<OwnedFd, IoError> new_tcp_socket(int family) {
  // Setting close-on-exec at creation leaves no gap in which another thread could fork and exec
  // with the descriptor still inheritable.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Err(IoError::last_os());
  return OwnedFd(fd);
}

}  // namespace

Result<Unit, IoError> set_nonblocking(int fd, bool on) {
  // The current flags are read first so that the others survive; the second call is skipped when
  // the mode is already right.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Err(IoError::last_os());
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return Err(IoError::last_os());
  return Unit{};
}

Result<Unit, IoError> set_nodelay(int fd) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) return Err(IoError::last_os());
  return Unit{};
}

namespace {

Result<Unit, IoError> set_timeout(int fd, int opt, std::chrono::milliseconds timeout) {
  // A negative count would give negative timeval fields, which the kernel rejects.
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder goes from milliseconds to microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) < 0) return Err(IoError::last_os());
  return Unit{};
}

}  // namespace

Result<Unit, IoError> set_recv_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}

Result<Unit, IoError> set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}

Result<OwnedFd, IoError> connect_tcp(const SocketAddress& addr, std::chrono::milliseconds timeout) {
  auto sock = new_tcp_socket(addr.family());
  if (!sock) return Err(sock.error());
  int fd = sock->get();
  // Non-blocking mode makes connect return at once, so that poll can enforce the time limit.
  // Blocking mode is restored before the socket is handed out.
  if (auto r = set_nonblocking(fd, true); !r) return Err(r.error());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) < 0) {
    // After EINTR the connection attempt goes on in the background, just as with EINPROGRESS, so
    // both are waited for in the loop instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return Err(IoError::last_os());
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Recomputed on each pass, so interrupted polls do not extend the limit. The cast drops
      // fractions, so less than 1 ms left already counts as timed out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Err(IoError::of(IoKind::TimedOut));
      pollfd p{fd, POLLOUT, 0};
      // The cap keeps the value within poll's int argument; a longer wait just goes round the loop
      // again.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Err(IoError::last_os());
      }
      if (rc == 0) continue;  // the deadline check above ends it
      // poll also reports a failed attempt as ready, so SO_ERROR has to tell success (0) from an
      // error such as ECONNREFUSED.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return Err(IoError::last_os());
      if (err != 0) return Err(IoError::os(err));
      break;
    }
  }
  if (auto r = set_nonblocking(fd, false); !r) return Err(r.error());
  if (auto r = set_nodelay(fd); !r) return Err(r.error());
  return std::move(sock.value());
}

Result<OwnedFd, IoError> listen_tcp(const SocketAddress& addr, int backlog) {
  auto sock = new_tcp_socket(addr.family());
  if (!sock) return Err(sock.error());
  int fd = sock->get();
  int one = 1;
  // Must come before bind, which could otherwise fail after a restart while old connections on the
  // port are still in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return Err(IoError::last_os());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) < 0) return Err(IoError::last_os());
  if (::listen(fd, backlog) < 0) return Err(IoError::last_os());
  return std::move(sock.value());
}

Result<OwnedFd, IoError> accept_tcp(int listen_fd, SocketAddress* peer) {
  SocketAddress a;
  // accept4 reads this as the room available and overwrites it with the actual address length.
  a.len = sizeof a.storage;
  int fd;
  do {
    fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(IoError::last_os());
  OwnedFd owned(fd);
  if (auto r = set_nodelay(fd); !r) return Err(r.error());
  // Written only once everything has succeeded, so after an error the caller's address is
  // untouched.
  if (peer != nullptr) *peer = a;
  return owned;
}

namespace {

// Shared by local_address and peer_address, which differ only in the system call. Asking for the
// peer of an unconnected socket returns the error from getpeername.
Result<SocketAddress, IoError> address_of(int fd, bool local) {
  SocketAddress a;
  a.len = sizeof a.storage;
  int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len)
                 : ::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len);
  if (rc < 0) return Err(IoError::last_os());
  return a;
}

}  // namespace

Result<SocketAddress, IoError> local_address(int fd) { return address_of(fd, true); }
Result<SocketAddress, IoError> peer_address(int fd) { return address_of(fd, false); }

}  // namespace kovan::net

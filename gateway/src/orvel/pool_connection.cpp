/*
 * Takes a pool connection from host name to running session. The handshake uses plain blocking
 * calls on the descriptor: the hello is written whole, then the answer is read in two exact pieces
 * under one deadline. Only after the answer is accepted does the socket move into a PolledStream,
 * whose waker is published in the shared state before PoolSession takes over the thread. Each
 * failure on the way returns a SessionError, and the owned socket closes as it goes out of scope.
 */
#include "orvel/pool_connection.h"

#include <sys/socket.h>

#include <cerrno>

#include "util/log.h"
#include "util/sync.h"
#include "util/text.h"

namespace kovan_gateway::orvel {

namespace {

using kovan::Err;
using kovan::IoError;
using kovan::IoKind;
using kovan::Result;
using kovan::Unit;
using kovan::orvel::Header;

// The pool connection logs under the session's target.
constexpr const char* kTarget = "kovan_gateway::orvel::session";

// The blocking socket's receive timeout during the handshake: each read
// returns within about this long, so the handshake deadline is kept.
constexpr std::chrono::milliseconds kHandshakeReadSlice{5};

// Loops because send may take only part of the bytes; the span shrinks by what was taken.
// MSG_NOSIGNAL turns a write to a closed connection into an error, where a SIGPIPE would by
// default end the process.
Result<Unit, IoError> write_all_blocking(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(size_t(n));
      continue;
    }
    if (n == 0) return Err(IoError::of(IoKind::WriteZero));
    if (errno == EINTR) continue;
    // On a blocking socket this means the send timeout ran out, so it is reported as TimedOut.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Err(IoError::of(IoKind::TimedOut));
    return Err(IoError::last_os());
  }
  return Unit{};
}

}  // namespace

Result<std::vector<uint8_t>, IoError> read_exact_before(int fd, size_t n, kovan::SteadyTime start,
                                                        std::chrono::nanoseconds timeout, const kovan::Clock& clock) {
  std::vector<uint8_t> out(n);
  size_t filled = 0;
  while (filled < n) {
    // Checked before each recv, so the deadline can be overrun by about one receive timeout. With
    // n of 0 the loop is not entered and an empty vector comes back.
    if (clock.steady() - start > timeout) return Err(IoError::of(IoKind::TimedOut, "read exceeded its deadline"));
    ssize_t got = ::recv(fd, out.data() + filled, n - filled, 0);
    if (got > 0) {
      filled += size_t(got);
      continue;
    }
    if (got == 0) return Err(IoError::of(IoKind::UnexpectedEof, "connection closed"));
    // A receive timeout or a signal is no failure here: the loop goes back to the deadline check
    // and tries again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR) continue;
    return Err(IoError::last_os());
  }
  return out;
}

Result<kovan::net::OwnedFd, IoError> connect_first(const std::vector<kovan::net::SocketAddress>& addresses,
                                                   std::chrono::milliseconds timeout) {
  // Survives to the return only for an empty list, as each failed address overwrites it.
  IoError last_error = IoError::of(IoKind::Other);
  for (const auto& addr : addresses) {
    auto connected = kovan::net::connect_tcp(addr, timeout);
    if (connected) return std::move(connected).value();
    KLOG_DEBUG(kTarget, "connect to {} failed: {}", addr.to_string(), connected.error().display());
    last_error = connected.error();
  }
  return Err(last_error);
}

Result<Unit, SessionError> connect_pool_session(const SessionSettings& settings, const OrvelSharedPtr& shared,
                                                const Identity& identity, uint64_t generation,
                                                const SessionTiming& timing) {
  const kovan::Clock& clock = *timing.clock;
  const std::string address = fmt::format("{}:{}", settings.pool_host, settings.pool_port);
  auto resolved = kovan::net::resolve(settings.pool_host, settings.pool_port);
  if (!resolved) return Err(SessionError::resolve(fmt::format("{}: {}", address, resolved.error())));
  if (resolved->empty()) return Err(SessionError::resolve(address));

  auto connected = connect_first(*resolved, timing.connect_timeout);
  if (!connected) return Err(SessionError::of_io(connected.error()));
  kovan::net::OwnedFd socket = std::move(connected).value();
  const int fd = socket.get();
  if (auto r = kovan::net::set_nodelay(fd); !r) return Err(SessionError::of_io(r.error()));
  // Without this short timeout a silent pool would block recv and the deadline in
  // read_exact_before would not be looked at.
  if (auto r = kovan::net::set_recv_timeout(fd, kHandshakeReadSlice); !r) return Err(SessionError::of_io(r.error()));
  if (auto r =
          kovan::net::set_send_timeout(fd, std::chrono::duration_cast<std::chrono::milliseconds>(timing.write_timeout));
      !r) {
    return Err(SessionError::of_io(r.error()));
  }

  // The second identity is generated for each connection, while the first is the caller's and
  // stays the same across reconnects.
  ClientState client(identity, Identity::generate());
  auto agent = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(settings.user_agent.data()),
                                        settings.user_agent.size());
  // A starting value only, since Result needs one; both branches below replace it.
  Result<Bytes, ClientError> hello = Err(ClientError{ClientError::Kind::SealFailed});
  if (settings.protocol_v3) {
    std::optional<ResumeRecord> resume;
    {
      auto guard = kovan::lock_or_recover(shared->resume_record);
      // Copied out so that the hello is built and sent without holding the lock.
      resume = *guard;
    }
    hello = kovan::orvel::build_hello_with_resume(client, settings.pool_box_key, agent, resume);
  } else {
    hello = kovan::orvel::build_hello_without_resume(client, settings.pool_box_key, agent);
  }
  if (!hello) return Err(SessionError::of_handshake(hello.error()));
  if (auto r = write_all_blocking(fd, *hello); !r) return Err(SessionError::of_io(r.error()));

  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.no_message_timeout);
  // One start serves both reads: with a 60 s limit, a header that takes 20 s leaves 40 s for the
  // body.
  const auto start = clock.steady();
  auto head = read_exact_before(fd, 4, start, timeout, clock);
  if (!head) return Err(SessionError::of_io(head.error()));
  // The header word is little-endian: bytes 01 02 00 00 give 0x00000201, or 513.
  uint32_t word =
      uint32_t((*head)[0]) | uint32_t((*head)[1]) << 8 | uint32_t((*head)[2]) << 16 | uint32_t((*head)[3]) << 24;
  Header peeked = kovan::orvel::peek_response_header(client, word);
  auto body = read_exact_before(fd, peeked.cmd_len, start, timeout, clock);
  if (!body) return Err(SessionError::of_io(body.error()));
  // accept_hello_response gets the frame whole, so the four header bytes are joined to the body
  // again. Exactly one frame was read; later bytes still wait in the socket for the session.
  Bytes response = std::move(head.value());
  response.insert(response.end(), body->begin(), body->end());
  if (auto r = kovan::orvel::accept_hello_response(client, response, settings.pool_sign_key); !r) {
    return Err(SessionError::of_handshake(r.error()));
  }
  KLOG_INFO(kTarget, "ORVEL Server MOTD: {}", kovan::escape_control(client.motd));

  // The stream owns the descriptor from here on, and fd must not be used past this point.
  auto stream = kovan::net::PolledStream::create(std::move(socket));
  if (!stream) return Err(SessionError::of_io(stream.error()));
  {
    // Stored before run() starts, so a session waiting for input can be woken from its first wait
    // on.
    auto guard = kovan::lock_or_recover(shared->session_waker);
    *guard = stream->waker();
  }
  const size_t slots = shared->job_slot_count();
  // The steady time passed here starts the silence watchdog at the end of the handshake, not at
  // the connect.
  PoolSession session(std::move(stream.value()), std::move(client), slots, clock.steady(), settings, shared, identity,
                      generation, timing);
  return session.run();
}

}  // namespace kovan_gateway::orvel

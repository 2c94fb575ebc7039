// PolledStream: a non-blocking TCP stream with a readiness poller of its own
// (an edge-triggered epoll set) and a cross-thread waker, for threads that
// serve one peer and must also react to shared state: each miner connection
// and the pool session.
//
// The waker is the stream's own (an eventfd per stream) or one shared by
// many streams: every stream's poller watches the shared eventfd edge-
// triggered and never drains it, so one wake returns (or makes return) the
// wait of every stream that shares it, for one write however many streams
// there are, and a stream costs two descriptors (socket and poller).
//
// Thread-safety: a stream belongs to its one owning thread. Only the waker
// crosses threads: other threads hold it as std::shared_ptr<Waker> and call
// `wake()`; the waker's eventfd lives as long as the last holder, so a wake
// after the stream is gone goes nowhere instead of into a stranger's
// descriptor. A wake while the owner is not waiting makes its next `wait`
// return at once.
//
// Readiness is edge-style: `readable()` is set by a wait that reports a
// read-type event (data, peer close, error) and cleared only when a read
// finds no data. The owner keeps reading while it is set and waits otherwise.
// Waits may return early (a wake, a write-space event, and once right after
// creation, when the fresh socket reports itself writable): callers loop on
// their own deadlines rather than treat a return as readiness. A wake that
// arrives while `read_exact_deadline` or `write_all_deadline` is polling is
// kept, and makes the next `wait` return at once, so a wake sent while the
// owner was busy writing is never lost.
//
// Usage (a line protocol):
//   auto s = PolledStream::create(std::move(fd));   // waker: s->waker()
//   while (true) {
//     if (s.readable()) { auto r = s.try_read(buf);  /* Read, NotReady, Failed */ }
//     else if (auto w = s.wait(timeout); !w) return w.error();
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "net/socket.h"
#include "util/io_error.h"
#include "util/result.h"

namespace kovan::net {

// Wakes the poller of one stream from any thread. Made by the stream.
class Waker {
 public:
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Makes the owner's current or next wait return. Thread-safe.
  Result<Unit, IoError> wake();
  int fd() const { return fd_; }

  static Result<std::shared_ptr<Waker>, IoError> create();

 private:
  explicit Waker(int fd) : fd_(fd) {}
  int fd_;
};

enum class ReadStatus {
  Read,      // `bytes` bytes were read; 0 means the peer closed the stream
  NotReady,  // nothing to read now (the readable flag is cleared on would-block)
  Failed,    // `error` holds the failure
};

struct ReadOutcome {
  ReadStatus status;
  size_t bytes = 0;
  IoError error{};
};

class PolledStream {
 public:
  // The event buffer of one wait.
  static constexpr int kMaxEvents = 8;

  // Takes over a connected TCP socket: makes it non-blocking, creates the
  // poller and the waker and registers both. On any error the socket is
  // closed and the error returned.
  static Result<PolledStream, IoError> create(OwnedFd socket);
  // The same with a waker shared with other streams (see above).
  static Result<PolledStream, IoError> create(OwnedFd socket, std::shared_ptr<Waker> shared_waker);

  PolledStream(PolledStream&& o) noexcept = default;
  PolledStream& operator=(PolledStream&& o) noexcept = default;
  PolledStream(const PolledStream&) = delete;
  PolledStream& operator=(const PolledStream&) = delete;
  ~PolledStream() = default;

  // The shared waker (token 1 of this stream's poller).
  const std::shared_ptr<Waker>& waker() const { return waker_; }
  bool readable() const { return readable_; }
  int fd() const { return socket_.get(); }

  // One non-blocking read into `buffer`.
  ReadOutcome try_read(std::span<uint8_t> buffer);

  // One poll of at most `timeout` (negative counts as zero). Socket, write
  // and waker events all end it; only read-type socket events set the
  // readable flag. An interrupted poll counts as success. Returns at once
  // when a wake was seen by an exact read or a whole write since the last
  // wait.
  Result<Unit, IoError> wait(std::chrono::nanoseconds timeout);

  // Fills the whole buffer. Fails with TimedOut "read exceeded its deadline"
  // once `budget` has passed since the call (checked before every read, so a
  // zero budget fails at once), TimedOut "read stalled" when no byte arrived
  // for `stall`, UnexpectedEof "connection closed mid-read" when the peer
  // closes. Waker events do not end it.
  Result<Unit, IoError> read_exact_deadline(std::span<uint8_t> buffer, std::chrono::nanoseconds stall,
                                            std::chrono::nanoseconds budget);

  // Writes every byte (MSG_NOSIGNAL) or fails: TimedOut (no message) when
  // `timeout` passes with bytes left, WriteZero when the socket takes none.
  Result<Unit, IoError> write_all_deadline(std::span<const uint8_t> bytes, std::chrono::nanoseconds timeout);
  Result<Unit, IoError> write_all_deadline(std::string_view text, std::chrono::nanoseconds timeout) {
    return write_all_deadline(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                              timeout);
  }
  // The same for pieces sent one after another, in one send when the socket
  // takes them all (a line and its line feed: one segment, no copy).
  Result<Unit, IoError> write_all_deadline(std::initializer_list<std::string_view> parts,
                                           std::chrono::nanoseconds timeout);

 private:
  PolledStream(OwnedFd socket, OwnedFd poller, std::shared_ptr<Waker> waker, bool shared_waker)
      : socket_(std::move(socket)), poller_(std::move(poller)), waker_(std::move(waker)), drain_waker_(!shared_waker) {}
  static Result<PolledStream, IoError> make(OwnedFd socket, std::shared_ptr<Waker> waker, bool shared);

  // One epoll_wait; a waker event sets `wake_seen_`.
  Result<Unit, IoError> poll_once(std::chrono::nanoseconds timeout);

  // Declared in this order so the poller closes before the socket.
  OwnedFd socket_;
  OwnedFd poller_;
  std::shared_ptr<Waker> waker_;
  bool drain_waker_ = true;  // false for a shared waker: one stream's read would reset it for all
  bool readable_ = false;
  bool wake_seen_ = false;  // a wake seen by an inner poll, not yet reported by `wait`
};

}  // namespace kovan::net

/*
 * Drives one non-blocking socket through its own epoll set, in which the socket and a waker
 * eventfd are registered once and told apart by token. `poll_once` is the single place that
 * blocks: it turns events into the `readable_` and `wake_seen_` flags, which `wait` and the two
 * deadline loops act on. Because the events are edge-triggered, `readable_` has to stay set until
 * a receive finds nothing, or bytes already buffered would bring no further event. The deadline
 * loops try the socket first or trust the flag, and poll only when there is nothing to do. They
 * leave `wake_seen_` set for the next `wait` to report.
 */
#include "net/polled_stream.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kovan::net {

namespace {

constexpr uint64_t kSocketToken = 0;
constexpr uint64_t kWakerToken = 1;

using Clock = std::chrono::steady_clock;

// epoll counts in milliseconds; round up so a wait never spins on a
// sub-millisecond remainder.
int poll_millis(std::chrono::nanoseconds timeout) {
  // Negative values must not reach epoll_wait, which takes -1 as no time limit.
  if (timeout.count() <= 0) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  // 200 µs becomes 1 ms and 1.5 ms becomes 2 ms. The cap, about 12 days, keeps the cast within
  // int; a longer wait simply returns early and the caller loops.
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

}  // namespace

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<Waker>, IoError> Waker::create() {
  // Non-blocking, so that `wake` cannot hang on a full counter, nor the drain in `poll_once` on an
  // empty one.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Err(IoError::last_os());
  return std::shared_ptr<Waker>(new Waker(fd));
}

Result<Unit, IoError> Waker::wake() {
  uint64_t one = 1;
  while (true) {
    ssize_t n = ::write(fd_, &one, sizeof one);
    if (n == static_cast<ssize_t>(sizeof one)) return Unit{};
    if (n < 0 && errno == EINTR) continue;
    // A counter at its maximum already holds a pending wake.
    if (n < 0 && errno == EAGAIN) return Unit{};
    return Err(n < 0 ? IoError::last_os() : IoError::of(IoKind::WriteZero));
  }
}

Result<PolledStream, IoError> PolledStream::create(OwnedFd socket) {
  if (auto r = set_nonblocking(socket.get(), true); !r) return Err(r.error());
  auto waker = Waker::create();
  if (!waker) return Err(waker.error());
  return make(std::move(socket), std::move(waker.value()), false);
}

Result<PolledStream, IoError> PolledStream::create(OwnedFd socket, std::shared_ptr<Waker> shared_waker) {
  if (auto r = set_nonblocking(socket.get(), true); !r) return Err(r.error());
  return make(std::move(socket), std::move(shared_waker), true);
}

Result<PolledStream, IoError> PolledStream::make(OwnedFd socket, std::shared_ptr<Waker> waker, bool shared) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Err(IoError::last_os());
  // Owned from here on, so each early return below closes the poller.
  OwnedFd poller(ep);

  epoll_event ev{};
  // EPOLLOUT stays registered for good, so switching between reading and writing needs no
  // epoll_ctl. Edge triggering keeps an idle, writable socket from ending every wait.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = kSocketToken;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, socket.get(), &ev) < 0) return Err(IoError::last_os());
  // Edge-triggered: every write to the eventfd is a new edge for every
  // poller watching it, whether or not the counter was ever read.
  epoll_event wev{};
  wev.events = EPOLLIN | EPOLLET;
  wev.data.u64 = kWakerToken;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, waker->fd(), &wev) < 0) return Err(IoError::last_os());
  return PolledStream(std::move(socket), std::move(poller), std::move(waker), shared);
}

ReadOutcome PolledStream::try_read(std::span<uint8_t> buffer) {
  ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n >= 0) return ReadOutcome{ReadStatus::Read, static_cast<size_t>(n)};
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    // Only would-block clears the flag. A short read leaves it set, and the next call finds out
    // whether more is there.
    readable_ = false;
    return ReadOutcome{ReadStatus::NotReady};
  }
  // Interrupted before any data was taken: the flag stays set, so the caller tries again without
  // polling.
  if (errno == EINTR) return ReadOutcome{ReadStatus::NotReady};
  return ReadOutcome{ReadStatus::Failed, 0, IoError::last_os()};
}

Result<Unit, IoError> PolledStream::wait(std::chrono::nanoseconds timeout) {
  // A wake noticed during an earlier deadline read or write is reported now, without polling.
  if (wake_seen_) {
    wake_seen_ = false;
    return Unit{};
  }
  auto r = poll_once(timeout);
  // Cleared even though `poll_once` may just have set it; otherwise the next `wait` would return
  // at once for the same wake.
  wake_seen_ = false;  // reported by this return
  return r;
}

Result<Unit, IoError> PolledStream::poll_once(std::chrono::nanoseconds timeout) {
  epoll_event events[kMaxEvents];
  int n = ::epoll_wait(poller_.get(), events, kMaxEvents, poll_millis(timeout));
  if (n < 0) {
    if (errno == EINTR) return Unit{};
    return Err(IoError::last_os());
  }
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kSocketToken) {
      // Hang-up and error count as readable so that the owner's next receive picks up the end of
      // stream or the error. Write space alone sets nothing.
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI)) readable_ = true;
    } else if (events[i].data.u64 == kWakerToken) {
      // Reset the counter of an own waker; each later wake is a fresh edge
      // either way.
      if (drain_waker_) {
        uint64_t drained;
        // One read resets the whole counter, however many wakes it holds. The loop repeats only
        // after an interruption; an empty counter ends it.
        while (::read(waker_->fd(), &drained, sizeof drained) < 0 && errno == EINTR) {
        }
      }
      wake_seen_ = true;
    }
  }
  return Unit{};
}

// `stall` restarts with each arrival of bytes, while `budget` runs from the call, so a peer that
// trickles single bytes still runs out of time. On failure the bytes read so far stay in the
// buffer, but their number is not reported.
Result<Unit, IoError> PolledStream::read_exact_deadline(std::span<uint8_t> buffer, std::chrono::nanoseconds stall,
                                                        std::chrono::nanoseconds budget) {
  const auto start = Clock::now();
  auto last_progress = start;
  size_t filled = 0;
  while (filled < buffer.size()) {
    auto now = Clock::now();
    if (now - start >= budget) return Err(IoError::of(IoKind::TimedOut, "read exceeded its deadline"));
    if (!readable_) {
      auto stall_left = stall - (now - last_progress);
      if (stall_left.count() <= 0) return Err(IoError::of(IoKind::TimedOut, "read stalled"));
      auto budget_left = std::max<std::chrono::nanoseconds>(budget - (now - start), std::chrono::nanoseconds(0));
      // Sleeps for the nearer limit: with a stall of 10 s, a budget of 30 s and the last byte at
      // 25 s, the poll lasts at most 5 s. It calls `poll_once` and not `wait`, which would swallow
      // a wake.
      if (auto w = poll_once(std::min<std::chrono::nanoseconds>(stall_left, budget_left)); !w) return Err(w.error());
      continue;
    }
    ReadOutcome r = try_read(buffer.subspan(filled));
    switch (r.status) {
      case ReadStatus::Failed:
        return Err(r.error);
      case ReadStatus::NotReady:
        continue;
      case ReadStatus::Read:
        if (r.bytes == 0) return Err(IoError::of(IoKind::UnexpectedEof, "connection closed mid-read"));
        filled += r.bytes;
        last_progress = Clock::now();
        break;
    }
  }
  return Unit{};
}

Result<Unit, IoError> PolledStream::write_all_deadline(std::initializer_list<std::string_view> parts,
                                                       std::chrono::nanoseconds timeout) {
  constexpr size_t kMaxParts = 4;
  std::array<iovec, kMaxParts> iov{};
  size_t count = 0;
  for (std::string_view part : parts) {
    // Empty pieces do not count towards the four. If all are empty, the loop below never runs and
    // the call succeeds without a send.
    if (part.empty()) continue;
    if (count == kMaxParts) return Err(IoError::of(IoKind::Other, "too many pieces for one write"));
    iov[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  const auto deadline = Clock::now() + timeout;
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(socket_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // Skips the pieces sent whole and trims the one cut short. With pieces of 10 and 1 bytes, a
      // send of 4 leaves 6 bytes of the first; a send of 10 moves on to the second with nothing to
      // trim.
      auto left = static_cast<size_t>(n);
      while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
      continue;
    }
    if (n == 0) return Err(IoError::of(IoKind::WriteZero));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err(IoError::last_os());
    // The deadline is looked at only when the socket is full, so even a zero timeout writes
    // whatever fits at once.
    auto left = deadline - Clock::now();
    if (left.count() <= 0) return Err(IoError::of(IoKind::TimedOut));
    // Any event may end this poll, so the loop just tries the send again. Incoming data seen
    // meanwhile is kept in `readable_`.
    if (auto w = poll_once(left); !w) return Err(w.error());
  }
  return Unit{};
}

Result<Unit, IoError> PolledStream::write_all_deadline(std::span<const uint8_t> bytes,
                                                       std::chrono::nanoseconds timeout) {
  return write_all_deadline({std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())}, timeout);
}

}  // namespace kovan::net

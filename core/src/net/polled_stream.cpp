#include "net/polled_stream.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kovan::net {

namespace {

constexpr uint64_t kSocketToken = 0;
constexpr uint64_t kWakerToken = 1;

using Clock = std::chrono::steady_clock;

// epoll counts in milliseconds; round up so a wait never spins on a
// sub-millisecond remainder.
int poll_millis(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

}  // namespace

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<Waker>, IoError> Waker::create() {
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
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Err(IoError::last_os());
  OwnedFd poller(ep);
  auto waker = Waker::create();
  if (!waker) return Err(waker.error());

  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = kSocketToken;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, socket.get(), &ev) < 0) return Err(IoError::last_os());
  epoll_event wev{};
  wev.events = EPOLLIN | EPOLLET;
  wev.data.u64 = kWakerToken;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, (*waker)->fd(), &wev) < 0) return Err(IoError::last_os());
  return PolledStream(std::move(socket), std::move(poller), std::move(waker.value()));
}

ReadOutcome PolledStream::try_read(std::span<uint8_t> buffer) {
  ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n >= 0) return ReadOutcome{ReadStatus::Read, static_cast<size_t>(n)};
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    readable_ = false;
    return ReadOutcome{ReadStatus::NotReady};
  }
  if (errno == EINTR) return ReadOutcome{ReadStatus::NotReady};
  return ReadOutcome{ReadStatus::Failed, 0, IoError::last_os()};
}

Result<Unit, IoError> PolledStream::wait(std::chrono::nanoseconds timeout) {
  if (wake_seen_) {
    wake_seen_ = false;
    return Unit{};
  }
  auto r = poll_once(timeout);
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
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI)) readable_ = true;
    } else if (events[i].data.u64 == kWakerToken) {
      // Reset the counter; each later wake is a fresh edge either way.
      uint64_t drained;
      while (::read(waker_->fd(), &drained, sizeof drained) < 0 && errno == EINTR) {
      }
      wake_seen_ = true;
    }
  }
  return Unit{};
}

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

Result<Unit, IoError> PolledStream::write_all_deadline(std::span<const uint8_t> bytes,
                                                       std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Err(IoError::of(IoKind::WriteZero));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err(IoError::last_os());
    auto left = deadline - Clock::now();
    if (left.count() <= 0) return Err(IoError::of(IoKind::TimedOut));
    if (auto w = poll_once(left); !w) return Err(w.error());
  }
  return Unit{};
}

}  // namespace kovan::net

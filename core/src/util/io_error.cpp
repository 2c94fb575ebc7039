/*
 * Captures errno as an error value, words such values for display, and writes whole buffers to a
 * descriptor. last_os must run right after the failing call, before another call can overwrite
 * errno.
 */
#include "util/io_error.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovan {

IoError IoError::last_os() { return os(errno); }

bool IoError::is_timed_out() const { return kind == IoKind::TimedOut || (kind == IoKind::Os && os_errno == ETIMEDOUT); }

std::string_view io_kind_description(IoKind kind) {
  switch (kind) {
    case IoKind::Os:
      return "os error";
    case IoKind::TimedOut:
      return "timed out";
    case IoKind::UnexpectedEof:
      return "unexpected end of file";
    case IoKind::WriteZero:
      return "write zero";
    case IoKind::InvalidData:
      return "invalid data";
    case IoKind::Other:
      return "other error";
  }
  return "other error";
}

std::string IoError::display() const {
  // A message wins over the kind, even for an OS error, whose number is then not shown.
  if (!message.empty()) return message;
  if (kind == IoKind::Os) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(os_errno, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, os_errno);
  }
  return std::string(io_kind_description(kind));
}

std::optional<IoError> write_all_fd(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0) {
      // A signal arrived before any byte was taken, so done is still right and the same range is
      // tried again.
      if (errno == EINTR) continue;
      return IoError::last_os();
    }
    if (n == 0) return IoError::of(IoKind::WriteZero);
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

}  // namespace kovan

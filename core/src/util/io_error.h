// An input/output error value: an operating-system error number, or one of a
// few kinds that the gateway raises itself (a deadline that passed, a peer
// that closed mid-read, a write that took no bytes), optionally with a text of
// its own. Its display text is what connection-ending log lines show:
//   - with a message: the message ("read stalled");
//   - an OS error: the system's text and the number ("Connection reset by
//     peer (os error 104)");
//   - otherwise the kind's standard description ("timed out", "write zero").
// A plain value type; safe to copy between threads.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>

namespace kovan {

enum class IoKind {
  Os,             // an operating-system error: see `os_errno`
  TimedOut,       // "timed out"
  UnexpectedEof,  // "unexpected end of file"
  WriteZero,      // "write zero"
  InvalidData,    // "invalid data"
  Other,          // "other error"
};

struct IoError {
  IoKind kind = IoKind::Other;
  int os_errno = 0;     // set for IoKind::Os
  std::string message;  // empty: the kind's (or the system's) own text

  static IoError os(int err) { return IoError{IoKind::Os, err, {}}; }
  static IoError last_os();  // from errno
  static IoError of(IoKind kind, std::string message = {}) { return IoError{kind, 0, std::move(message)}; }

  // True for the OS error numbers of a time-out (ETIMEDOUT) as well as for
  // the TimedOut kind.
  bool is_timed_out() const;
  std::string display() const;
};

std::string_view io_kind_description(IoKind kind);

// Writes all `size` bytes to a file descriptor, calling write(2) again after
// a partial or interrupted write. None on success; WriteZero when a write
// takes no bytes, otherwise the system's error.
std::optional<IoError> write_all_fd(int fd, const void* data, size_t size);

}  // namespace kovan

template <>
struct fmt::formatter<kovan::IoError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const kovan::IoError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};

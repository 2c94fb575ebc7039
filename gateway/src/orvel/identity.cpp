/*
 * Gives the gateway an identity that survives restarts by keeping it in a key file. Loading reads
 * the whole file and parses it; a missing file, or one that does not parse and was moved aside,
 * leads to a new identity being generated and saved. Failures are logged rather than returned, and
 * the caller gets an identity on every path, if need be one that lasts only for this run.
 */
#include "orvel/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "util/io_error.h"
#include "util/log.h"

namespace kovan_gateway {

namespace {

constexpr const char* kTarget = "kovan_gateway::identity";

// When `bytes` is empty, `error` is set even if `missing` is true, so callers test `missing`
// first.
struct ReadResult {
  std::optional<std::vector<uint8_t>> bytes;  // none: see `missing` / `error`
  bool missing = false;
  kovan::IoError error;
};

ReadResult read_file(const std::string& path) {
  ReadResult out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.missing = errno == ENOENT;
    out.error = kovan::IoError::last_os();
    return out;
  }
  std::vector<uint8_t> data;
  uint8_t buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      out.error = kovan::IoError::last_os();
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  // An empty file gives an engaged but empty vector, which is distinct from a missing file.
  out.bytes = std::move(data);
  return out;
}

// Writes the key set under the temporary name and renames it over the key
// path, so the key path never holds a partly written file. The file is made
// with O_EXCL and mode 0600: only the gateway's own user can read the
// secrets, and a link planted at the temporary name is not followed.
std::optional<kovan::IoError> save(const std::string& path, const Identity& id) {
  // A leftover from an interrupted save would make O_EXCL fail, hence the unlink. The name stays
  // in the same directory, so the rename does not cross file systems.
  std::string tmp = with_extension(path, "key.new");
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return kovan::IoError::last_os();
  auto bytes = id.to_bytes();
  std::optional<kovan::IoError> err = kovan::write_all_fd(fd, bytes.data(), bytes.size());
  // The contents must reach the disk before the rename, or a crash could leave the key path naming
  // incomplete data. The `!err` guards keep the first error.
  if (!err && ::fsync(fd) != 0) err = kovan::IoError::last_os();
  if (::close(fd) != 0 && !err) err = kovan::IoError::last_os();
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = kovan::IoError::last_os();
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable; a failure here leaves a complete file.
  const size_t slash = path.find_last_of('/');
  // "id.key" gives ".", "/id.key" gives "/" and "/a/id.key" gives "/a".
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0               ? std::string("/")
                                                     : path.substr(0, slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

}  // namespace

std::string identity_path_beside(std::string_view config_path) {
  size_t slash = config_path.find_last_of('/');
  // A bare file name has no directory part, so the result is relative to the working directory
  // too.
  if (slash == std::string_view::npos) return kIdentityFileName;
  return std::string(config_path.substr(0, slash + 1)) + kIdentityFileName;
}

std::string with_extension(std::string_view path, std::string_view extension) {
  size_t slash = path.find_last_of('/');
  size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  // The dot may lie in a directory name: in "/gw.d/id" it is at 3, before the name's start at 6,
  // so nothing is cut.
  size_t dot = path.find_last_of('.');
  // A leading dot starts a hidden name, not an extension.
  bool has_extension = dot != std::string_view::npos && dot > name_start;
  std::string out(has_extension ? path.substr(0, dot) : path);
  out += '.';
  out += extension;
  return out;
}

Identity load_or_create_identity(const std::string& path, const kovan::Clock& clock) {
  ReadResult read = read_file(path);
  if (read.bytes) {
    if (auto id = Identity::from_bytes(*read.bytes)) {
      KLOG_INFO(kTarget, "ORVEL gateway identity loaded from {}", path);
      return *id;
    }
    // With the clock at 1700000000, "id.key" becomes "id.key.invalid-1700000000".
    std::string invalid = with_extension(path, fmt::format("key.invalid-{}", clock.unix()));
    KLOG_WARN(kTarget, "{} is not a gateway identity ({} bytes); moving it to {} and creating a new one", path,
              read.bytes->size(), invalid);
    if (::rename(path.c_str(), invalid.c_str()) != 0) {
      KLOG_WARN(kTarget, "Could not move it aside ({}); using a temporary identity for this run",
                kovan::IoError::last_os());
      // Returning here skips save, whose rename would replace the file that could not be moved.
      return Identity::generate();
    }
  } else if (!read.missing) {
    KLOG_WARN(kTarget,
              "Could not read {} ({}); using a temporary identity for this run, so the pool sees a new gateway "
              "after every restart",
              path, read.error);
    // The unreadable file may still hold a good identity, so it is left untouched.
    return Identity::generate();
  }
  Identity id = Identity::generate();
  if (auto err = save(path, id)) {
    KLOG_WARN(kTarget,
              "Could not save a gateway identity to {} ({}); using a temporary identity for this run, so the pool "
              "sees a new gateway after every restart",
              path, *err);
  } else {
    KLOG_INFO(kTarget, "Created a new ORVEL gateway identity at {}", path);
  }
  return id;
}

}  // namespace kovan_gateway

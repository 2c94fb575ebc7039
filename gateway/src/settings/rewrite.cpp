#include "settings/rewrite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kovan_gateway::settings {

namespace {

constexpr mode_t kDefaultMode = 0600;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports a failure of close itself (a late write error).
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

kovan::Err<kovan::IoError> last_os_error() { return kovan::Err(kovan::IoError::last_os()); }

std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The permission bits the new file is given: those of the file it replaces.
mode_t mode_to_keep(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kDefaultMode;
  return st.st_mode & 07777;
}

}  // namespace

kovan::Result<std::string, kovan::IoError> read_config_text(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_os_error();
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxConfigTextBytes) {
      return kovan::Err(kovan::IoError::of(kovan::IoKind::InvalidData,
                                           fmt::format("the file is larger than {} bytes", kMaxConfigTextBytes)));
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

kovan::Result<kovan::Unit, kovan::IoError> save_config_atomically(const std::string& path, std::string_view text) {
  const std::string tmp = path + std::string(kNewFileSuffix);
  const mode_t mode = mode_to_keep(path);

  // A leftover from an earlier failed save is removed. Only a regular file:
  // a link planted under the temporary name stays, and the exclusive open
  // below then refuses to write through it.
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(tmp.c_str());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDefaultMode));
  if (fd.get() < 0) return last_os_error();
  // Created 0600, so the secrets are never readable by others meanwhile;
  // fchmod is not subject to the umask.
  if (::fchmod(fd.get(), mode) != 0) return last_os_error();

  if (auto failed = kovan::write_all_fd(fd.get(), text.data(), text.size())) return kovan::Err(std::move(*failed));
  // The text must be on disk before it takes the file's name: otherwise a
  // power cut after the rename can leave an empty configuration file.
  if (::fsync(fd.get()) != 0) return last_os_error();
  if (!fd.close()) return last_os_error();

  if (::rename(tmp.c_str(), path.c_str()) != 0) return last_os_error();

  // Makes the rename itself durable. The file is complete and in place
  // whatever happens here, so a failure is not reported as a failed save.
  Fd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return kovan::Unit{};
}

}  // namespace kovan_gateway::settings

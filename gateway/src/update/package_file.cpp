#include "update/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "util/hex.h"
#include "util/random.h"

namespace kovan_gateway::update {

namespace {

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

kovan::Result<PackageFile, std::string> PackageFile::create(const std::string& dir, const std::string& name) {
  // The name comes from the release's URL: anything that is not one plain
  // file name inside the directory is refused as the system would refuse a
  // write to the directory itself.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return kovan::Err(os_error(EISDIR));
  }
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return kovan::Err(os_error(errno));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<uint8_t, 6> salt{};
    kovan::random_fill(salt);
    std::string temp = "." + name + "." + kovan::to_hex(salt) + ".part";
    // O_EXCL fails on any existing entry, a symbolic link included.
    int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return PackageFile(dir_fd, fd, std::move(temp), name);
    if (errno != EEXIST) {
      int err = errno;
      ::close(dir_fd);
      return kovan::Err(os_error(err));
    }
  }
  ::close(dir_fd);
  return kovan::Err(os_error(EEXIST));
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      fd_(other.fd_),
      temp_name_(std::move(other.temp_name_)),
      name_(std::move(other.name_)),
      committed_(other.committed_) {
  other.dir_fd_ = -1;
  other.fd_ = -1;
  other.committed_ = true;
}

PackageFile::~PackageFile() { discard(); }

void PackageFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (dir_fd_ >= 0) {
    if (!committed_) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    ::close(dir_fd_);
  }
  dir_fd_ = -1;
}

std::optional<std::string> PackageFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

std::optional<std::string> PackageFile::commit() {
  if (::fsync(fd_) != 0) return os_error(errno);
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return os_error(errno);
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) return os_error(errno);
  committed_ = true;
  // The rename itself must reach the disk before the report says "saved";
  // a directory that cannot be synced (some file systems) is no failure.
  ::fsync(dir_fd_);
  return std::nullopt;
}

}  // namespace kovan_gateway::update

// A package being saved: a temporary file created exclusively in the target
// directory (a symbolic link at that name is never followed), filled as the
// download arrives, then synced and renamed over the final name, so that
// the final name only ever holds a whole, checked package. Dropping an
// uncommitted file removes the temporary file. Owned by one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kovan_gateway::update {

class PackageFile {
 public:
  // `dir` is the target directory as given (empty means the current one);
  // `name` the final file name. The error is the operating system's text.
  static kovan::Result<PackageFile, std::string> create(const std::string& dir, const std::string& name);

  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  std::optional<std::string> write(std::string_view bytes);
  // Syncs the file, renames it to the final name (replacing what is there)
  // and syncs the directory.
  std::optional<std::string> commit();

  const std::string& temporary_name() const { return temp_name_; }

 private:
  PackageFile(int dir_fd, int fd, std::string temp_name, std::string name)
      : dir_fd_(dir_fd), fd_(fd), temp_name_(std::move(temp_name)), name_(std::move(name)) {}
  void discard();

  int dir_fd_ = -1;
  int fd_ = -1;
  std::string temp_name_;
  std::string name_;
  bool committed_ = false;
};

}  // namespace kovan_gateway::update

// Starting outside programs, behind an interface so tests can put a
// recorder in place of the operating system.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovan {

// Starts a program; returns the operating system's error text when it could
// not be started. Tests swap it for a recorder.
class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  virtual std::optional<std::string> spawn(const std::string& path, const std::vector<std::string>& argv) = 0;
  // Starts a program with its standard streams on /dev/null and waits for it
  // to end; only a failure to start it is reported, never its exit status.
  // The default goes through `spawn` without waiting, so a recorder that
  // overrides only `spawn` sees these calls too.
  virtual std::optional<std::string> run_quietly(const std::string& path, const std::vector<std::string>& argv) {
    return spawn(path, argv);
  }
};

// posix_spawn with the current environment; the new program starts with only
// the standard streams open.
class PosixSpawner final : public ProcessSpawner {
 public:
  std::optional<std::string> spawn(const std::string& path, const std::vector<std::string>& argv) override;
  std::optional<std::string> run_quietly(const std::string& path, const std::vector<std::string>& argv) override;
};

}  // namespace kovan

// Starting outside programs, behind an interface so tests can put a
// recorder in place of the operating system.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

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

// What a program run to its end by `run_for_output` left behind.
struct ProgramRun {
  // The exit status; -1 when the program ended by a signal or was stopped at
  // the time limit.
  int exit_code = -1;
  std::string standard_output;  // the first `max_output` bytes
  bool timed_out = false;
};

// Starts `path` with `argv` (standard input and standard error on /dev/null,
// no other descriptor inherited), collects its standard output and waits for
// it to end. A program still running after `timeout` is killed, so a tool
// that hangs cannot hold its caller. Output beyond `max_output` bytes is read
// and dropped. Error: the operating system's text when the program could not
// be started.
Result<ProgramRun, std::string> run_for_output(const std::string& path, const std::vector<std::string>& argv,
                                               std::chrono::milliseconds timeout, size_t max_output = 64 * 1024);

}  // namespace kovan

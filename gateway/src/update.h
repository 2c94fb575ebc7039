// The one-shot release fetch of `--fetch-update` and the self-restart that
// applies a saved configuration.
//
// This build carries no release-signing key, so the fetch can verify nothing:
// it checks the platform and reports, as its one-line JSON report, that the
// gateway is updated by hand. `restart_self` starts a fresh copy of the
// running executable with the same arguments and ends this process; it is
// called from the dashboard's thread after a settings save. The restart
// arguments are set once by the entry before any other thread starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovan_gateway {

// Writes the JSON report line to standard output; returns the exit code, 0
// on success and 1 on any failure.
int run_fetch_update(std::string_view platform, std::string_view into, uint64_t min_serial);
// The report line run_fetch_update writes (without the line break).
std::string fetch_update_report(std::string_view platform, std::string_view into, uint64_t min_serial, int& code);

// Starts a program; returns the operating system's error text when it could
// not be started. Tests swap it for a recorder.
class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  virtual std::optional<std::string> spawn(const std::string& path, const std::vector<std::string>& argv) = 0;
};

// posix_spawn with the current environment.
class PosixSpawner final : public ProcessSpawner {
 public:
  std::optional<std::string> spawn(const std::string& path, const std::vector<std::string>& argv) override;
};

// The command line the running process was started with (argv[0] first).
void set_restart_arguments(std::vector<std::string> argv);
const std::vector<std::string>& restart_arguments();

// The executable that a restart starts: the running one.
inline constexpr const char* kSelfExecutable = "/proc/self/exe";

// Logs the restart, flushes, waits `delay`, starts the copy and returns the
// exit code for this process: 0 when the copy started, else 1 after logging
// "Could not restart: {}".
int restart_with(ProcessSpawner& spawner, const std::string& path, const std::vector<std::string>& argv,
                 std::chrono::milliseconds delay);

// restart_with the running executable, its arguments and a 500 ms pause,
// then ends the process with the code. Never returns.
[[noreturn]] void restart_self();

}  // namespace kovan_gateway

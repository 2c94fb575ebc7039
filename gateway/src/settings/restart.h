// The self-restart that applies a saved configuration. `restart_self`
// replaces the running program in place: it executes the program's own file
// again with the same arguments, environment and working directory, so the
// process keeps its id (a service manager or a container runtime sees the
// same process, and no second copy briefly holds the Stratum and dashboard
// ports). Every descriptor above the standard streams is marked
// close-on-exec first, so the new image finds its ports free and binds them
// at once.
//
// It is called on the dashboard's request thread after the reply to the
// settings save has been sent; the other threads run on until the exec ends
// them. The restart arguments are set once by the entry before any other
// thread starts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/io_error.h"

namespace kovan_gateway::settings {

// The command line the running process was started with (argv[0] first).
void set_restart_arguments(std::vector<std::string> argv);
const std::vector<std::string>& restart_arguments();

// The running program's own file, as the kernel knows it.
inline constexpr const char* kSelfExecutable = "/proc/self/exe";

// Replaces the process image; tests swap it for a recorder.
class ProcessImage {
 public:
  virtual ~ProcessImage() = default;
  // Executes `path` with `argv` (argv[0] first) and the current environment.
  // Returns only when that failed, with the system's error; a recorder that
  // returns nullopt stands for a replaced image.
  virtual std::optional<kovan::IoError> exec(const std::string& path, const std::vector<std::string>& argv) = 0;
};

// execv after marking every descriptor above 2 close-on-exec and clearing the
// calling thread's signal mask, which the new image would otherwise inherit.
class ExecImage final : public ProcessImage {
 public:
  std::optional<kovan::IoError> exec(const std::string& path, const std::vector<std::string>& argv) override;
};

// Marks every open descriptor from `first` on close-on-exec; returns false
// when not every one could be marked.
bool mark_descriptors_cloexec(int first);

// Logs "Restarting to apply the new configuration", flushes the log, waits
// `delay` and executes the program again: its own file, or argv[0] when that
// file cannot be found (no /proc). Returns the exit code for this process:
// 0 when `image` reported a replaced image (a recorder only), else 1 after
// logging "Could not restart: {}" and flushing.
int restart_with(ProcessImage& image, const std::vector<std::string>& argv, std::chrono::milliseconds delay);

// restart_with the real exec, the saved arguments and a 500 ms pause; when
// the exec fails the process ends with 1. Never returns.
[[noreturn]] void restart_self();

}  // namespace kovan_gateway::settings

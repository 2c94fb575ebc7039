// The self-restart that applies a saved configuration. `restart_self`
// starts a fresh copy of the running executable with the same arguments and
// ends this process; it is called from the dashboard's thread after a
// settings save. The restart arguments are set once by the entry before any
// other thread starts.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/process.h"

namespace kovan_gateway::settings {

// The command line the running process was started with (argv[0] first).
void set_restart_arguments(std::vector<std::string> argv);
const std::vector<std::string>& restart_arguments();

// The executable that a restart starts: the running one.
inline constexpr const char* kSelfExecutable = "/proc/self/exe";

// Logs the restart, flushes, waits `delay`, starts the copy and returns the
// exit code for this process: 0 when the copy started, else 1 after logging
// "Could not restart: {}".
int restart_with(kovan::ProcessSpawner& spawner, const std::string& path, const std::vector<std::string>& argv,
                 std::chrono::milliseconds delay);

// restart_with the running executable, its arguments and a 500 ms pause,
// then ends the process with the code. Never returns.
[[noreturn]] void restart_self();

}  // namespace kovan_gateway::settings

// The program's entry: command line, the one-shot release fetch, reading and
// checking the configuration file, the logger, the held messages and the
// panic handler; then the start-up of the shared state and threads, which
// never returns. Runs on the main thread alone.
#pragma once

#include <string>

#include "update/release_area.h"
#include "util/result.h"

namespace kovan_gateway {

// Returns the process exit code for the paths that end before start-up:
// help and version (0), command-line errors (2), the fetch's own code,
// "Configuration valid" (0) and every failure before the threads run (1).
// `release_area` is where `--fetch-update` fetches from; each program
// built from these sources brings its own.
int gateway_main(int argc, char** argv, const update::ReleaseArea& release_area);

// Largest configuration file read; a longer one is refused before parsing.
inline constexpr size_t kMaxConfigFileBytes = 16u << 20;

// The whole file, or the operating system's error text.
kovan::Result<std::string, std::string> read_config_file(const std::string& path);

}  // namespace kovan_gateway

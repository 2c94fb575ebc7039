#include "settings/restart.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "util/log.h"

namespace kovan_gateway::settings {

namespace {

constexpr const char* kSettingsTarget = "kovan_gateway::settings";

std::vector<std::string>& saved_arguments() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void set_restart_arguments(std::vector<std::string> argv) { saved_arguments() = std::move(argv); }
const std::vector<std::string>& restart_arguments() { return saved_arguments(); }

int restart_with(kovan::ProcessSpawner& spawner, const std::string& path, const std::vector<std::string>& argv,
                 std::chrono::milliseconds delay) {
  KLOG_INFO(kSettingsTarget, "Restarting to apply the new configuration");
  kovan::log::flush();
  std::this_thread::sleep_for(delay);
  if (auto failure = spawner.spawn(path, argv)) {
    KLOG_ERROR(kSettingsTarget, "Could not restart: {}", *failure);
    kovan::log::flush();
    return 1;
  }
  return 0;
}

void restart_self() {
  kovan::PosixSpawner spawner;
  std::vector<std::string> argv = restart_arguments();
  if (argv.empty()) argv.push_back("kovan-gateway");
  int code = restart_with(spawner, kSelfExecutable, argv, std::chrono::milliseconds(500));
  std::fflush(nullptr);
  // Other threads are still running: end at once, without static
  // destructors under their feet.
  ::_exit(code);
}

}  // namespace kovan_gateway::settings

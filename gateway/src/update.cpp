/*
 * Answers the update request with a fixed refusal and replaces the running process with a fresh
 * copy of itself. The restart reads the arguments saved at startup, logs and flushes, pauses,
 * spawns the copy and then exits with a code that tells whether the spawn worked. The saved
 * arguments are shared without a lock, so they must be set before other threads can read them.
 */
#include "update.h"

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "util/log.h"

extern char** environ;

namespace kovan_gateway {

namespace {

constexpr const char* kSettingsTarget = "kovan_gateway::settings";

// A function-local static is built on first use, so it does not depend on the initialization order
// of other globals.
std::vector<std::string>& saved_arguments() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

std::string fetch_update_report(std::string_view platform, std::string_view into, uint64_t min_serial, int& code) {
  (void)into;
  (void)min_serial;
  nlohmann::ordered_json report;
  report["ok"] = false;
  if (platform != "linux" && platform != "windows") {
    report["error"] = "unknown platform; use linux or windows";
  } else {
    report["platform"] = std::string(platform);
    report["error"] = "this build has no release-signing key; update by hand";
  }
  code = 1;
  // Invalid UTF-8 is replaced rather than thrown on, so a report always comes out.
  return report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int run_fetch_update(std::string_view platform, std::string_view into, uint64_t min_serial) {
  int code = 1;
  std::string line = fetch_update_report(platform, into, min_serial, code);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return code;
}

std::optional<std::string> PosixSpawner::spawn(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end with a null pointer, which is the extra slot reserved above.
  args.push_back(nullptr);
  // The copy starts with only the standard streams: a listening socket or
  // the log file inherited from this process would keep the port bound
  // after this process is gone.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, so rc goes straight to
  // strerror.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::string(std::strerror(rc));
  return std::nullopt;
}

void set_restart_arguments(std::vector<std::string> argv) { saved_arguments() = std::move(argv); }
const std::vector<std::string>& restart_arguments() { return saved_arguments(); }

int restart_with(ProcessSpawner& spawner, const std::string& path, const std::vector<std::string>& argv,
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
  PosixSpawner spawner;
  std::vector<std::string> argv = restart_arguments();
  // A program expects at least argv[0], so an empty list gets a name.
  if (argv.empty()) argv.push_back("kovan-gateway");
  int code = restart_with(spawner, kSelfExecutable, argv, std::chrono::milliseconds(500));
  // _exit does not flush stdio buffers, so pending output has to be written here.
  std::fflush(nullptr);
  // Other threads are still running: end at once, without static
  // destructors under their feet.
  ::_exit(code);
}

}  // namespace kovan_gateway

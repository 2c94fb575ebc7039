#include "util/process.h"

#include <spawn.h>

#include <cstring>

extern char** environ;

namespace kovan {

std::optional<std::string> PosixSpawner::spawn(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The copy starts with only the standard streams: a listening socket or
  // the log file inherited from this process would keep the port bound
  // after this process is gone.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::string(std::strerror(rc));
  return std::nullopt;
}

}  // namespace kovan

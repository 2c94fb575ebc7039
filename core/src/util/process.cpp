#include "util/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kovan {

namespace {

std::optional<std::string> start(const std::string& path, const std::vector<std::string>& argv, bool quiet,
                                 pid_t& pid) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The program starts with only the standard streams: a listening socket or
  // the log file inherited from this process would keep the port bound
  // after this process is gone.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::string(std::strerror(rc));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PosixSpawner::spawn(const std::string& path, const std::vector<std::string>& argv) {
  pid_t pid = 0;
  return start(path, argv, false, pid);
}

std::optional<std::string> PosixSpawner::run_quietly(const std::string& path, const std::vector<std::string>& argv) {
  pid_t pid = 0;
  if (auto failure = start(path, argv, true, pid)) return failure;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

}  // namespace kovan

#include "settings/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "util/log.h"

namespace kovan_gateway::settings {

namespace {

constexpr const char* kSettingsTarget = "kovan_gateway::settings";
constexpr std::chrono::milliseconds kRestartDelay{500};

std::vector<std::string>& saved_arguments() {
  static std::vector<std::string> args;
  return args;
}

bool mark_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return errno == EBADF;  // closed meanwhile: nothing to keep
  return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// For kernels before close_range's close-on-exec flag (5.11): the open
// descriptors as /proc lists them, or every number up to the limit.
bool mark_listed_cloexec(int first) {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    bool all = true;
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd < first || fd == own) continue;
      all = mark_cloexec(static_cast<int>(fd)) && all;
    }
    ::closedir(dir);
    return all;
  }
  rlimit limit{};
  rlim_t top = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) top = limit.rlim_cur;
  bool all = true;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) all = mark_cloexec(static_cast<int>(fd)) && all;
  return all;
}

}  // namespace

void set_restart_arguments(std::vector<std::string> argv) { saved_arguments() = std::move(argv); }
const std::vector<std::string>& restart_arguments() { return saved_arguments(); }

bool mark_descriptors_cloexec(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  return mark_listed_cloexec(first);
}

std::optional<kovan::IoError> ExecImage::exec(const std::string& path, const std::vector<std::string>& argv) {
  // A descriptor left open would keep a listening port bound, or a miner's
  // connection half-alive, under the new image.
  mark_descriptors_cloexec(3);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(path.c_str(), args.data());
  return kovan::IoError::last_os();
}

int restart_with(ProcessImage& image, const std::vector<std::string>& argv, std::chrono::milliseconds delay) {
  KLOG_INFO(kSettingsTarget, "Restarting to apply the new configuration");
  kovan::log::flush();
  std::this_thread::sleep_for(delay);

  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(kSelfExecutable);
  std::optional<kovan::IoError> failure = image.exec(kSelfExecutable, args);
  // Without /proc the program is started by the name it was started with.
  if (failure && failure->kind == kovan::IoKind::Os && failure->os_errno == ENOENT && !argv.empty() &&
      !argv[0].empty()) {
    failure = image.exec(argv[0], args);
  }
  if (!failure) return 0;
  KLOG_ERROR(kSettingsTarget, "Could not restart: {}", *failure);
  kovan::log::flush();
  return 1;
}

void restart_self() {
  ExecImage image;
  int code = restart_with(image, restart_arguments(), kRestartDelay);
  std::fflush(nullptr);
  // Other threads are still running: end at once, without static
  // destructors under their feet.
  ::_exit(code);
}

}  // namespace kovan_gateway::settings

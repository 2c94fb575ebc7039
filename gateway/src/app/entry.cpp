#include "app/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/startup.h"
#include "config/cli.h"
#include "config/config.h"
#include "config/logger.h"
#include "kovan_version.h"
#include "settings/restart.h"
#include "startup.h"
#include "update/fetch.h"
#include "util/log.h"
#include "util/panic.h"

namespace kovan_gateway {

namespace {

constexpr const char* kTarget = "kovan_gateway";

void write_all(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

const char* file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of another kind";
}

void replay(const kovan::log::DeferredLog& held) {
  for (const auto& message : held) {
    KLOG_AT(message.level, kTarget, "{}", message.text);
  }
}

}  // namespace

kovan::Result<std::string, std::string> read_config_file(const std::string& path) {
  // Opened without blocking, so a FIFO at the path cannot hang start-up
  // before anything is logged; only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return kovan::Err(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return kovan::Err(std::string(std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A directory keeps the system's own text, as its read would give.
    if (S_ISDIR(st.st_mode)) return kovan::Err(std::string(std::strerror(EISDIR)));
    return kovan::Err(fmt::format("it is {}, not a regular file", file_kind(st.st_mode)));
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return kovan::Err(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    // Read in bounded steps: a runaway file (or a device that never ends)
    // is refused instead of exhausting memory.
    if (bytes.size() + static_cast<size_t>(n) > kMaxConfigFileBytes) {
      ::close(fd);
      return kovan::Err(fmt::format("the file is larger than {} bytes", kMaxConfigFileBytes));
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

int gateway_main(int argc, char** argv, const update::ReleaseArea& release_area) {
  std::vector<std::string> args(argv, argv + argc);
  settings::set_restart_arguments(args);

  // The command line.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  auto parsed = config::parse_cli(rest, KOVAN_VERSION_TEXT);
  if (!parsed) {
    const config::CliExit& exit = parsed.error();
    write_all(exit.to_stderr ? stderr : stdout, exit.text);
    return exit.code;
  }
  const config::Cli cli = std::move(parsed).value();

  // The release fetch needs no configuration at all.
  if (cli.fetch_update) {
    return update::run_fetch_update(release_area, *cli.fetch_update, cli.into, cli.min_serial);
  }

  // Read and check the configuration.
  auto bytes = read_config_file(cli.config);
  if (!bytes) {
    write_all(stderr, fmt::format("Error reading config file {}: {}. Check --help\n", cli.config, bytes.error()));
    return 1;
  }
  auto loaded = config::load_config(*bytes);
  if (!loaded) {
    write_all(stderr, fmt::format("Error reading config file: {}\n", loaded.error()));
    return 1;
  }
  auto config = std::make_shared<const config::Config>(std::move(loaded).value());

  // A check alone never starts the logger, so held warnings stay unseen.
  if (cli.check_config) {
    write_all(stdout, "Configuration valid\n");
    return 0;
  }

  // The logger, the start line and the held messages.
  auto logger_held = config::init_logger(config->logger);
  if (!logger_held) {
    write_all(stderr, logger_held.error() + "\n");
    return 1;
  }
  KLOG_INFO(kTarget, "kovan-gateway {} starting", KOVAN_VERSION_TEXT);
  replay(*logger_held);
  replay(config->deferred);

  // From here on a panic on any thread is logged and ends the process.
  kovan::install_panic_hook();

  // Shared state, threads and the supervision loop; never returns.
  start_gateway(config, cli.config);
}

}  // namespace kovan_gateway

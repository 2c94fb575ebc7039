/*
 * Hands each message to the installed captures and then, as one formatted line, to each sink whose
 * filter admits its level. init_logger builds the sinks and publishes them through an atomic
 * pointer, so write reads them without a lock. g_max_level is the cheap check made before
 * formatting; it is recomputed when a logger is installed and when a capture comes or goes. Until
 * a logger is installed, messages reach captures only.
 */
#include "util/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "util/text.h"

namespace kovan::log {

std::atomic<uint8_t> g_max_level{0};

namespace {

enum class SinkKind { Stdout, Stderr, File };

struct Sink {
  SinkKind kind;
  int fd;
  Level filter;
};

struct Logger {
  std::vector<Sink> sinks;
  Level max_level = Level::Off;
  bool show_target = false;
};

// Stored with release once fully built and loaded with acquire, so a reader sees complete sinks. A
// published logger is not changed again.
std::atomic<Logger*> g_logger{nullptr};
// Held for a whole line, since write_all may need several calls and two threads' lines could mix
// between them.
std::mutex g_stdout_lock;
std::mutex g_stderr_lock;

// Captures (tests only). Kept apart from the logger so the hot path reads
// one atomic when none is installed.
std::mutex g_capture_lock;
std::vector<Capture*> g_captures;
std::atomic<int> g_capture_count{0};

// A message level of Off is refused first: its 0 would otherwise pass every filter.
bool admits(Level filter, Level level) {
  return static_cast<uint8_t>(level) != 0 && static_cast<uint8_t>(level) <= static_cast<uint8_t>(filter);
}

void write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failing sink loses the line; the others still get it
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// A capture lifts the maximum to Trace even with no logger, so that messages of each level get as
// far as write.
uint8_t effective_max() {
  Logger* l = g_logger.load(std::memory_order_acquire);
  uint8_t m = l ? static_cast<uint8_t>(l->max_level) : 0;
  if (g_capture_count.load() > 0) m = static_cast<uint8_t>(Level::Trace);
  return m;
}

// Civil-from-days (Howard Hinnant's algorithm): days since 1970-01-01 to y/m/d.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01: with years starting in March, the leap day comes last. For
  // 1970-01-01, z becomes 719468, era 4, doe 135080, yoe 369 and doy 306, which gives mp 10 and d
  // 1.
  z += 719468;
  // An era is 400 years, 146097 days. The subtraction makes the division round down for a negative
  // z.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

// Configured numbers run opposite to Level: 0 lets the most through, 4 and 5 both mean errors
// only, and 6 or more turns the sink off.
Level filter_from_config(uint8_t configured) {
  switch (configured) {
    case 0: return Level::Trace;
    case 1: return Level::Debug;
    case 2: return Level::Info;
    case 3: return Level::Warn;
    case 4:
    case 5: return Level::Error;
    default: return Level::Off;
  }
}

void apply_level_override(const char* value, Level& filter, DeferredLog& held) {
  if (value == nullptr) return;
  std::string_view raw(value);
  if (!is_valid_utf8(raw)) return;
  std::string name = to_lower_ascii(trim(raw));
  static const std::pair<const char*, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [n, l] : kNames) {
    if (name == n) {
      filter = l;
      return;
    }
  }
  // Held because the logger is not installed yet. An empty value matches no name and ends up here
  // too.
  held.push_back({Level::Warn, fmt::format("{}={} is not a level name (off, error, warn, info, debug, trace); ignored",
                                           kLevelEnvVar, debug_quote(raw))});
}

// Nothing is published until every sink is ready, so a log file that cannot be opened leaves the
// current logger and level in force.
std::variant<DeferredLog, std::string> init_logger(const LoggerSettings& s) {
  DeferredLog held;
  auto logger = std::make_unique<Logger>();
  if (s.log_to_console) {
    Level filter = filter_from_config(s.log_level_console);
    // The environment changes the console filter only; the file keeps its configured level.
    apply_level_override(std::getenv(kLevelEnvVar), filter, held);
    logger->sinks.push_back({s.log_to_stderr ? SinkKind::Stderr : SinkKind::Stdout,
                             s.log_to_stderr ? STDERR_FILENO : STDOUT_FILENO, filter});
  }
  if (s.log_to_file && !s.log_file.empty()) {
    // O_APPEND keeps what the file already holds and puts each write at its current end.
    int fd = ::open(s.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      return fmt::format("cannot open log file {}: {}", s.log_file, std::strerror(errno));
    }
    logger->sinks.push_back({SinkKind::File, fd, filter_from_config(s.log_level_file)});
  }
  // The maximum is that of the most talkative sink: Warn (2) and Debug (4) give 4. With no sinks
  // it stays Off.
  for (const auto& sink : logger->sinks) {
    if (static_cast<uint8_t>(sink.filter) > static_cast<uint8_t>(logger->max_level)) logger->max_level = sink.filter;
  }
  logger->show_target = s.log_calling_function;
  // The previous logger (tests only) is leaked on purpose: another thread
  // may still be writing through it.
  g_logger.store(logger.release(), std::memory_order_release);
  // Must follow the store above, because effective_max reads g_logger.
  g_max_level.store(effective_max());
  return held;
}

std::string format_line(int64_t unix_seconds, uint32_t nanos, Level level, std::string_view target,
                        std::string_view message, bool show_target) {
  // A time before 1970 is shown as the first instant of 1970, which keeps the quotients and
  // remainders below from going negative.
  if (unix_seconds < 0) {
    unix_seconds = 0;
    nanos = 0;
  }
  // For example, 90061 seconds are 1 day and 3661 seconds: 1970-01-02 01:01:01.
  int64_t days = unix_seconds / 86400;
  int64_t rem = unix_seconds % 86400;
  int64_t y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  std::string line;
  line.reserve(96);
  // Milliseconds are cut, not rounded, so 999999999 ns shows as .999. The level is padded to five
  // characters to line up the messages.
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {:<5} ", y, mo, d, rem / 3600,
                 (rem / 60) % 60, rem % 60, nanos / 1000000, level_name(level));
  if (show_target) {
    line += '[';
    line.append(target);
    line += "] ";
  }
  line.append(message);
  line += '\n';
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (g_capture_count.load() > 0) {
    // Also keeps the captures alive during the loop, since a capture's destructor needs this lock
    // to leave the list.
    std::lock_guard<std::mutex> g(g_capture_lock);
    for (Capture* c : g_captures) c->push(level, target, message);
  }
  Logger* l = g_logger.load(std::memory_order_acquire);
  // Checked again because a capture may have raised g_max_level above what the sinks want; this
  // saves formatting a line that none would take.
  if (l == nullptr || !admits(l->max_level, level)) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  std::string line = format_line(secs.count(), static_cast<uint32_t>(ns.count()), level, target, message,
                                 l->show_target);
  for (const auto& sink : l->sinks) {
    if (!admits(sink.filter, level)) continue;
    switch (sink.kind) {
      case SinkKind::Stdout: {
        std::lock_guard<std::mutex> g(g_stdout_lock);
        write_all(sink.fd, line.data(), line.size());
        break;
      }
      case SinkKind::Stderr: {
        std::lock_guard<std::mutex> g(g_stderr_lock);
        write_all(sink.fd, line.data(), line.size());
        break;
      }
      case SinkKind::File: write_all(sink.fd, line.data(), line.size()); break;
    }
  }
}

void flush() {
  // Console lines are written straight to the descriptors, so only stdio's
  // own buffers (used by other output) need flushing.
  std::fflush(stdout);
  std::fflush(stderr);
}

struct Capture::Impl {
  mutable std::mutex lock;
  std::vector<Line> lines;
};

Capture::Capture() : impl_(new Impl) {
  std::lock_guard<std::mutex> g(g_capture_lock);
  g_captures.push_back(this);
  g_capture_count.fetch_add(1);
  g_max_level.store(effective_max());
}

Capture::~Capture() {
  {
    // Once this lock is released no write can reach the capture, so impl_ can be deleted after the
    // block.
    std::lock_guard<std::mutex> g(g_capture_lock);
    std::erase(g_captures, this);
    // Lowered before effective_max reads it, or the level would stay at Trace after the last
    // capture has gone.
    g_capture_count.fetch_sub(1);
    g_max_level.store(effective_max());
  }
  delete impl_;
}

// Runs with g_capture_lock held by write and takes the capture's own lock second. The texts are
// copied because the views may not outlive the call.
void Capture::push(Level level, std::string_view target, std::string_view message) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->lines.push_back({level, std::string(target), std::string(message)});
}

std::vector<Capture::Line> Capture::lines() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->lines;
}

bool Capture::contains(std::string_view needle) const { return count(needle) > 0; }

namespace {

// The caller holds the capture's lock. A line counts once however often it holds needle, and an
// empty needle matches each line.
size_t count_lines(const std::vector<Capture::Line>& lines, std::optional<Level> level, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : lines) {
    if ((!level || l.level == *level) && l.message.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

size_t Capture::count(std::string_view needle) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return count_lines(impl_->lines, std::nullopt, needle);
}

size_t Capture::count(Level level, std::string_view needle) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return count_lines(impl_->lines, level, needle);
}

void Capture::clear() {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->lines.clear();
}

}  // namespace kovan::log

// The logging facility: every statement names a level, a target and a
// formatted message. Level checks happen before formatting, so a disabled
// statement costs one atomic load. Safe for concurrent use from any thread.
//
//   KLOG_INFO("kovan_gateway::template", "new block at height {}", height);
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kovan::log {

// Numbers as used by held messages and filters: a filter admits a message
// whose number is not above the filter's. 0 is off.
enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// A message made before the logger runs, replayed right after the start line.
struct Held {
  Level level;
  std::string text;
  bool operator==(const Held&) const = default;
};
using DeferredLog = std::vector<Held>;

// The name of the environment variable that overrides the console level.
inline constexpr const char* kLevelEnvVar = "KOVAN_LOG";

struct LoggerSettings {
  bool log_to_console = true;
  uint8_t log_level_console = 2;
  bool log_to_stderr = false;
  bool log_to_file = false;
  std::string log_file;
  uint8_t log_level_file = 2;
  bool log_calling_function = false;
};

// Maps a configured level number (0..255) to a filter.
Level filter_from_config(uint8_t configured);

// Reads the console-level override; `value` is the raw environment text or
// nullptr when unset. Returns the new filter or leaves `filter` and appends a
// held warning.
void apply_level_override(const char* value, Level& filter, DeferredLog& held);

// Installs the process logger once. Returns the held messages or the failure
// text ("cannot open log file {}: {}").
std::variant<DeferredLog, std::string> init_logger(const LoggerSettings& settings);

extern std::atomic<uint8_t> g_max_level;

inline bool enabled(Level level) {
  return static_cast<uint8_t>(level) != 0 &&
         static_cast<uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message);
void flush();

// Formats one line (without sinks); exposed for tests.
std::string format_line(int64_t unix_seconds, uint32_t nanos, Level level, std::string_view target,
                        std::string_view message, bool show_target);

// Test hook: receives every message that passes the global level while it is
// installed; while any capture exists the global maximum is trace.
class Capture {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Line> lines() const;
  bool contains(std::string_view needle) const;
  // Lines holding `needle`, of any level or of `level` only.
  size_t count(std::string_view needle) const;
  size_t count(Level level, std::string_view needle) const;
  void clear();

 private:
  friend void write(Level, std::string_view, std::string_view);
  void push(Level level, std::string_view target, std::string_view message);
  struct Impl;
  Impl* impl_;
};

}  // namespace kovan::log

#define KLOG_AT(level, target, ...)                                     \
  do {                                                                  \
    if (::kovan::log::enabled(level)) {                                 \
      ::kovan::log::write(level, target, ::fmt::format(__VA_ARGS__));   \
    }                                                                   \
  } while (0)

#define KLOG_ERROR(target, ...) KLOG_AT(::kovan::log::Level::Error, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG_AT(::kovan::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG_AT(::kovan::log::Level::Info, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG_AT(::kovan::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_TRACE(target, ...) KLOG_AT(::kovan::log::Level::Trace, target, __VA_ARGS__)

// Fatal paths. `panic` is for impossible states and for the few failures the
// gateway cannot run on without (a refused thread start, a failing random
// source). It writes the report to standard error, and once the hook is
// installed also logs "*** PANIC TRIGGERED: EXITING IMMEDIATELY *** {}" and
// flushes the logger; then it ends the whole process with exit code 1 at
// once: no stack unwinding, no static destructors under live threads.
// Safe to call from any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace kovan {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Clang before 15 has no std::source_location over libstdc++ (the fuzzing
// build uses clang-14); the compiler's builtins give the same three values.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
#endif

[[noreturn]] void panic(std::string_view message, SourceLocation loc = SourceLocation::current());

// Installs the logging panic hook and routes uncaught exceptions
// (std::terminate) through the same path.
void install_panic_hook();

// The current thread's full name as given to spawn_named ("main" for the
// main thread).
const std::string& current_thread_name();
void set_current_thread_name(std::string name);

// Test hook: while set, panic calls this instead of ending the process (it
// must not return normally; tests throw from it).
using PanicInterceptor = void (*)(const std::string& message);
void set_panic_interceptor(PanicInterceptor interceptor);

}  // namespace kovan

// PANIC("could not start the {} thread: {}", name, err)
#define KOVAN_PANIC(...) ::kovan::panic(::fmt::format(__VA_ARGS__))

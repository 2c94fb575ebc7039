// Fatal paths. `panic` is for impossible states and for the few failures the
// gateway cannot run on without (a refused thread start, a failing random
// source). It writes the report to standard error, and once the hook is
// installed also logs "*** PANIC TRIGGERED: EXITING IMMEDIATELY *** {}" and
// flushes the logger; then it ends the whole process with exit code 1 at
// once: no stack unwinding, no static destructors under live threads.
// Safe to call from any thread.
#pragma once

#include <fmt/format.h>

#include <source_location>
#include <string>
#include <string_view>

namespace kovan {

[[noreturn]] void panic(std::string_view message, std::source_location loc = std::source_location::current());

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

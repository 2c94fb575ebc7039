// Named, detached threads. Every thread of the gateway starts here. The full
// name is kept for logs and panic reports; the OS name is cut to the 15
// characters Linux allows. Safe to call from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kovan {

using ThreadBody = std::function<void()>;

// A refused start is fatal: "could not start the {} thread: {}".
void spawn_named(std::string name, ThreadBody body);

// Returns the operating system's error text on failure; the body is then
// released without running.
std::optional<std::string> try_spawn_named(std::string name, ThreadBody body);

// Test hook: makes the next thread starts fail with the given errno.
void fail_thread_starts_for_tests(int err);

}  // namespace kovan

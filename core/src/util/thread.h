// Named, detached threads. Every thread of the gateway starts here. The full
// name is kept for logs and panic reports; the OS name is cut to the 15
// characters Linux allows. Safe to call from any thread.
#pragma once

#include <cstddef>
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

// The same with a stack of `stack_bytes` instead of the system's default
// (8 MiB here): a thread started by the thousand (one per miner) asks for
// what it needs.
std::optional<std::string> try_spawn_named_with_stack(std::string name, ThreadBody body, size_t stack_bytes);

// Gives the pages of the calling thread's stack below the current frame back
// to the system (they read as zero when touched again). A thread started by
// `spawn_named` calls it before it goes idle, so the pages its deepest calls
// touched are not held for the thread's whole life. Does nothing on the main
// thread and under AddressSanitizer.
void release_unused_stack();

// Test hook: makes the next thread starts fail with the given errno.
void fail_thread_starts_for_tests(int err);

}  // namespace kovan

#include "util/thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "util/panic.h"

namespace kovan {

namespace {

std::atomic<int> g_fail_errno{0};

// The lowest address of this thread's stack; 0 before it is known and on the
// main thread (whose stack grows on demand and is left alone).
thread_local uintptr_t t_stack_low = 0;

struct Start {
  std::string name;
  ThreadBody body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) t_stack_low = reinterpret_cast<uintptr_t>(low);
    pthread_attr_destroy(&attr);
  }
  std::string os_name = start->name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), os_name.c_str());  // a failed rename never fails a start
  set_current_thread_name(start->name);
  ThreadBody body = std::move(start->body);
  start.reset();
  body();
  return nullptr;
}

}  // namespace

void fail_thread_starts_for_tests(int err) { g_fail_errno.store(err); }

__attribute__((noinline)) void release_unused_stack() {
#if defined(__SANITIZE_ADDRESS__)
  return;
#else
  if (t_stack_low == 0) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise and its wrapper run below this frame: keep half a kilobyte
  // under it, then everything lower goes.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t end = (here - 512) & ~(page - 1);
  if (end <= t_stack_low) return;
  (void)::madvise(reinterpret_cast<void*>(t_stack_low), end - t_stack_low, MADV_DONTNEED);
#endif
}

std::optional<std::string> try_spawn_named(std::string name, ThreadBody body) {
  return try_spawn_named_with_stack(std::move(name), std::move(body), 0);
}

std::optional<std::string> try_spawn_named_with_stack(std::string name, ThreadBody body, size_t stack_bytes) {
  int injected = g_fail_errno.load();
  if (injected != 0) {
    body = nullptr;  // what the body captured is released before the caller hears of the failure
    return std::string(std::strerror(injected));
  }
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_bytes != 0) {
    const int set = pthread_attr_setstacksize(&attr, stack_bytes);
    if (set != 0) {
      pthread_attr_destroy(&attr);
      return std::string(std::strerror(set));
    }
  }
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::string(std::strerror(rc));
  (void)start.release();  // owned by the new thread
  return std::nullopt;
}

void spawn_named(std::string name, ThreadBody body) {
  std::string copy = name;
  if (auto err = try_spawn_named(std::move(name), std::move(body))) {
    KOVAN_PANIC("could not start the {} thread: {}", copy, *err);
  }
}

}  // namespace kovan

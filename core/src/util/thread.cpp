#include "util/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "util/panic.h"

namespace kovan {

namespace {

std::atomic<int> g_fail_errno{0};

struct Start {
  std::string name;
  ThreadBody body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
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

std::optional<std::string> try_spawn_named(std::string name, ThreadBody body) {
  int injected = g_fail_errno.load();
  if (injected != 0) {
    body = nullptr;  // what the body captured is released before the caller hears of the failure
    return std::string(std::strerror(injected));
  }
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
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

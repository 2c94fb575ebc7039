#include "util/panic.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <typeinfo>

#include "util/log.h"

namespace kovan {

namespace {

std::atomic<bool> g_hook_installed{false};
std::atomic<PanicInterceptor> g_interceptor{nullptr};
thread_local std::string t_thread_name = "main";

void write_stderr(const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

[[noreturn]] void die(const std::string& description) {
  if (auto f = g_interceptor.load()) {
    f(description);
  }
  if (g_hook_installed.load()) {
    KLOG_ERROR("kovan_gateway", "*** PANIC TRIGGERED: EXITING IMMEDIATELY *** {}", description);
    log::flush();
  }
  ::_exit(1);
}

void on_terminate() {
  std::string what = "uncaught exception";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = fmt::format("uncaught exception: {}", e.what());
    } catch (...) {
    }
  }
  write_stderr(fmt::format("thread '{}' panicked:\n{}\n", t_thread_name, what));
  die(what);
}

}  // namespace

const std::string& current_thread_name() { return t_thread_name; }
void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }

void set_panic_interceptor(PanicInterceptor interceptor) { g_interceptor.store(interceptor); }

void panic(std::string_view message, SourceLocation loc) {
  std::string location = fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
  if (g_interceptor.load() == nullptr) {
    write_stderr(fmt::format("thread '{}' panicked at {}:\n{}\n", t_thread_name, location, message));
  }
  die(fmt::format("panicked at {}:\n{}", location, message));
}

void install_panic_hook() {
  std::set_terminate(on_terminate);
  g_hook_installed.store(true);
}

}  // namespace kovan

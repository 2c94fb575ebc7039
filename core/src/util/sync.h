// Shared mutexes and the one way they are locked. A `Mutex<T>` holds its
// data; `lock_or_recover` returns a guard that gives access to it. A guard
// that is released while an exception that began after the lock was taken is
// unwinding marks the mutex poisoned; later locks take it over anyway and log
// "recovering a lock poisoned by a panicking thread" (target "kovan").
// Guards work with std::condition_variable through `native()`.
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace kovan {

namespace detail {
void warn_poisoned();
}

struct NoData {};

template <class T = NoData>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  template <class... A>
  explicit Mutex(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

  class Guard {
   public:
    explicit Guard(Mutex& m) : m_(&m), lock_(m.mutex_), failing_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > failing_) {
        m_->poisoned_.store(true, std::memory_order_relaxed);
      }
    }
    T& operator*() { return m_->value_; }
    T* operator->() { return &m_->value_; }
    const T& operator*() const { return m_->value_; }
    const T* operator->() const { return &m_->value_; }
    std::unique_lock<std::mutex>& native() { return lock_; }
    void unlock() { lock_.unlock(); }

   private:
    Mutex* m_;
    std::unique_lock<std::mutex> lock_;
    int failing_;
  };

 private:
  template <class U>
  friend typename Mutex<U>::Guard lock_or_recover(Mutex<U>& m);
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

template <class T>
typename Mutex<T>::Guard lock_or_recover(Mutex<T>& m) {
  typename Mutex<T>::Guard g(m);
  if (m.is_poisoned()) detail::warn_poisoned();
  return g;
}

}  // namespace kovan

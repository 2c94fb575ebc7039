// Time sources. `unix_now` reads the wall clock in whole seconds. `Clock` is
// the small interface behind which threads read time, so tests can move a
// `ManualClock` instead of waiting. Implementations are safe for concurrent
// use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kovan {

using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// Whole seconds since 1970-01-01 UTC; 0 for a clock set before 1970.
uint64_t unix_now();
uint64_t unix_seconds_of(std::chrono::system_clock::time_point t);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime steady() const = 0;
  virtual uint64_t unix() const = 0;
  // Sleeps (real clock) or advances nothing and returns at once (manual).
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
};

class SystemClock final : public Clock {
 public:
  SteadyTime steady() const override { return std::chrono::steady_clock::now(); }
  uint64_t unix() const override { return unix_now(); }
  void sleep_for(std::chrono::nanoseconds d) const override;
  static const SystemClock& instance();
};

// A clock that only moves when told to; `sleep_for` advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t unix_start = 1'700'000'000) : unix_ns_(unix_start * 1'000'000'000ull) {}
  SteadyTime steady() const override { return SteadyTime(std::chrono::nanoseconds(steady_ns_.load())); }
  uint64_t unix() const override { return unix_ns_.load() / 1'000'000'000ull; }
  void sleep_for(std::chrono::nanoseconds d) const override { advance(d); }
  void advance(std::chrono::nanoseconds d) const {
    steady_ns_.fetch_add(d.count());
    unix_ns_.fetch_add(static_cast<uint64_t>(d.count()));
  }

 private:
  mutable std::atomic<int64_t> steady_ns_{1'000'000'000'000};
  mutable std::atomic<uint64_t> unix_ns_;
};

}  // namespace kovan

/*
 * Turns system clock readings into whole Unix seconds and supplies the real sleep and shared
 * instance of SystemClock.
 */
#include "util/clock.h"

#include <thread>

namespace kovan {

uint64_t unix_seconds_of(std::chrono::system_clock::time_point t) {
  auto d = t.time_since_epoch();
  // A time one second before 1970 would otherwise wrap to a huge unsigned value.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

uint64_t unix_now() { return unix_seconds_of(std::chrono::system_clock::now()); }

void SystemClock::sleep_for(std::chrono::nanoseconds d) const { std::this_thread::sleep_for(d); }

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace kovan

// Time and value samples, oldest first, newest 1440 kept (a day at one a
// minute). No lock of its own: the owner keeps it behind a Mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace kovan {

class History {
 public:
  static constexpr size_t kMaxSamples = 1440;
  struct Sample {
    uint64_t time;
    double value;
  };
  void push(uint64_t time, double value) {
    samples_.push_back({time, value});
    while (samples_.size() > kMaxSamples) samples_.pop_front();
  }
  const std::deque<Sample>& samples() const { return samples_; }
  size_t size() const { return samples_.size(); }

 private:
  std::deque<Sample> samples_;
};

}  // namespace kovan

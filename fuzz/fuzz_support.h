// What every fuzz target shares: a check that ends the run with a message
// (a broken invariant is a finding, like a sanitizer report), a reader that
// takes framing bytes off the front of an input, and the set-up that lets
// log statements format their messages without writing them anywhere.
// Header only; used only by the programs in fuzz/.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"
#include "util/text.h"

// Ends the run when `cond` is false: libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace kovan::fuzz {

// Every log statement formats its message (so a formatting fault shows) but
// no sink is installed: nothing is written.
inline void format_every_log_line() { kovan::log::g_max_level.store(static_cast<uint8_t>(kovan::log::Level::Trace)); }

// Takes framing values off the front of a fuzz input; past the end every
// value is 0 and every run empty.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : rest_(data, size) {}
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  // The next `n` bytes, or fewer when the input ends.
  std::span<const uint8_t> take(size_t n) {
    n = n < rest_.size() ? n : rest_.size();
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  std::span<const uint8_t> rest() {
    auto out = rest_;
    rest_ = {};
    return out;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::span<const uint8_t> rest_;
};

inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A copy in a heap block of exactly its size, so a read one past the end is
// caught by AddressSanitizer even when the caller's buffer is larger.
inline std::vector<uint8_t> exact_copy(std::span<const uint8_t> bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace kovan::fuzz

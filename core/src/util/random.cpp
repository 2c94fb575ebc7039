#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "util/panic.h"

namespace kovan {

void random_fill(std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      KOVAN_PANIC("the operating system's random source failed: {}", std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

uint32_t random_u32() {
  uint8_t b[4];
  random_fill(b);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint64_t random_u64() {
  uint8_t b[8];
  random_fill(b);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

}  // namespace kovan

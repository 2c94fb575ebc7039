// Random bytes from the operating system (getrandom(2)). A failing source is
// fatal through the panic handler. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kovan {

void random_fill(std::span<uint8_t> buffer);
uint32_t random_u32();  // 4 bytes read little-endian
uint64_t random_u64();  // 8 bytes read little-endian

}  // namespace kovan

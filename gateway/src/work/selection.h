// The coinbase selection byte: which of a job's two coinbase variants a
// share, a block or a pool message names. Every other value names the full
// variant when a block is assembled.
#pragma once

#include <cstdint>

namespace kovan_gateway {

// The full coinbase, with the template's transactions.
inline constexpr uint8_t kSelectionFull = 0x01;
// The empty-block coinbase, without them.
inline constexpr uint8_t kSelectionEmpty = 0xFF;

}  // namespace kovan_gateway

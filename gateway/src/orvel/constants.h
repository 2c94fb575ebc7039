// Fixed values of the pool's validation replies; the pool uses the same
// ones, so changing any of them makes every reply wrong to the pool.
#pragma once

#include <cstdint>

namespace kovan_gateway::orvel {

// XORed into the short transaction id key of the validation replies.
inline constexpr uint8_t kOrvelShortIdKeyMask[16] = {0x47, 0xfb, 0x5f, 0x02, 0xba, 0x8c, 0x4c, 0x2f,
                                                     0x62, 0xb6, 0xd4, 0x97, 0xe1, 0xdb, 0x98, 0xfe};
// Starting value of the witness id fold of the validation replies (the four
// 64-bit words of the accumulator, each little-endian, in order).
inline constexpr uint8_t kOrvelWtxidFoldStart[32] = {0x64, 0x76, 0xcd, 0x3e, 0x77, 0x90, 0x2b, 0x79, 0xf5, 0x0b, 0x73,
                                                     0x8d, 0x76, 0xbc, 0x32, 0x5c, 0x49, 0x7d, 0x59, 0xb5, 0x82, 0x91,
                                                     0x5e, 0x6d, 0x5e, 0xf8, 0xcb, 0x46, 0xdc, 0x7d, 0xb2, 0xca};

}  // namespace kovan_gateway::orvel

// The ORVEL frame and channel constants the foundation library's client
// needs. The gateway's own fixed values live beside their users: the
// built-in pool in config/builtin_pool.h, the validation-reply values in
// orvel/constants.h.
#pragma once

#include <cstdint>

namespace kovan::constants {

// Fixed values of the pool link's wire format; the pool uses the same ones.
// Changing any of them makes every frame unreadable to the pool.
// Seed of the MurmurHash3 that steps the header masks and derives nonces.
inline constexpr uint32_t kOrvelMaskSeed = 0x32ce9fa1;
// Both header masks before the hello.
inline constexpr uint32_t kOrvelInitialMask = 0x7e153f46;
// Added to the session value before the nonce derivation.
inline constexpr uint32_t kOrvelNonceOffset = 0x8ce410d1;
// Added to each block inside the nonce derivation's hash.
inline constexpr uint32_t kOrvelBlockAddend = 0xe60c4667;
// XORed into every word of the send nonce. Must stay non-zero: with zero the
// two directions would start from the same nonce under the one channel key.
inline constexpr uint32_t kOrvelNonceSplit = 0x4da51784;
static_assert(kOrvelNonceSplit != 0, "the send and receive nonces must differ");
}  // namespace kovan::constants

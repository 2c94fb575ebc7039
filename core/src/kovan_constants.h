// Values the gateway fixes once and shares with its peers or its defaults:
// the built-in pool, the ORVEL frame constants and the validation-reply
// values. Kept in this one header so that a change is made in one place.
#pragma once

#include <cstdint>

namespace kovan::constants {

// ---- Built-in pool (configuration defaults) ----
// The pool a configuration without `orvel.pool_host` mines to. The host is a
// name under ".invalid", so it can never resolve: a fresh install has to name
// its real pool. Only public keys live here; nobody holds the matching
// secret keys, so no frame signed by this build's default pool can be forged
// from this tree.
inline constexpr const char* kBuiltinPoolHost = "pool1.orvel.invalid";
inline constexpr uint16_t kBuiltinPoolPort = 28915;
// Port and keys (32-byte Ed25519 signing key, then 32-byte X25519 box key, in
// hexadecimal) by reward mode; they overrule the file when `pool_host` is the
// built-in host.
inline constexpr uint16_t kBuiltinPoolPortSolo = 28926;
inline constexpr uint16_t kBuiltinPoolPortPplns = 28916;
inline constexpr const char* kBuiltinPoolPubkeySolo =
    "849b674f9683fcbd94281c53f9a58bb3d70586f7ff2566d3024513e49ffdf903"
    "56240a84f2045f42764cd1caf5edc0558177cdbb19d9052299e1b3fe7a63394e";
inline constexpr const char* kBuiltinPoolPubkeyPplns =
    "21924341b4c0e16e6c238de867b9de8272af66a43f8af2269da197307109be6a"
    "c28b3ebf8f8b604ced3c8e4316069f2644d72b3b34ae0c669ddd4843a5d5581b";
// The default `orvel.pool_pubkey` is the key of the default mode, pplns.
inline constexpr const char* kBuiltinPoolPubkey = kBuiltinPoolPubkeyPplns;

// ---- ORVEL frames and channel ----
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
// XORed into the short transaction id key of the validation replies.
inline constexpr uint8_t kOrvelShortIdKeyMask[16] = {0x47, 0xfb, 0x5f, 0x02, 0xba, 0x8c, 0x4c, 0x2f,
                                                     0x62, 0xb6, 0xd4, 0x97, 0xe1, 0xdb, 0x98, 0xfe};
// Starting value of the witness id fold of the validation replies (the four
// 64-bit words of the accumulator, each little-endian, in order).
inline constexpr uint8_t kOrvelWtxidFoldStart[32] = {
    0x64, 0x76, 0xcd, 0x3e, 0x77, 0x90, 0x2b, 0x79, 0xf5, 0x0b, 0x73, 0x8d, 0x76, 0xbc, 0x32, 0x5c,
    0x49, 0x7d, 0x59, 0xb5, 0x82, 0x91, 0x5e, 0x6d, 0x5e, 0xf8, 0xcb, 0x46, 0xdc, 0x7d, 0xb2, 0xca};

}  // namespace kovan::constants

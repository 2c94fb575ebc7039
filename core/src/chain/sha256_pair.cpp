/*
 * Hashes two 32-byte halves twice with SHA-256, letting the processor's own instructions do the
 * rounds. The pair fills one block and needs a second block of pure padding; the resulting digest,
 * padded into a single block, is hashed again from the initial state, so each call costs three
 * compressions. The state stays in native words between blocks and becomes big-endian bytes only
 * as a digest. Callers must check for the instructions first, since the hashing function does not.
 */
#include "chain/sha256_pair.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

namespace kovan::chain::detail {

namespace {

// The 16-byte alignment is required: compress reads four constants at a time with an aligned load,
// which faults on a misaligned address.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// One compression of a 64-byte block into `state` (eight words, A..H).
__attribute__((target("sha,ssse3,sse4.1"))) void compress(uint32_t state[8], const uint8_t block[64]) {
  // Reverses the bytes within each 32-bit lane, because SHA-256 reads its message words big-endian
  // while x86 loads them little-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  // The instructions keep the state as ABEF and CDGH.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  state1 = _mm_shuffle_epi32(state1, 0x1B);
  // Written from high lane to low, tmp is now CDAB and state1 is EFGH. Taking the middle 16 bytes
  // of the two gives ABEF, and the blend below joins CD with GH. The blend overwrites state1, so
  // it has to come second.
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);
  const __m128i abef = state0;
  const __m128i cdgh = state1;

  // Four message words at a time; from the fifth group on each group is
  // made from the four before it.
  __m128i w[4];
  for (int k = 0; k < 16; ++k) {
    __m128i& v = w[k % 4];
    if (k < 4) {
      v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k)), byte_swap);
    } else {
      // The words seven places back. For k = 4, which makes words 16 to 19, these are words 9 to
      // 12, straddling groups 2 and 3.
      const __m128i later = _mm_alignr_epi8(w[(k - 1) % 4], w[(k - 2) % 4], 4);
      // The slot still holds the group from four steps ago, which msg1 needs as input, so it is
      // overwritten only once the whole expression is computed.
      v = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w[k % 4], w[(k - 3) % 4]), later), w[(k - 1) % 4]);
    }
    __m128i msg = _mm_add_epi32(v, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * k])));
    // Each call runs two rounds on the low two words of msg and returns the new ABEF; the old ABEF
    // then serves as CDGH. That is why the two variables swap roles between the calls and are back
    // in place after four rounds.
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
    msg = _mm_shuffle_epi32(msg, 0x0E);
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
  }

  state0 = _mm_add_epi32(state0, abef);
  state1 = _mm_add_epi32(state1, cdgh);
  // Undoes the lane order from the start, so that state again holds A to H in memory order for the
  // next block.
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

void put_big_endian(const uint32_t state[8], uint8_t out[32]) {
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
}

}  // namespace

bool sha_instructions_available() {
  // The processor is queried once, on the first call; initialization of a local static is
  // thread-safe.
  static const bool available = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool ssse3 = (c & (1u << 9)) != 0;
    const bool sse41 = (c & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
  }();
  return available;
}

std::array<uint8_t, 32> sha256d_pair_with_sha_instructions(const std::array<uint8_t, 32>& left,
                                                           const std::array<uint8_t, 32>& right) {
  // First hash: the 64 bytes, then the padding block of a 512-bit message.
  uint8_t block[64];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  uint32_t state[8];
  std::memcpy(state, kInitial, sizeof state);
  compress(state, block);
  uint8_t padding[64] = {0x80};
  // The length is a big-endian number in the last eight bytes, so 0x02 at byte 62 reads as 0x0200
  // = 512.
  padding[62] = 0x02;  // 512 bits
  compress(state, padding);

  // Second hash: the 32-byte digest padded into one block (256 bits).
  uint8_t second[64] = {};
  put_big_endian(state, second);
  second[32] = 0x80;
  second[62] = 0x01;
  // The second hash is independent of the first, so it must start from the initial words again,
  // after the digest has been copied out of state.
  std::memcpy(state, kInitial, sizeof state);
  compress(state, second);
  std::array<uint8_t, 32> out;
  put_big_endian(state, out.data());
  return out;
}

}  // namespace kovan::chain::detail

// Double SHA-256 of two 32-byte halves, the merkle tree's one step, with the
// processor's SHA instructions where it has them: a template of thousands of
// transactions needs as many steps for its merkle branch, on the path from
// the node's answer to the new tip's first job. Used by sha256d_pair
// (chain/hash.h); pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>

namespace kovan::chain::detail {

// Whether this processor has the SHA, SSSE3 and SSE4.1 instructions.
bool sha_instructions_available();

// sha256(sha256(left || right)) with those instructions; only when available.
std::array<uint8_t, 32> sha256d_pair_with_sha_instructions(const std::array<uint8_t, 32>& left,
                                                           const std::array<uint8_t, 32>& right);

}  // namespace kovan::chain::detail

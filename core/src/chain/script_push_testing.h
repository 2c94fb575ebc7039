// What a script's push operations look like on the wire, as the checks of
// the push reader (its mutation test and its fuzz target) rebuild them.
// Header only; used only by test and fuzzing executables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chain/serialize.h"
#include "util/hex.h"

namespace kovan::chain::testing {

// Bytes of the length field that follows the opcode (0 for a direct push
// and for every other operation).
inline size_t push_length_width(uint8_t op) {
  switch (op) {
    case kOpPushdata1:
      return 1;
    case kOpPushdata2:
      return 2;
    case kOpPushdata4:
      return 4;
    default:
      return 0;
  }
}

inline bool is_push_opcode(uint8_t op) { return (op >= 1 && op <= 75) || push_length_width(op) != 0; }

// Appends the bytes that hold `op`: the opcode, the length field, the data.
inline void write_back(Bytes& out, const ScriptOp& op) {
  out.push_back(op.opcode);
  const size_t width = push_length_width(op.opcode);
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(uint64_t{op.data.size()} >> (8 * i)));
  out.insert(out.end(), op.data.begin(), op.data.end());
}

}  // namespace kovan::chain::testing

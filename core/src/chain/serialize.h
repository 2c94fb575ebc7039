// Bitcoin serialization as the chain uses it: CompactSize counts, script
// pushes and a reader of a script's push operations, transaction outputs,
// whole blocks, merkle branches and roots, and the two pieces of the
// gateway's own coinbase script (the tag text and the id record). Integers
// are little-endian; hashes stay in internal order.
// Pure functions; each returns a new value. Safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chain/hash.h"

namespace kovan::chain {

using Bytes = std::vector<uint8_t>;

// Script opcodes used by name.
inline constexpr uint8_t kOpPushdata1 = 0x4C;
inline constexpr uint8_t kOpPushdata2 = 0x4D;
inline constexpr uint8_t kOpPushdata4 = 0x4E;

// 1, 3, 5 or 9 bytes.
Bytes compact_size(uint64_t n);
void append_compact_size(Bytes& out, uint64_t n);

// The longest push push_data produces (one OP_PUSHDATA1 length byte).
inline constexpr size_t kMaxPushData = 255;
// Script bytes that push `data`: a direct push below 76 bytes, else
// OP_PUSHDATA1. Longer data is a programming error and panics.
Bytes push_data(std::span<const uint8_t> data);
void append_push_data(Bytes& out, std::span<const uint8_t> data);

// One operation of a script: an opcode and, for a push, the pushed bytes.
struct ScriptOp {
  uint8_t opcode = 0;
  bool is_push = false;  // opcodes 1..75 and OP_PUSHDATA1/2/4
  Bytes data;            // the pushed bytes (empty unless is_push)
  bool operator==(const ScriptOp&) const = default;
};

// The operations of a script in order. A push whose length or data runs past
// the end ends the sequence (the truncated push is not returned). 0x00 is an
// opcode without data, not an empty push.
std::vector<ScriptOp> parse_script_pushes(std::span<const uint8_t> script);

// value (8 bytes), CompactSize script length, script.
Bytes serialize_tx_out(uint64_t value, std::span<const uint8_t> script);

// header, CompactSize(transactions + 1), coinbase, every transaction in order.
Bytes serialize_block(std::span<const uint8_t> header, std::span<const uint8_t> coinbase,
                      std::span<const Bytes> transactions);

// Most hashes a job's merkle branch may carry.
inline constexpr size_t kMaxMerkleBranch = 24;

// Folds a branch onto a leaf, the leaf always the left half:
// h = sha256d(h || b) for each b in order. An empty branch returns the leaf.
Hash32 merkle_root_from_branch(const Hash32& leaf, std::span<const Hash32> branch);

// The branch of the first leaf (the coinbase, whose hash is not yet known)
// in the tree over the coinbase followed by `txids`, lowest level first.
// No transactions give an empty branch.
std::vector<Hash32> merkle_branch(std::span<const Hash32> txids);

// Bitcoin's merkle root over all leaves (an odd level duplicates its last
// entry); the single leaf for one; all zeros for none.
Hash32 merkle_root(std::span<const Hash32> leaves);

// The coinbase tag text: primary, then 0x0F and secondary when the secondary
// is not empty, then 0x00.
Bytes coinbase_tag_text(std::span<const uint8_t> primary, std::span<const uint8_t> secondary);

// Most bytes the id record may carry, so that it stays one direct push.
inline constexpr size_t kMaxCoinbaseIdExtra = 72;
// The id record: byte n + 3, 0xFF (the marker), id (2 bytes LE), the bytes.
// More than kMaxCoinbaseIdExtra bytes is a programming error and panics.
Bytes coinbase_id_record(uint16_t id, std::span<const uint8_t> extra);

}  // namespace kovan::chain

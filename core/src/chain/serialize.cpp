/*
 * Turns values, scripts and hash lists into block bytes and merkle hashes, and splits a script
 * back into its operations. The output and block serializers fill one reserved buffer front to
 * back, using the little-endian and CompactSize writers for their number fields. The merkle
 * functions halve a list level by level inside one vector, either collecting the first leaf's
 * siblings or ending at the root. Nothing is kept between calls, and a push or id record that is
 * too long panics.
 */
#include "chain/serialize.h"

#include "util/panic.h"

namespace kovan::chain {
namespace {

// Bytes above `width` are dropped silently, so the caller must pick a width that holds v: 0x1234
// with width 2 gives 34 12.
void append_le(Bytes& out, uint64_t v, size_t width) {
  for (size_t k = 0; k < width; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// Walks from the last byte down so the first ends up lowest: 04 01 gives 0x0104, or 260. More than
// 8 bytes would shift the high ones out.
uint64_t read_le(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (size_t k = bytes.size(); k-- > 0;) v = (v << 8) | bytes[k];
  return v;
}

// The limits must match append_compact_size. serialize_block uses the result only to reserve
// space.
size_t compact_size_width(uint64_t n) {
  if (n <= 252) return 1;
  if (n <= 0xFFFF) return 3;
  if (n <= 0xFFFFFFFF) return 5;
  return 9;
}

}  // namespace

// A single byte stops at 252 because 0xFD to 0xFF announce a longer field: 253 becomes FD FD 00.
void append_compact_size(Bytes& out, uint64_t n) {
  if (n <= 252) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(0xFD);
    append_le(out, n, 2);
  } else if (n <= 0xFFFFFFFF) {
    out.push_back(0xFE);
    append_le(out, n, 4);
  } else {
    out.push_back(0xFF);
    append_le(out, n, 8);
  }
}

Bytes compact_size(uint64_t n) {
  Bytes out;
  out.reserve(9);
  append_compact_size(out, n);
  return out;
}

void append_push_data(Bytes& out, std::span<const uint8_t> data) {
  // A wrong length byte here would silently corrupt a coinbase, so an
  // oversized push stops the process instead.
  if (data.size() > kMaxPushData)
    KOVAN_PANIC("script push of {} bytes; at most {} are supported", data.size(), kMaxPushData);
  // 0x4C is both the opcode and 76, the first length that a direct push cannot express. So 75
  // bytes start with 4B and 76 with 4C 4C; empty data gives a lone 00.
  if (data.size() >= kOpPushdata1) out.push_back(kOpPushdata1);
  out.push_back(static_cast<uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

Bytes push_data(std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(data.size() + 2);
  append_push_data(out, data);
  return out;
}

std::vector<ScriptOp> parse_script_pushes(std::span<const uint8_t> script) {
  std::vector<ScriptOp> ops;
  size_t pos = 0;
  while (pos < script.size()) {
    uint8_t op = script[pos];
    size_t length_width = 0;
    if (op >= 1 && op <= 75) {
      length_width = 0;
    } else if (op == kOpPushdata1) {
      length_width = 1;
    } else if (op == kOpPushdata2) {
      length_width = 2;
    } else if (op == kOpPushdata4) {
      length_width = 4;
    } else {
      ops.push_back(ScriptOp{op, false, {}});
      ++pos;
      continue;
    }
    // Cannot underflow, since the loop condition keeps pos below the size.
    size_t remaining = script.size() - pos - 1;
    if (remaining < length_width) break;
    uint64_t length = length_width == 0 ? op : read_le(script.subspan(pos + 1, length_width));
    remaining -= length_width;
    // Compared against what is left, never added to the cursor first, so a
    // 4-byte length cannot wrap.
    if (length > remaining) break;
    size_t start = pos + 1 + length_width;
    auto data = script.subspan(start, static_cast<size_t>(length));
    ops.push_back(ScriptOp{op, true, Bytes(data.begin(), data.end())});
    pos = start + static_cast<size_t>(length);
  }
  return ops;
}

Bytes serialize_tx_out(uint64_t value, std::span<const uint8_t> script) {
  Bytes out;
  out.reserve(8 + 9 + script.size());
  append_le(out, value, 8);
  append_compact_size(out, script.size());
  out.insert(out.end(), script.begin(), script.end());
  return out;
}

Bytes serialize_block(std::span<const uint8_t> header, std::span<const uint8_t> coinbase,
                      std::span<const Bytes> transactions) {
  // The coinbase counts too, so 252 transactions give 253 and a three-byte count.
  uint64_t count = static_cast<uint64_t>(transactions.size()) + 1;
  size_t total = header.size() + compact_size_width(count) + coinbase.size();
  for (const Bytes& tx : transactions) total += tx.size();
  Bytes out;
  out.reserve(total);
  out.insert(out.end(), header.begin(), header.end());
  append_compact_size(out, count);
  out.insert(out.end(), coinbase.begin(), coinbase.end());
  for (const Bytes& tx : transactions) out.insert(out.end(), tx.begin(), tx.end());
  return out;
}

Hash32 merkle_root_from_branch(const Hash32& leaf, std::span<const Hash32> branch) {
  Hash32 h = leaf;
  for (const Hash32& b : branch) h = sha256d_pair(h, b);
  return h;
}

std::vector<Hash32> merkle_branch(std::span<const Hash32> txids) {
  std::vector<Hash32> branch;
  if (txids.empty()) return branch;
  // Entry 0 is the coinbase path, whose hash is unknown; it is never read.
  std::vector<Hash32> level;
  // Room for the placeholder and for one duplicate on an odd level.
  level.reserve(txids.size() + 2);
  level.push_back(Hash32{});
  level.insert(level.end(), txids.begin(), txids.end());
  while (level.size() > 1) {
    // Slot 1 is the sibling of the unknown path at every level. With txids a, b, c the level is
    // [?, a, b, c]: a is taken, then the hash of b and c.
    branch.push_back(level[1]);
    if (level.size() % 2 == 1) level.push_back(level.back());
    size_t parents = level.size() / 2;
    // Starts at 1 because parent 0 depends on the unknown coinbase. Working in place is fine, as
    // slot i is written only after the pairs below 2 * i were read.
    for (size_t i = 1; i < parents; ++i) level[i] = sha256d_pair(level[2 * i], level[2 * i + 1]);
    level.resize(parents);
  }
  return branch;
}

Hash32 merkle_root(std::span<const Hash32> leaves) {
  if (leaves.empty()) return Hash32{};
  std::vector<Hash32> level(leaves.begin(), leaves.end());
  while (level.size() > 1) {
    if (level.size() % 2 == 1) level.push_back(level.back());
    size_t parents = level.size() / 2;
    for (size_t i = 0; i < parents; ++i) level[i] = sha256d_pair(level[2 * i], level[2 * i + 1]);
    level.resize(parents);
  }
  return level[0];
}

Bytes coinbase_tag_text(std::span<const uint8_t> primary, std::span<const uint8_t> secondary) {
  Bytes out;
  out.reserve(primary.size() + secondary.size() + 2);
  out.insert(out.end(), primary.begin(), primary.end());
  if (!secondary.empty()) {
    out.push_back(0x0F);
    out.insert(out.end(), secondary.begin(), secondary.end());
  }
  out.push_back(0x00);
  return out;
}

Bytes coinbase_id_record(uint16_t id, std::span<const uint8_t> extra) {
  if (extra.size() > kMaxCoinbaseIdExtra)
    KOVAN_PANIC("coinbase id record with {} extra bytes; at most {} fit one push", extra.size(), kMaxCoinbaseIdExtra);
  Bytes out;
  out.reserve(extra.size() + 4);
  // The length covers the marker, two id bytes and the extra bytes; 72 extra give 75, the largest
  // direct push.
  out.push_back(static_cast<uint8_t>(extra.size() + 3));
  out.push_back(0xFF);
  append_le(out, id, 2);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace kovan::chain

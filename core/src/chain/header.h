// Block header hashing of the chain: the 164-byte ShareHeader record every
// hash starts from, the 119-byte merge-mining record and its hashes (H1, the
// hook H2, the extranonce commitment P), the 80/128/160-byte proof-of-work
// header, the 164-byte header the node receives, the previous-block
// commitment, and the proof-of-work XOR key check and mask.
//
// The previous block hash appears in three byte orders; each has its own
// type so they cannot be mixed up:
//   BlockHash            internal order, as the hash function output it and
//                        as the template and the ShareHeader keep it;
//   DisplayBlockHash     reversed, as node texts show it and as the
//                        merge-mining record carries it;
//   PrevBlockCommitment  the tagged hash of the display order with six
//                        leading zero bytes, what miners are sent and what
//                        the proof-of-work header begins with.
//
// Per-share cost: the hook H2 and the previous-block commitment depend only
// on job fields, so a job computes them once (ShareHashPrefix) and each
// share then costs two BLAKE2b-256 hashes (pow_hash_for_share).
// Pure functions and plain values; safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chain/hash.h"

namespace kovan::chain {

using Extranonce = std::array<uint8_t, 16>;
using PowKey = std::array<uint8_t, 16>;
using MinerWord8 = std::array<uint8_t, 8>;  // the miner's 8-byte nonce or time

struct DisplayBlockHash;

// A block hash in internal order.
struct BlockHash {
  Hash32 bytes{};
  DisplayBlockHash display() const;
  // The node's text: 64 lower-case digits of the reversed bytes.
  std::string to_hex() const;
  // From the node's text (display order, 64 digits of either case).
  static std::optional<BlockHash> from_hex(std::string_view text);
  bool operator==(const BlockHash&) const = default;
};

// A block hash in display order (bytes reversed).
struct DisplayBlockHash {
  Hash32 bytes{};
  BlockHash internal() const;
  bool operator==(const DisplayBlockHash&) const = default;
};

// prevblock_commitment of a previous block hash.
struct PrevBlockCommitment {
  Hash32 bytes{};
  // 64 lower-case digits of the bytes as they are (the mining.notify field).
  std::string to_hex() const;
  bool operator==(const PrevBlockCommitment&) const = default;
};

// Decodes a hash text in display order into internal order: even length,
// hexadecimal of either case, exactly 32 bytes; none otherwise.
std::optional<Hash32> hash_from_hex(std::string_view text);

// The tagged hash (prevblock tag) of the display-order bytes with bytes 0 to
// 5 of the result set to zero.
PrevBlockCommitment prevblock_commitment(const BlockHash& prev_hash);

// The header record of one share or one job commitment. Integers are held
// as numbers and written little-endian by encode().
struct ShareHeader {
  static constexpr size_t kSize = 164;
  using Encoded = std::array<uint8_t, kSize>;

  BlockHash prev_hash;      // 0, 32
  Hash32 merkle_root{};     // 32, 32
  Hash32 hook_value{};      // 64, 32
  Extranonce extranonce{};  // 96, 16
  PowKey pow_key{};         // 112, 16
  uint32_t version = 0;     // 128
  uint32_t time = 0;        // 132
  uint32_t bits = 0;        // 136
  MinerWord8 nonce{};       // 140, 8
  uint32_t ntime_hi = 0;    // 148
  uint32_t ntime_lo = 0;    // 152
  uint32_t height = 0;      // 156
  uint16_t tx_count = 0;    // 160
  uint8_t flags = 0;        // 162: bits 0-1 header kind, bit 2 time adjustment
  uint8_t mask_bits = 0;    // 163

  uint8_t kind() const { return flags & 3; }
  bool time_adjusted() const { return (flags & 4) != 0; }
  // time - ntime_lo (wrapping) when the time adjustment bit is set, else time.
  uint32_t adjusted_time() const;

  // The miner's 8 time bytes: bytes 0-3 are ntime_lo, bytes 4-7 ntime_hi,
  // each little-endian.
  void set_miner_time(const MinerWord8& t);
  MinerWord8 miner_time() const;

  Encoded encode() const;
  static ShareHeader decode(std::span<const uint8_t, kSize> bytes);
  bool operator==(const ShareHeader&) const = default;
};

using MergeMiningRecord = std::array<uint8_t, 119>;
// The 164-byte header the node receives in a block.
using NodeBlockHeader = std::array<uint8_t, 164>;

// tagged_hash (key tag) of the 16 key bytes.
Hash32 pow_key_hash(const PowKey& key);

// The 119-byte record; its last 32 bytes are key_hash.
MergeMiningRecord merge_mining_record(const ShareHeader& r, const Hash32& key_hash);
// H1 = tagged_hash (header tag) of the record.
Hash32 record_hash(const MergeMiningRecord& record);
// H2 = tagged_hash (hook tag) of H1 || 32 zero bytes || hook_value.
Hash32 hook_hash(const Hash32& h1, const Hash32& hook_value);
// P = blake2b_256 of 4 zero bytes || H2 || extranonce.
Hash32 extranonce_commitment(const Hash32& h2, const Extranonce& extranonce);

struct MergeMiningHashes {
  Hash32 h2{};
  Hash32 p{};
  Hash32 m{};  // the XOR mask; zero for the all-zero key the gateway uses
};

// Hashes with the key hash of r.pow_key.
MergeMiningHashes merge_mining_hashes(const ShareHeader& r);
// Hashes with a caller-supplied key hash (a job's ABW commitment).
MergeMiningHashes merge_mining_hashes_with_key_hash(const ShareHeader& r, const Hash32& key_hash);

// The proof-of-work header: 80 bytes for kinds 0 and 1, 128 for kind 2,
// 160 for kind 3.
struct SerializedHeader {
  std::array<uint8_t, 160> buffer{};
  size_t size = 0;
  std::span<const uint8_t> bytes() const { return {buffer.data(), size}; }
};
SerializedHeader serialize_block_header(const ShareHeader& r, const Hash32& p, const Hash32& h2);
// The same with the previous-block commitment already computed.
SerializedHeader serialize_block_header(const ShareHeader& r, const Hash32& p, const Hash32& h2,
                                        const PrevBlockCommitment& prev);

// The record's fields in the node's 164-byte block header layout.
NodeBlockHeader job_header_fields(const ShareHeader& r);

// True exactly when the key's tagged hash equals the commitment.
bool check_pow_xor_key(const PowKey& key, const Hash32& commitment);
// Zero for the all-zero key; else tagged_hash (mask tag) of the key with its
// first n bits cleared.
Hash32 pow_xor_mask(const PowKey& key, uint8_t n);

// The proof-of-work hash of a record from scratch: blake2b_256 of the
// serialized header, with the key hash of r.pow_key, or with `key_hash` (a
// job's ABW commitment) when given.
Hash32 pow_hash(const ShareHeader& r, const std::optional<Hash32>& key_hash = std::nullopt);

// What a share's proof-of-work hash needs that is fixed for one job variant
// at one difficulty exponent.
struct ShareHashPrefix {
  Hash32 h2{};
  PrevBlockCommitment prev;
};
// From a job's commitment record (share fields zero, flags 0). A record with
// the time adjustment bit set would make H2 depend on every share's time, so
// it is a programming error and panics.
ShareHashPrefix share_hash_prefix(const ShareHeader& job_record, const std::optional<Hash32>& key_hash);

// The proof-of-work hash of a share of kind 0 from the job's prefix and the
// share's own fields: P over the extranonce, then BLAKE2b of the 80-byte
// header (commitment, nonce, miner time, P). Equals pow_hash of the full
// record.
Hash32 pow_hash_for_share(const ShareHashPrefix& prefix, const Extranonce& extranonce, const MinerWord8& nonce,
                          const MinerWord8& miner_time);
// The same, reading the share fields from a record of kind 0 without the time
// adjustment (what the gateway fills); any other flags panic.
Hash32 pow_hash_for_share(const ShareHashPrefix& prefix, const ShareHeader& share);

}  // namespace kovan::chain

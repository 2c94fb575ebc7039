/*
 * Turns a ShareHeader into a proof-of-work hash and into the byte layouts around it. The record's
 * job fields and a key hash go through merge_mining_record, record_hash and hook_hash to H2;
 * extranonce_commitment adds the extranonce to give P, and BLAKE2b over the serialized header
 * gives the result. pow_hash runs that whole path, while share_hash_prefix stops at H2 so that
 * pow_hash_for_share can finish it per share. The share record, merge-mining record, node header
 * and serialized header are written through a bounds-checked Writer, whose call order is the
 * format.
 */
#include "chain/header.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "util/hex.h"
#include "util/panic.h"

namespace kovan::chain {
namespace {

// Writes fields one after another into a fixed buffer; the layouts below are
// all of fixed size, so an overrun is a bug in this file.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : out_(out) {}
  void bytes(std::span<const uint8_t> b) {
    // pos_ never exceeds the buffer size, so this subtraction cannot wrap.
    if (b.size() > out_.size() - pos_) KOVAN_PANIC("header layout overrun at byte {}", pos_);
    std::memcpy(out_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
  }
  void u8(uint8_t v) { bytes({&v, 1}); }
  void u16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    bytes(b);
  }
  void u32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    bytes(b);
  }
  void zeros(size_t n) {
    if (n > out_.size() - pos_) KOVAN_PANIC("header layout overrun at byte {}", pos_);
    std::memset(out_.data() + pos_, 0, n);
    pos_ += n;
  }
  size_t pos() const { return pos_; }

 private:
  // A view, not a copy: the buffer must outlive the Writer.
  std::span<uint8_t> out_;
  size_t pos_ = 0;
};

// Little-endian; needs four bytes from at. The bytes B2 A1 50 66 give 0x6650A1B2. Each byte is
// widened to uint32_t first, since shifting a promoted int by 24 could reach its sign bit.
uint32_t read_u32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

template <size_t N>
void read_into(std::span<const uint8_t> b, size_t at, std::array<uint8_t, N>& out) {
  std::memcpy(out.data(), b.data() + at, N);
}

Hash32 reversed(const Hash32& h) {
  Hash32 r;
  std::reverse_copy(h.begin(), h.end(), r.begin());
  return r;
}

constexpr uint32_t kVersionBit = 0x80000000u;

// H2 must come first because P is hashed over it; m depends only on the key and mask_bits and
// feeds neither.
MergeMiningHashes hashes_with(const ShareHeader& r, const Hash32& key_hash) {
  MergeMiningHashes out;
  out.h2 = hook_hash(record_hash(merge_mining_record(r, key_hash)), r.hook_value);
  out.p = extranonce_commitment(out.h2, r.extranonce);
  out.m = pow_xor_mask(r.pow_key, r.mask_bits);
  return out;
}

}  // namespace

DisplayBlockHash BlockHash::display() const { return DisplayBlockHash{reversed(bytes)}; }

std::string BlockHash::to_hex() const { return to_hex_reversed(bytes); }

std::optional<BlockHash> BlockHash::from_hex(std::string_view text) {
  std::optional<Hash32> h = hash_from_hex(text);
  if (!h) return std::nullopt;
  return BlockHash{*h};
}

BlockHash DisplayBlockHash::internal() const { return BlockHash{reversed(bytes)}; }

std::string PrevBlockCommitment::to_hex() const { return kovan::to_hex(bytes); }

std::optional<Hash32> hash_from_hex(std::string_view text) {
  Hash32 h;
  if (text.size() != 2 * h.size() || !from_hex_into(text, h)) return std::nullopt;
  return reversed(h);
}

PrevBlockCommitment prevblock_commitment(const BlockHash& prev_hash) {
  PrevBlockCommitment c{tagged_hash(Tag::Prevblock, prev_hash.display().bytes)};
  std::fill_n(c.bytes.begin(), 6, uint8_t{0});
  return c;
}

// With time 5 and ntime_lo 9 the unsigned subtraction gives 0xFFFFFFFC.
uint32_t ShareHeader::adjusted_time() const { return time_adjusted() ? time - ntime_lo : time; }

void ShareHeader::set_miner_time(const MinerWord8& t) {
  ntime_lo = read_u32(t, 0);
  ntime_hi = read_u32(t, 4);
}

MinerWord8 ShareHeader::miner_time() const {
  MinerWord8 t;
  Writer w(t);
  w.u32(ntime_lo);
  w.u32(ntime_hi);
  return t;
}

// Writes ntime_hi before ntime_lo, the reverse of miner_time(). The fields add up to the 164 bytes
// of Encoded, so no byte is left unset.
ShareHeader::Encoded ShareHeader::encode() const {
  Encoded out;
  Writer w(out);
  w.bytes(prev_hash.bytes);
  w.bytes(merkle_root);
  w.bytes(hook_value);
  w.bytes(extranonce);
  w.bytes(pow_key);
  w.u32(version);
  w.u32(time);
  w.u32(bits);
  w.bytes(nonce);
  w.u32(ntime_hi);
  w.u32(ntime_lo);
  w.u32(height);
  w.u16(tx_count);
  w.u8(flags);
  w.u8(mask_bits);
  return out;
}

// The offsets must follow encode() field by field; the fixed-size span lets the reads go
// unchecked. No value is rejected, so flags bits above the named ones survive a round trip.
ShareHeader ShareHeader::decode(std::span<const uint8_t, kSize> b) {
  ShareHeader r;
  read_into(b, 0, r.prev_hash.bytes);
  read_into(b, 32, r.merkle_root);
  read_into(b, 64, r.hook_value);
  read_into(b, 96, r.extranonce);
  read_into(b, 112, r.pow_key);
  r.version = read_u32(b, 128);
  r.time = read_u32(b, 132);
  r.bits = read_u32(b, 136);
  read_into(b, 140, r.nonce);
  r.ntime_hi = read_u32(b, 148);
  r.ntime_lo = read_u32(b, 152);
  r.height = read_u32(b, 156);
  r.tx_count = static_cast<uint16_t>(b[160] | b[161] << 8);
  r.flags = b[162];
  r.mask_bits = b[163];
  return r;
}

Hash32 pow_key_hash(const PowKey& key) { return tagged_hash(Tag::Key, key); }

// Differs from encode() in more than order: version gets its top bit (0x20000000 becomes
// 0xA0000000), the previous hash is in display order, time is adjusted, and tx_count takes four
// bytes (3001 is B9 0B 00 00). The extranonce, nonce and ntime_hi are absent, which is why the
// shares of a job can have one H2.
MergeMiningRecord merge_mining_record(const ShareHeader& r, const Hash32& key_hash) {
  MergeMiningRecord out;
  Writer w(out);
  w.u32(r.version | kVersionBit);
  w.bytes(r.prev_hash.display().bytes);
  w.u32(r.height);
  w.bytes(r.merkle_root);
  w.u32(r.adjusted_time());
  w.u8(0);
  w.u32(r.bits);
  w.u32(r.tx_count);
  w.u8(r.flags);
  w.u8(r.mask_bits);
  w.bytes(key_hash);
  return out;
}

Hash32 record_hash(const MergeMiningRecord& record) { return tagged_hash(Tag::Header, record); }

Hash32 hook_hash(const Hash32& h1, const Hash32& hook_value) {
  // The zero fill supplies bytes 32 to 63, which neither copy touches.
  std::array<uint8_t, 96> in{};
  std::memcpy(in.data(), h1.data(), 32);
  std::memcpy(in.data() + 64, hook_value.data(), 32);
  return tagged_hash(Tag::Hook, in);
}

Hash32 extranonce_commitment(const Hash32& h2, const Extranonce& extranonce) {
  std::array<uint8_t, 52> in{};
  std::memcpy(in.data() + 4, h2.data(), 32);
  std::memcpy(in.data() + 36, extranonce.data(), 16);
  return blake2b_256(in);
}

MergeMiningHashes merge_mining_hashes(const ShareHeader& r) { return hashes_with(r, pow_key_hash(r.pow_key)); }

MergeMiningHashes merge_mining_hashes_with_key_hash(const ShareHeader& r, const Hash32& key_hash) {
  return hashes_with(r, key_hash);
}

SerializedHeader serialize_block_header(const ShareHeader& r, const Hash32& p, const Hash32& h2) {
  // Only kind 0 begins with the commitment; the others never read it.
  PrevBlockCommitment prev = r.kind() == 0 ? prevblock_commitment(r.prev_hash) : PrevBlockCommitment{};
  return serialize_block_header(r, p, h2, prev);
}

SerializedHeader serialize_block_header(const ShareHeader& r, const Hash32& p, const Hash32& h2,
                                        const PrevBlockCommitment& prev) {
  SerializedHeader out;
  Writer w(out.buffer);
  // Kinds 0, 2 and 3 end alike: nonce, miner time (low word first), P.
  auto nonce_time_p = [&] {
    w.bytes(r.nonce);
    w.u32(r.ntime_lo);
    w.u32(r.ntime_hi);
    w.bytes(p);
  };
  switch (r.kind()) {
    case 0:
      w.bytes(prev.bytes);
      nonce_time_p();
      break;
    case 1:
      // Kind 1 puts the high time word first, unlike the others, and ends in H2: 8 + 4 + 4 + 32 +
      // 32 = 80 bytes.
      w.bytes(r.nonce);
      w.u32(r.ntime_hi);
      w.u32(r.ntime_lo);
      w.bytes(p);
      w.bytes(h2);
      break;
    default:  // kinds 2 and 3 differ only in their zero lead-in
      // After the zeros come 32 + 8 + 8 + 32 = 80 bytes, so kind 2 totals 48 + 80 = 128 and kind 3
      // fills the buffer at 160.
      w.zeros(r.kind() == 2 ? 48 : 80);
      w.bytes(h2);
      nonce_time_p();
      break;
  }
  out.size = w.pos();
  return out;
}

// The two time words are apart here: ntime_hi sits at byte 84 and ntime_lo at 104, with the
// extranonce between. The version bit and adjusted time match the merge-mining record, but the
// previous hash stays in internal order.
NodeBlockHeader job_header_fields(const ShareHeader& r) {
  NodeBlockHeader out;
  Writer w(out);
  w.u32(r.version | kVersionBit);
  w.bytes(r.prev_hash.bytes);
  w.bytes(r.merkle_root);
  w.u32(r.adjusted_time());
  w.u32(r.bits);
  w.bytes(r.nonce);
  w.u32(r.ntime_hi);
  w.bytes(r.extranonce);
  w.u32(r.ntime_lo);
  w.u16(r.tx_count);
  w.u8(r.flags);
  w.u8(r.mask_bits);
  w.bytes(r.pow_key);
  w.u32(r.height);
  w.bytes(r.hook_value);
  return out;
}

bool check_pow_xor_key(const PowKey& key, const Hash32& commitment) {
  Hash32 h = pow_key_hash(key);
  // The commitment is public, but a constant-time compare costs nothing here.
  return sodium_memcmp(h.data(), commitment.data(), h.size()) == 0;
}

Hash32 pow_xor_mask(const PowKey& key, uint8_t n) {
  if (std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; })) return Hash32{};
  Hash32 m = tagged_hash(Tag::Mask, key);
  size_t whole = n / 8;
  std::fill_n(m.begin(), whole, uint8_t{0});
  // n is at most 255, so whole is at most 31 and the index stays in range. For n = 40 five bytes
  // are zeroed and 0xFF >> 0 keeps byte 5; for n = 9 byte 1 loses its top bit.
  m[whole] &= static_cast<uint8_t>(0xFF >> (n % 8));
  return m;
}

Hash32 pow_hash(const ShareHeader& r, const std::optional<Hash32>& key_hash) {
  MergeMiningHashes h = key_hash ? merge_mining_hashes_with_key_hash(r, *key_hash) : merge_mining_hashes(r);
  return blake2b_256(serialize_block_header(r, h.p, h.h2).bytes());
}

ShareHashPrefix share_hash_prefix(const ShareHeader& job_record, const std::optional<Hash32>& key_hash) {
  if (job_record.flags != 0) KOVAN_PANIC("share hash prefix of a record with flags {:#04x}", job_record.flags);
  Hash32 kh = key_hash ? *key_hash : pow_key_hash(job_record.pow_key);
  ShareHashPrefix out;
  // mask_bits and the key hash are part of the record, so another value of either needs its own
  // prefix.
  out.h2 = hook_hash(record_hash(merge_mining_record(job_record, kh)), job_record.hook_value);
  out.prev = prevblock_commitment(job_record.prev_hash);
  return out;
}

// The prefix must come from the share's own job, since the job fields reach the hash only through
// it.
Hash32 pow_hash_for_share(const ShareHashPrefix& prefix, const Extranonce& extranonce, const MinerWord8& nonce,
                          const MinerWord8& miner_time) {
  Hash32 p = extranonce_commitment(prefix.h2, extranonce);
  // The kind-0 header: commitment, nonce, miner time (low word first), P.
  std::array<uint8_t, 80> header;
  std::memcpy(header.data(), prefix.prev.bytes.data(), 32);
  std::memcpy(header.data() + 32, nonce.data(), 8);
  // miner_time already holds ntime_lo then ntime_hi in little-endian, so copying it equals the two
  // u32 writes of serialize_block_header.
  std::memcpy(header.data() + 40, miner_time.data(), 8);
  std::memcpy(header.data() + 48, p.data(), 32);
  return blake2b_256(header);
}

Hash32 pow_hash_for_share(const ShareHashPrefix& prefix, const ShareHeader& share) {
  if (share.flags != 0) KOVAN_PANIC("share hash of a record with flags {:#04x}", share.flags);
  return pow_hash_for_share(prefix, share.extranonce, share.nonce, share.miner_time());
}

}  // namespace kovan::chain

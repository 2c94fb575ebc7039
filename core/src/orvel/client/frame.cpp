/*
 * Packs frame header fields into one 32-bit word and back, and runs one shared single-block
 * MurmurHash3 routine for plain hashing, header masking and nonce hashing. Channel nonces come
 * from a chain of nonce hashes started by a session value and four key bytes; increment_nonce
 * steps a nonce in place. No state is kept between calls.
 */
#include "orvel/client/frame.h"

#include <fmt/format.h>

#include "kovan_constants.h"

namespace kovan::orvel {

namespace {

constexpr uint32_t kC1 = 0xcc9e2d51;
constexpr uint32_t kC2 = 0x1b873593;

constexpr uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

uint32_t murmur_one_block(uint32_t block, uint32_t seed, uint32_t addend) {
  uint32_t k = block * kC1;
  // With a zero addend this is the standard block step.
  k += addend;
  k = rotl(k, 15);
  k *= kC2;
  uint32_t h = seed ^ k;
  h = rotl(h, 13);
  h = h * 5 + 0xe6546b64;
  h ^= 4u;  // input length
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

uint32_t Header::to_word() const {
  // The masks keep a wide field out of its neighbours' bits: cmd_len 5 with proto_cmd 2 gives
  // 0x10000005.
  return (cmd_len & kMaxCmdLen) | uint32_t(reserved & 0x3) << 22 | uint32_t(is_signed) << 24 |
         uint32_t(is_encrypted_pubkey) << 25 | uint32_t(is_encrypted_channel) << 26 | uint32_t(proto_cmd & 0x1F) << 27;
}

Header Header::from_word(uint32_t w) {
  Header h;
  h.cmd_len = w & kMaxCmdLen;
  h.reserved = uint8_t((w >> 22) & 0x3);
  h.is_signed = (w >> 24) & 1;
  h.is_encrypted_pubkey = (w >> 25) & 1;
  h.is_encrypted_channel = (w >> 26) & 1;
  h.proto_cmd = uint8_t(w >> 27);
  return h;
}

std::string Header::debug_text() const {
  return fmt::format(
      "Header {{ cmd_len: {}, reserved: {}, is_signed: {}, is_encrypted_pubkey: {}, is_encrypted_channel: {}, "
      "proto_cmd: {} }}",
      cmd_len, reserved, is_signed, is_encrypted_pubkey, is_encrypted_channel, proto_cmd);
}

uint32_t murmur3_32(uint32_t x, uint32_t seed) { return murmur_one_block(x, seed, 0); }

uint32_t mask_step(uint32_t x) { return murmur_one_block(x, constants::kOrvelMaskSeed, 0); }

uint32_t nonce_hash(uint32_t y) { return murmur_one_block(y, constants::kOrvelMaskSeed, constants::kOrvelBlockAddend); }

ChannelNonces derive_channel_nonces(uint32_t session_value, const Key32& key) {
  uint32_t k = uint32_t(key[7]) | uint32_t(key[8]) << 8 | uint32_t(key[9]) << 16 | uint32_t(key[10]) << 24;
  ChannelNonces out;
  uint32_t w = nonce_hash((session_value + constants::kOrvelNonceOffset) ^ k);
  for (int i = 0; i < 6; ++i) {
    // Words 1 to 5 hash the complement of the word before, so they must be made in this order.
    if (i > 0) w = nonce_hash(~w);
    put_le32(out.receive.data() + 4 * i, w);
    put_le32(out.send.data() + 4 * i, w ^ constants::kOrvelNonceSplit);
  }
  return out;
}

void increment_nonce(Nonce& nonce) {
  // Byte-wise carry over little-endian words is the same as a 192-bit
  // little-endian increment.
  for (auto& b : nonce) {
    // A byte that wraps to zero carries into the next: ff 00 becomes 00 01.
    if (++b != 0) return;
  }
}

}  // namespace kovan::orvel

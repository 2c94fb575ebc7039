// ORVEL frame headers and channel nonces: the 4-byte header word with its
// fields, the MurmurHash3 steps that mask headers and derive the two channel
// nonces, and the 192-bit nonce increment. Pure functions and plain values;
// safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "orvel/client/identity.h"

namespace kovan::orvel {

// Largest payload a header can announce (22 bits).
inline constexpr uint32_t kMaxCmdLen = 0x3FFFFF;

// Frame types the gateway uses.
inline constexpr uint8_t kFrameHello = 1;
inline constexpr uint8_t kFrameHelloResponse = 2;
inline constexpr uint8_t kFrameMining = 5;
inline constexpr uint8_t kFrameServerMessage = 7;

struct Header {
  uint32_t cmd_len = 0;  // 22 bits
  uint8_t reserved = 0;  // 2 bits, carried but not acted on
  bool is_signed = false;
  bool is_encrypted_pubkey = false;
  bool is_encrypted_channel = false;
  uint8_t proto_cmd = 0;  // 5 bits

  // Fields wider than their bits are cut to fit.
  uint32_t to_word() const;
  static Header from_word(uint32_t word);
  // "Header { cmd_len: 5, reserved: 0, ... , proto_cmd: 2 }"
  std::string debug_text() const;
  bool operator==(const Header&) const = default;
};

// MurmurHash3 (x86, 32-bit) of the four little-endian bytes of `x`.
uint32_t murmur3_32(uint32_t x, uint32_t seed);
// The header mask step M: murmur3_32 with the protocol's mask seed.
uint32_t mask_step(uint32_t x);
// The nonce hash H: M with the block addend added after the block's first
// multiplication.
uint32_t nonce_hash(uint32_t y);

using Nonce = std::array<uint8_t, 24>;

struct ChannelNonces {
  Nonce receive{};
  Nonce send{};
};

ChannelNonces derive_channel_nonces(uint32_t session_value, const Key32& connection_sign_public);

// Adds one to the nonce as a 192-bit little-endian number, wrapping at the end.
void increment_nonce(Nonce& nonce);

}  // namespace kovan::orvel

// The gateway's key set on the pool link: an Ed25519 signing pair and an
// X25519 box pair, in the forms libsodium makes them. The same record is the
// long-term identity (kept in a 160-byte key file) and each connection's
// fresh key set. A plain value: copy freely; not synchronized.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kovan::orvel {

using Key32 = std::array<uint8_t, 32>;

struct Identity {
  static constexpr size_t kFileSize = 160;

  std::array<uint8_t, 64> sign_secret{};  // 32-byte seed, then the public key
  Key32 sign_public{};
  Key32 box_public{};
  Key32 box_secret{};

  // Fresh keys from the operating system's random source (fatal if it fails).
  static Identity generate();
  // Deterministic keys: the Ed25519 pair of `sign_seed` and the X25519 pair
  // whose secret is `box_secret`. Known-answer tests build fixed sets this way.
  static Identity from_seeds(const Key32& sign_seed, const Key32& box_secret);
  // The key file layout: signing public, signing secret, box public, box
  // secret. Any 160 bytes are accepted; nothing checks that halves match.
  static std::optional<Identity> from_bytes(std::span<const uint8_t> bytes);
  std::array<uint8_t, kFileSize> to_bytes() const;

  bool operator==(const Identity&) const = default;
};

// Makes sure libsodium is initialised; cheap after the first call.
void ensure_sodium();

}  // namespace kovan::orvel

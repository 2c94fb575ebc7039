// The hash functions of the chain formats: SHA-256, double SHA-256, the
// BIP340-style tagged SHA-256 and unkeyed BLAKE2b with a 32-byte digest.
// Hashes are kept in the order the hash function outputs them (the chain's
// internal order). The five tags the proof of work uses have their midstates
// (SHA-256 over tag-hash twice, one full block) computed once per process.
// Pure functions; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kovan::chain {

using Hash32 = std::array<uint8_t, 32>;

// The fixed tags of the header hashing.
enum class Tag : uint8_t {
  Header,     // "Bitcoin block header 1"
  Hook,       // "Merge-mining hook"
  Key,        // "Bitcoin block hash PoW XOR key"
  Mask,       // "Bitcoin block hash PoW XOR mask"
  Prevblock,  // "Bitcoin prevblock header, hashed"
};

std::string_view tag_text(Tag tag);

Hash32 sha256(std::span<const uint8_t> data);
Hash32 sha256d(std::span<const uint8_t> data);
// sha256d(left || right): one merkle tree step (with the processor's SHA
// instructions when it has them, through OpenSSL).
Hash32 sha256d_pair(const Hash32& left, const Hash32& right);

// SHA-256(SHA-256(tag) || SHA-256(tag) || data), for any tag text.
Hash32 tagged_hash(std::string_view tag, std::span<const uint8_t> data);
// The same for a fixed tag, starting from its precomputed midstate.
Hash32 tagged_hash(Tag tag, std::span<const uint8_t> data);

// BLAKE2b, 32-byte digest, no key, salt or personalization.
Hash32 blake2b_256(std::span<const uint8_t> data);

}  // namespace kovan::chain

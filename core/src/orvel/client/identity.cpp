/*
 * Builds the signing and box key pairs through libsodium and copies them to and from a flat
 * 160-byte record. generate feeds random seeds to from_seeds, while from_bytes and to_bytes only
 * move bytes in one fixed order.
 */
#include "orvel/client/identity.h"

#include <sodium.h>

#include <algorithm>

#include "util/panic.h"
#include "util/random.h"

namespace kovan::orvel {

void ensure_sodium() {
  // The function-local static runs sodium_init once even with concurrent callers; 1 means already
  // initialised, so only a negative result fails.
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) KOVAN_PANIC("libsodium could not be initialised");
}

Identity Identity::from_seeds(const Key32& sign_seed, const Key32& box_secret) {
  ensure_sodium();
  Identity id;
  crypto_sign_seed_keypair(id.sign_public.data(), id.sign_secret.data(), sign_seed.data());
  id.box_secret = box_secret;
  crypto_scalarmult_base(id.box_public.data(), id.box_secret.data());
  return id;
}

Identity Identity::generate() {
  Key32 sign_seed, box_secret;
  random_fill(sign_seed);
  random_fill(box_secret);
  Identity id = from_seeds(sign_seed, box_secret);
  // The local seeds are wiped; the returned Identity still holds the secrets.
  sodium_memzero(sign_seed.data(), sign_seed.size());
  sodium_memzero(box_secret.data(), box_secret.size());
  return id;
}

std::optional<Identity> Identity::from_bytes(std::span<const uint8_t> b) {
  if (b.size() != kFileSize) return std::nullopt;
  Identity id;
  // Offsets 0, 32, 96 and 128 must match the order in to_bytes.
  std::copy_n(b.begin(), 32, id.sign_public.begin());
  std::copy_n(b.begin() + 32, 64, id.sign_secret.begin());
  std::copy_n(b.begin() + 96, 32, id.box_public.begin());
  std::copy_n(b.begin() + 128, 32, id.box_secret.begin());
  return id;
}

std::array<uint8_t, Identity::kFileSize> Identity::to_bytes() const {
  std::array<uint8_t, kFileSize> out{};
  auto it = std::copy(sign_public.begin(), sign_public.end(), out.begin());
  it = std::copy(sign_secret.begin(), sign_secret.end(), it);
  it = std::copy(box_public.begin(), box_public.end(), it);
  std::copy(box_secret.begin(), box_secret.end(), it);
  return out;
}

}  // namespace kovan::orvel

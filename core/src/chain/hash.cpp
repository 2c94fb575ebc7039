/*
 * Computes plain, double and tagged SHA-256 and unkeyed BLAKE2b, each returning a 32-byte digest
 * by value. Two libraries share the work: libsodium, initialised on first use, serves the general
 * functions, while sha256d_pair alone goes through OpenSSL with a digest context per thread. A
 * tagged hash of free text builds its prefix on every call; one of a fixed Tag copies a state that
 * midstate() computes on first use and keeps for the process. No function here reports an error to
 * its caller: the failures that are checked end in a panic.
 */
#include "chain/hash.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "util/panic.h"

namespace kovan::chain {
namespace {

// sodium_init picks the fastest BLAKE2b and SHA-256 code for this CPU; the
// hashes are correct without it, only slower.
void ensure_sodium() {
  // A function-local static runs its initialiser once even when several threads arrive together,
  // so later calls cost only a check.
  static const bool ready = [] {
    if (sodium_init() < 0) KOVAN_PANIC("libsodium could not be initialised");
    return true;
  }();
  (void)ready;
}

// SHA-256 state after absorbing SHA-256(tag) twice: exactly one 64-byte
// block, so the state is a true midstate and each use copies it.
crypto_hash_sha256_state tag_midstate(std::string_view tag) {
  Hash32 t = sha256({reinterpret_cast<const uint8_t*>(tag.data()), tag.size()});
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, t.data(), t.size());
  crypto_hash_sha256_update(&st, t.data(), t.size());
  return st;
}

// One finished prefix state per Tag; a new tag needs a member here and a case in both midstate()
// and tag_text().
struct Midstates {
  crypto_hash_sha256_state header = tag_midstate(tag_text(Tag::Header));
  crypto_hash_sha256_state hook = tag_midstate(tag_text(Tag::Hook));
  crypto_hash_sha256_state key = tag_midstate(tag_text(Tag::Key));
  crypto_hash_sha256_state mask = tag_midstate(tag_text(Tag::Mask));
  crypto_hash_sha256_state prevblock = tag_midstate(tag_text(Tag::Prevblock));
};

// The states are built by the first fixed-tag hash, not at program start, and the returned
// reference stays valid until the process ends.
const crypto_hash_sha256_state& midstate(Tag tag) {
  static const Midstates m;
  switch (tag) {
    case Tag::Header:
      return m.header;
    case Tag::Hook:
      return m.hook;
    case Tag::Key:
      return m.key;
    case Tag::Mask:
      return m.mask;
    case Tag::Prevblock:
      return m.prevblock;
  }
  KOVAN_PANIC("unknown hash tag {}", static_cast<int>(tag));
}

}  // namespace

std::string_view tag_text(Tag tag) {
  switch (tag) {
    case Tag::Header:
      return "Bitcoin block header 1";
    case Tag::Hook:
      return "Merge-mining hook";
    case Tag::Key:
      return "Bitcoin block hash PoW XOR key";
    case Tag::Mask:
      return "Bitcoin block hash PoW XOR mask";
    case Tag::Prevblock:
      return "Bitcoin prevblock header, hashed";
  }
  KOVAN_PANIC("unknown hash tag {}", static_cast<int>(tag));
}

Hash32 sha256(std::span<const uint8_t> data) {
  ensure_sodium();
  Hash32 out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Hash32 sha256d(std::span<const uint8_t> data) {
  Hash32 once = sha256(data);
  return sha256(once);
}

namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// OpenSSL's SHA-256, fetched once, with a context per thread: it picks the
// processor's SHA instructions where there are some, several times faster
// than the portable code for the thousands of merkle steps of a template.
EVP_MD_CTX* sha256_context() {
  static EVP_MD* const kSha256 = [] {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) KOVAN_PANIC("OpenSSL has no SHA-256");
    return md;
  }();
  thread_local const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
  // EVP_DigestInit_ex resets the context, so the one finalised by this thread's previous digest
  // can start again.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), kSha256, nullptr) != 1) KOVAN_PANIC("could not start a SHA-256 digest");
  return ctx.get();
}

// Writes 32 bytes to out, which must have that room; the length OpenSSL reports is checked
// afterwards.
void openssl_sha256(std::span<const uint8_t> data, uint8_t* out) {
  EVP_MD_CTX* ctx = sha256_context();
  unsigned int size = 0;
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx, out, &size) != 1 || size != 32) {
    KOVAN_PANIC("SHA-256 digest failed");
  }
}

}  // namespace

Hash32 sha256d_pair(const Hash32& left, const Hash32& right) {
  std::array<uint8_t, 64> joined;
  std::copy(left.begin(), left.end(), joined.begin());
  std::copy(right.begin(), right.end(), joined.begin() + 32);
  Hash32 once, twice;
  // The first digest is finished before the second begins, as both use this thread's one context.
  openssl_sha256(joined, once.data());
  openssl_sha256(once, twice.data());
  return twice;
}

Hash32 tagged_hash(std::string_view tag, std::span<const uint8_t> data) {
  ensure_sodium();
  Hash32 t = sha256({reinterpret_cast<const uint8_t*>(tag.data()), tag.size()});
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, t.data(), t.size());
  crypto_hash_sha256_update(&st, t.data(), t.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  Hash32 out;
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

Hash32 tagged_hash(Tag tag, std::span<const uint8_t> data) {
  ensure_sodium();
  // The copy is what gets updated; the shared midstate stays at 64 bytes absorbed for the next
  // caller.
  crypto_hash_sha256_state st = midstate(tag);
  crypto_hash_sha256_update(&st, data.data(), data.size());
  Hash32 out;
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

Hash32 blake2b_256(std::span<const uint8_t> data) {
  ensure_sodium();
  Hash32 out;
  // A null key of length 0 selects unkeyed hashing. The digest length is one of BLAKE2b's
  // parameters, so the result is not a 64-byte digest cut short.
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

}  // namespace kovan::chain

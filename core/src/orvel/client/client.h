// The wire security of one pool connection: the sealed and signed hello, the
// check of the pool's response, and the encrypted channel that carries every
// later frame, with the header masks and nonces of both directions. Works on
// byte buffers only: no sockets, no clocks, no logging.
//
// A `ClientState` belongs to one connection and the one thread that owns it;
// nothing here is synchronized.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvel/client/frame.h"
#include "orvel/client/identity.h"
#include "util/result.h"

namespace kovan::orvel {

using Bytes = std::vector<uint8_t>;
using ResumeRecord = std::array<uint8_t, 40>;

// Largest plaintext a channel frame can carry (the 22-bit length less the MAC).
inline constexpr size_t kMaxChannelPlaintext = kMaxCmdLen - 16;

struct ClientError {
  enum class Kind {
    UnexpectedHeader,
    Truncated,
    UnsealFailed,
    SealFailed,
    BadSignature,
    SignFailed,
    Malformed,
    DecryptFailed,
    EncryptFailed,
    ChannelNotEstablished,
    NoPeerSigningKey,
    FrameTooLarge,
  };
  Kind kind;
  Header header{};       // UnexpectedHeader
  std::string detail{};  // Malformed
  size_t size = 0;       // FrameTooLarge

  std::string text() const;
  bool operator==(const ClientError&) const = default;
};

struct ClientState {
  // A fresh random session value; both masks at the initial mask.
  ClientState(const Identity& identity, const Identity& connection_keys);
  // The same with a given session value (known-answer tests).
  ClientState(const Identity& identity, const Identity& connection_keys, uint32_t session_value);

  std::string motd;
  Identity identity;         // long-term: signs the hello
  Identity connection_keys;  // this connection only
  Nonce send_nonce{};
  Nonce receive_nonce{};
  uint32_t send_mask;
  uint32_t receive_mask;
  bool established = false;
  Key32 shared_key{};
  uint32_t session_value;
  std::optional<Key32> pool_session_sign_key;
};

// The hello's optional extension: absent, or present with or without the
// resume record the pool gave in an earlier session.
struct HelloExtension {
  std::optional<ResumeRecord> resume;
};

// The random choices of one hello, drawn by `build_hello`; tests fix them.
struct HelloRandom {
  uint8_t r0 = 0;            // padding length choice
  uint8_t r1 = 0;            // padding byte
  Key32 ephemeral_secret{};  // the sealed box's one-time X25519 secret
};

// 1..200 padding bytes: r0 + 1 below 200, r0 - 199 from 200 on.
size_t hello_padding_len(uint8_t r0);

// The signed hello message (the signature included), before sealing.
Result<Bytes, ClientError> hello_signed_message(const ClientState& state, std::span<const uint8_t> agent,
                                                const std::optional<HelloExtension>& extension, uint8_t r0, uint8_t r1);

// The complete hello frame. On success the nonces are derived, the masks set
// for the session and `established` cleared; on failure the state is as before.
Result<Bytes, ClientError> build_hello(ClientState& state, const Key32& pool_box_key, std::span<const uint8_t> agent,
                                       const std::optional<HelloExtension>& extension);
Result<Bytes, ClientError> build_hello_using(ClientState& state, const Key32& pool_box_key,
                                             std::span<const uint8_t> agent,
                                             const std::optional<HelloExtension>& extension, const HelloRandom& random);
Result<Bytes, ClientError> build_hello_with_resume(ClientState& state, const Key32& pool_box_key,
                                                   std::span<const uint8_t> agent,
                                                   const std::optional<ResumeRecord>& resume);
Result<Bytes, ClientError> build_hello_without_resume(ClientState& state, const Key32& pool_box_key,
                                                      std::span<const uint8_t> agent);

// The response's header, unmasked with the mask the response uses, without
// moving any mask: the caller learns how many bytes to read.
Header peek_response_header(const ClientState& state, uint32_t word);

// Checks the whole response frame (header word and payload) against the
// pool's long-term signing key; on success the channel is established.
Result<Unit, ClientError> accept_hello_response(ClientState& state, std::span<const uint8_t> frame,
                                                const Key32& pool_sign_key);

// Whether the first 128 plaintext bytes echo the hello's four public keys.
bool keys_echoed(const ClientState& state, std::span<const uint8_t> plaintext);

// Unmasks an inbound header word; the receive mask advances.
Header decode_header(ClientState& state, uint32_t word);

// One complete unsigned channel frame of the given type.
Result<Bytes, ClientError> seal_frame(ClientState& state, uint8_t proto_cmd, std::span<const uint8_t> plaintext);

// Opens an inbound payload by its header's flags and checks its signature.
Result<Bytes, ClientError> open_payload(ClientState& state, const Header& header, std::span<const uint8_t> payload);

// An anonymous sealed box (the crypto_box_seal construction) made with the
// given one-time secret, so that it can be reproduced.
Bytes seal_anonymous(const Key32& recipient_public, std::span<const uint8_t> message, const Key32& ephemeral_secret);

}  // namespace kovan::orvel

template <>
struct fmt::formatter<kovan::orvel::ClientError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kovan::orvel::ClientError& e, Ctx& ctx) const {
    std::string t = e.text();
    return fmt::formatter<std::string_view>::format(t, ctx);
  }
};

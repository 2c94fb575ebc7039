/*
 * Runs one pool connection's cryptography from the first hello to the running channel, over byte
 * buffers and a shared ClientState. The order is fixed: build_hello_using seals a signed message
 * and resets nonces and masks, accept_hello_response checks the reply and stores the shared key,
 * and after that seal_frame and open_payload work. Header masks and nonces step forward frame by
 * frame, so frames must be produced and consumed in wire order. Failures come back as ClientError
 * values, and the state fields are committed late so that a failed hello changes nothing.
 */
#include "orvel/client/client.h"

#include <sodium.h>

#include <algorithm>

#include "kovan_constants.h"
#include "util/random.h"
#include "util/utf8_lossy.h"

namespace kovan::orvel {

namespace {

constexpr size_t kSealOverhead = crypto_box_SEALBYTES;  // 48
constexpr size_t kSignatureLen = crypto_sign_BYTES;     // 64
constexpr size_t kMacLen = crypto_secretbox_MACBYTES;   // 16
// Smallest response plaintext: four echoed keys, two pool session keys and
// the signature.
constexpr size_t kMinResponsePlaintext = 256;

Err<ClientError> fail(ClientError::Kind kind) { return Err(ClientError{kind}); }

void append(Bytes& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Low byte first whatever the host's byte order: 0x12345678 is appended as 78 56 34 12.
void append_le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// The caller must have checked for four bytes. The casts come before the shifts because a uint8_t
// promotes to int, where a high byte shifted by 24 would not fit.
uint32_t read_le32(std::span<const uint8_t> b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The signature rule shared by every inbound form.
Result<Bytes, ClientError> check_signature(const ClientState& state, const Header& header, Bytes bytes) {
  // An unsigned payload passes through untouched, so a caller that depends on a signature must
  // test the flag first, as the last branch of open_payload does.
  if (!header.is_signed) return bytes;
  if (bytes.size() < kSignatureLen) return fail(ClientError::Kind::Truncated);
  if (!state.pool_session_sign_key) return fail(ClientError::Kind::NoPeerSigningKey);
  size_t body = bytes.size() - kSignatureLen;
  // The signature is the last 64 bytes and covers what precedes it. A payload of exactly 64 bytes
  // is a signed empty body.
  if (crypto_sign_verify_detached(bytes.data() + body, bytes.data(), body, state.pool_session_sign_key->data()) != 0) {
    return fail(ClientError::Kind::BadSignature);
  }
  bytes.resize(body);
  return bytes;
}

// Too short and failed to open both give nullopt. The size test also keeps the subtraction below
// from wrapping around.
std::optional<Bytes> unseal(const Identity& keys, std::span<const uint8_t> sealed) {
  if (sealed.size() < kSealOverhead) return std::nullopt;
  Bytes plain(sealed.size() - kSealOverhead);
  if (crypto_box_seal_open(plain.data(), sealed.data(), sealed.size(), keys.box_public.data(),
                           keys.box_secret.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace

// UnexpectedHeader, Malformed and FrameTooLarge print their extra field, so whoever builds one of
// these must fill it in; the other kinds have fixed texts.
std::string ClientError::text() const {
  switch (kind) {
    case Kind::UnexpectedHeader:
      return fmt::format("unexpected handshake frame header: {}", header.debug_text());
    case Kind::Truncated:
      return "input truncated";
    case Kind::UnsealFailed:
      return "could not unseal payload";
    case Kind::SealFailed:
      return "could not seal payload";
    case Kind::BadSignature:
      return "signature verification failed";
    case Kind::SignFailed:
      return "could not sign payload";
    case Kind::Malformed:
      return fmt::format("malformed payload: {}", detail);
    case Kind::DecryptFailed:
      return "could not decrypt channel message";
    case Kind::EncryptFailed:
      return "could not encrypt channel message";
    case Kind::ChannelNotEstablished:
      return "channel not established";
    case Kind::NoPeerSigningKey:
      return "no session signing key for the peer";
    case Kind::FrameTooLarge:
      return fmt::format("frame too large: {} bytes", size);
  }
  return "unknown client error";
}

ClientState::ClientState(const Identity& id, const Identity& conn) : ClientState(id, conn, random_u32()) {}

ClientState::ClientState(const Identity& id, const Identity& conn, uint32_t session)
    : identity(id),
      connection_keys(conn),
      send_mask(constants::kOrvelInitialMask),
      receive_mask(constants::kOrvelInitialMask),
      session_value(session) {
  // libsodium has to be initialised before its other functions are used. seal_anonymous makes the
  // same call because it can run without a ClientState.
  ensure_sodium();
}

// r0 of 199 gives 200 and r0 of 200 starts again at 1, up to 56 for 255, so the lengths 1 to 56
// each come from two values of r0.
size_t hello_padding_len(uint8_t r0) { return r0 < 200 ? size_t(r0) + 1 : size_t(r0) - 199; }

Result<Bytes, ClientError> hello_signed_message(const ClientState& state, std::span<const uint8_t> agent,
                                                const std::optional<HelloExtension>& extension, uint8_t r0,
                                                uint8_t r1) {
  Bytes msg;
  // Room for the largest message: four keys (128), the agent, two marker bytes and the session
  // value (6), an extension with its record (4 + 1 + 40), 200 padding bytes and the signature.
  msg.reserve(128 + agent.size() + 6 + 45 + 200 + kSignatureLen);
  append(msg, state.identity.sign_public);
  append(msg, state.identity.box_public);
  append(msg, state.connection_keys.sign_public);
  append(msg, state.connection_keys.box_public);
  append(msg, agent);
  msg.push_back(0x00);
  msg.push_back(0xFE);
  append_le32(msg, state.session_value);
  if (extension) {
    // An extension without a record still writes five bytes, this marker and a 0x00 flag, whereas
    // an absent extension writes nothing. The two cases therefore differ on the wire.
    msg.insert(msg.end(), {'O', 'K', 'V', 0x01});
    if (extension->resume) {
      msg.push_back(0x01);
      append(msg, *extension->resume);
    } else {
      msg.push_back(0x00);
    }
  }
  // The padding goes in before the body is measured, so the signature covers it too.
  msg.insert(msg.end(), hello_padding_len(r0), r1);
  size_t body = msg.size();
  msg.resize(body + kSignatureLen);
  if (crypto_sign_detached(msg.data() + body, nullptr, msg.data(), body, state.identity.sign_secret.data()) != 0) {
    return fail(ClientError::Kind::SignFailed);
  }
  return msg;
}

// Lays out the ephemeral public key (32 bytes), the MAC (16) and the ciphertext. Success gives at
// least 48 bytes, which lets an empty result stand for failure.
Bytes seal_anonymous(const Key32& recipient, std::span<const uint8_t> message, const Key32& ephemeral_secret) {
  ensure_sodium();
  Key32 ephemeral_public;
  crypto_scalarmult_base(ephemeral_public.data(), ephemeral_secret.data());
  // The sealed-box nonce: BLAKE2b-192 of the ephemeral and recipient keys.
  std::array<uint8_t, crypto_box_NONCEBYTES> nonce;
  crypto_generichash_state h;
  // The ephemeral key is hashed before the recipient's. crypto_box_seal_open recomputes the nonce
  // in this order, so swapping the updates would make the box impossible to open.
  crypto_generichash_init(&h, nullptr, 0, nonce.size());
  crypto_generichash_update(&h, ephemeral_public.data(), ephemeral_public.size());
  crypto_generichash_update(&h, recipient.data(), recipient.size());
  crypto_generichash_final(&h, nonce.data(), nonce.size());
  Bytes out(32 + crypto_box_MACBYTES + message.size());
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), out.begin());
  if (crypto_box_easy(out.data() + 32, message.data(), message.size(), nonce.data(), recipient.data(),
                      ephemeral_secret.data()) != 0) {
    return {};
  }
  return out;
}

Result<Bytes, ClientError> build_hello_using(ClientState& state, const Key32& pool_box_key,
                                             std::span<const uint8_t> agent,
                                             const std::optional<HelloExtension>& extension,
                                             const HelloRandom& random) {
  // Every step that can fail comes before the first write to the state, which is how a failed
  // hello leaves it as it was.
  auto msg = hello_signed_message(state, agent, extension, random.r0, random.r1);
  if (!msg) return Err(msg.error());
  Bytes sealed = seal_anonymous(pool_box_key, *msg, random.ephemeral_secret);
  // The plaintext holds the session value and perhaps a resume record, so it is wiped before the
  // failure returns below as well as on success.
  sodium_memzero(msg->data(), msg->size());
  if (sealed.empty()) return fail(ClientError::Kind::SealFailed);
  if (sealed.size() > kMaxCmdLen) {
    ClientError e{ClientError::Kind::FrameTooLarge};
    e.size = sealed.size();
    return Err(e);
  }
  Header h;
  h.cmd_len = uint32_t(sealed.size());
  h.is_signed = true;
  h.is_encrypted_pubkey = true;
  h.proto_cmd = kFrameHello;
  Bytes frame;
  frame.reserve(4 + sealed.size());
  // Uses the mask held before this hello, the initial mask on a new state. This must stay ahead of
  // the assignments below, which replace it with the session's mask.
  append_le32(frame, h.to_word() ^ state.send_mask);
  append(frame, sealed);

  // Both inputs travel inside the sealed hello, so the pool can derive the same pair without a
  // further exchange.
  ChannelNonces nonces = derive_channel_nonces(state.session_value, state.connection_keys.sign_public);
  state.send_nonce = nonces.send;
  state.receive_nonce = nonces.receive;
  // The two directions start from the session value and its complement, so their mask sequences
  // have different inputs.
  state.send_mask = mask_step(state.session_value);
  state.receive_mask = mask_step(~state.session_value);
  state.established = false;
  return frame;
}

Result<Bytes, ClientError> build_hello(ClientState& state, const Key32& pool_box_key, std::span<const uint8_t> agent,
                                       const std::optional<HelloExtension>& extension) {
  uint8_t r[2];
  random_fill(r);
  // The ephemeral secret starts zeroed and is filled on the next line. It is wiped after the call
  // whether or not the hello was built.
  HelloRandom random{r[0], r[1], {}};
  random_fill(random.ephemeral_secret);
  auto out = build_hello_using(state, pool_box_key, agent, extension, random);
  sodium_memzero(random.ephemeral_secret.data(), random.ephemeral_secret.size());
  return out;
}

Result<Bytes, ClientError> build_hello_with_resume(ClientState& state, const Key32& pool_box_key,
                                                   std::span<const uint8_t> agent,
                                                   const std::optional<ResumeRecord>& resume) {
  // The extension is present even when the record is nullopt; build_hello_without_resume is the
  // form that leaves it out altogether.
  return build_hello(state, pool_box_key, agent, HelloExtension{resume});
}

Result<Bytes, ClientError> build_hello_without_resume(ClientState& state, const Key32& pool_box_key,
                                                      std::span<const uint8_t> agent) {
  return build_hello(state, pool_box_key, agent, std::nullopt);
}

// accept_hello_response decodes the same word again from the full frame. Using decode_header for
// the peek would step the mask twice and garble that second decoding.
Header peek_response_header(const ClientState& state, uint32_t word) {
  return Header::from_word(word ^ state.receive_mask);
}

bool keys_echoed(const ClientState& state, std::span<const uint8_t> p) {
  if (p.size() < 128) return false;
  // The order must match the one in which hello_signed_message appends the keys: key i is compared
  // with the 32 bytes at offset 32 * i.
  const Key32* keys[] = {&state.identity.sign_public, &state.identity.box_public, &state.connection_keys.sign_public,
                         &state.connection_keys.box_public};
  for (size_t i = 0; i < 4; ++i) {
    if (!std::equal(keys[i]->begin(), keys[i]->end(), p.begin() + 32 * i)) return false;
  }
  return true;
}

Result<Unit, ClientError> accept_hello_response(ClientState& state, std::span<const uint8_t> frame,
                                                const Key32& pool_sign_key) {
  if (frame.size() < 4) return fail(ClientError::Kind::Truncated);
  // The receive mask steps here even if a later check fails. The other fields are written at the
  // end, once nothing more can fail.
  Header h = decode_header(state, read_le32(frame));
  // The channel bit is not examined, so a response that also sets it is accepted.
  if (!h.is_signed || !h.is_encrypted_pubkey || h.proto_cmd != kFrameHelloResponse) {
    ClientError e{ClientError::Kind::UnexpectedHeader};
    e.header = h;
    return Err(e);
  }
  // The four-byte check above makes the subtraction valid. Bytes beyond cmd_len are ignored.
  if (frame.size() - 4 < h.cmd_len || h.cmd_len < kSealOverhead) return fail(ClientError::Kind::Truncated);
  auto plain = unseal(state.connection_keys, frame.subspan(4, h.cmd_len));
  if (!plain) return fail(ClientError::Kind::UnsealFailed);
  // With 256 bytes the body is 192 long, so the fixed offsets 128, 160 and 192 used below stay
  // inside the buffer.
  if (plain->size() < kMinResponsePlaintext) return fail(ClientError::Kind::Truncated);
  size_t body = plain->size() - kSignatureLen;
  // Verified with the pool's long-term key, since the session signing key is itself part of the
  // message being checked.
  if (crypto_sign_verify_detached(plain->data() + body, plain->data(), body, pool_sign_key.data()) != 0) {
    return fail(ClientError::Kind::BadSignature);
  }
  // A valid signature alone would also fit a response made for another client; the echo ties it to
  // the keys of this connection.
  if (!keys_echoed(state, *plain)) {
    ClientError e{ClientError::Kind::Malformed};
    e.detail = "response does not echo the client's keys";
    return Err(e);
  }
  Key32 session_sign, session_box;
  std::copy_n(plain->begin() + 128, 32, session_sign.begin());
  std::copy_n(plain->begin() + 160, 32, session_box.begin());
  auto text_begin = plain->begin() + 192;
  // The text ends at the first NUL or at the signature. In a 256-byte plaintext it is empty, and
  // text_begin then points at the first signature byte, so taking its address stays within the
  // buffer.
  auto text_end = std::find(text_begin, plain->begin() + body, uint8_t{0});
  std::string motd =
      utf8_lossy(std::string_view(reinterpret_cast<const char*>(&*text_begin), size_t(text_end - text_begin)));
  Key32 shared;
  // Fails for a low-order public key such as all zeros, which would give no usable shared secret.
  if (crypto_box_beforenm(shared.data(), session_box.data(), state.connection_keys.box_secret.data()) != 0) {
    ClientError e{ClientError::Kind::Malformed};
    e.detail = "bad pool session key";
    return Err(e);
  }
  state.motd = std::move(motd);
  state.pool_session_sign_key = session_sign;
  state.shared_key = shared;
  sodium_memzero(shared.data(), shared.size());
  state.established = true;
  return Unit{};
}

// Call this once per inbound frame, in arrival order; a skipped or repeated call leaves later
// headers unreadable.
Header decode_header(ClientState& state, uint32_t word) {
  Header h = Header::from_word(word ^ state.receive_mask);
  state.receive_mask = mask_step(state.receive_mask);
  return h;
}

Result<Bytes, ClientError> seal_frame(ClientState& state, uint8_t proto_cmd, std::span<const uint8_t> plaintext) {
  if (!state.established) return fail(ClientError::Kind::ChannelNotEstablished);
  if (plaintext.size() > kMaxChannelPlaintext) {
    ClientError e{ClientError::Kind::FrameTooLarge};
    e.size = plaintext.size() + kMacLen;
    return Err(e);
  }
  Bytes frame(4 + kMacLen + plaintext.size());
  // The MAC and ciphertext start after the four header bytes, which are filled in last.
  if (crypto_secretbox_easy(frame.data() + 4, plaintext.data(), plaintext.size(), state.send_nonce.data(),
                            state.shared_key.data()) != 0) {
    return fail(ClientError::Kind::EncryptFailed);
  }
  // Advances after a successful encryption, so the next frame gets a new nonce while a failed call
  // does not use one up.
  increment_nonce(state.send_nonce);
  Header h;
  h.cmd_len = uint32_t(kMacLen + plaintext.size());
  h.is_encrypted_channel = true;
  h.proto_cmd = proto_cmd;
  uint32_t word = h.to_word() ^ state.send_mask;
  state.send_mask = mask_step(state.send_mask);
  for (int i = 0; i < 4; ++i) frame[i] = uint8_t(word >> (8 * i));
  return frame;
}

Result<Bytes, ClientError> open_payload(ClientState& state, const Header& header, std::span<const uint8_t> payload) {
  // The payload must be exactly the announced bytes, because the MAC check covers the whole span.
  if (header.is_encrypted_channel && !header.is_encrypted_pubkey) {
    if (!state.established) return fail(ClientError::Kind::ChannelNotEstablished);
    if (payload.size() < kMacLen) return fail(ClientError::Kind::Truncated);
    Bytes plain(payload.size() - kMacLen);
    if (crypto_secretbox_open_easy(plain.data(), payload.data(), payload.size(), state.receive_nonce.data(),
                                   state.shared_key.data()) != 0) {
      return fail(ClientError::Kind::DecryptFailed);
    }
    // Steps before the signature check: the frame has decrypted and used its nonce, so even a bad
    // signature must not put the next frame out of step. A failed decryption leaves it alone.
    increment_nonce(state.receive_nonce);
    return check_signature(state, header, std::move(plain));
  }
  if (header.is_encrypted_pubkey && !header.is_encrypted_channel) {
    if (payload.size() < kSealOverhead) return fail(ClientError::Kind::Truncated);
    // A sealed box derives its nonce from its own ephemeral key, so the channel nonce is not
    // touched.
    auto plain = unseal(state.connection_keys, payload);
    if (!plain) return fail(ClientError::Kind::UnsealFailed);
    return check_signature(state, header, std::move(*plain));
  }
  // Reached with neither encryption flag or with both. The payload is not decrypted here, so the
  // signature is required.
  if (!header.is_signed) return fail(ClientError::Kind::BadSignature);
  return check_signature(state, header, Bytes(payload.begin(), payload.end()));
}

}  // namespace kovan::orvel

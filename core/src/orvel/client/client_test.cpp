/*
 * Checks the frame arithmetic, identity layout, handshake and channel against stored known answers
 * and against frames made here with the pool's keys. Fixed seeds, session value and ephemeral
 * secret make the known-answer hellos repeatable byte for byte. States build on each other:
 * hello_sent gives a client waiting for its response, and established feeds it the stored response
 * to open the channel. PoolSide and channel_box play the pool for cases the stored vectors lack.
 * Most tables make a new state per case, because masks and nonces move as frames are handled.
 */
#include "orvel/client/client.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

#include "kovan_constants.h"
#include "orvel/client/frame.h"
#include "orvel/client/identity.h"
#include "orvel/client/known_answers_test.inc"
#include "util/hex.h"

namespace kovan::orvel {
namespace {

Bytes hex(const char* text) { return *from_hex(text); }

template <size_t N>
std::array<uint8_t, N> arr(const char* text) {
  // Decodes into a fixed size and records a bad literal as a test failure, where hex dereferences
  // its result directly.
  std::array<uint8_t, N> out{};
  EXPECT_TRUE(from_hex_into(text, out));
  return out;
}

// counting(32) is the bytes 32 to 63. The identities below start their seeds at multiples of 32
// from 0 to 224, so no two seeds share a byte value.
Key32 counting(uint8_t start) {
  Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(start + i);
  return k;
}

// Needs at least four bytes. Test frames are decoded with this separate copy, not with the helper
// inside the client.
uint32_t le32(std::span<const uint8_t> b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The key sets of the known-answer vectors.
const Identity kIdentity = Identity::from_seeds(counting(0), counting(32));
const Identity kConnection = Identity::from_seeds(counting(64), counting(96));
// The pool's long-term keys: hellos are sealed to its box key and responses are signed with its
// signing key.
const Identity kPool = Identity::from_seeds(counting(128), counting(160));
// The keys the pool announces in its response. Later signed payloads are checked against this
// signing key, and the box key goes into the shared secret.
const Identity kPoolSession = Identity::from_seeds(counting(192), counting(224));

// The length takes bits 0 to 21, the reserved value bits 22 and 23, the three flags bits 24 to 26
// and the command bits 27 to 31. With every field at its maximum the word is 0xFFFFFFFF, so no bit
// is left out.
TEST(OrvelFrame, HeaderWordRoundTripAndDebugText) {
  struct Case {
    Header h;
    uint32_t word;
    const char* text;
  } cases[] = {
      {{0, 0, false, false, false, 0}, 0, nullptr},
      {{kMaxCmdLen, 3, true, true, true, 31}, 0xFFFFFFFF, nullptr},
      {{304, 0, true, true, false, 2},
       304u | 1u << 24 | 1u << 25 | 2u << 27,
       "Header { cmd_len: 304, reserved: 0, is_signed: true, is_encrypted_pubkey: true, is_encrypted_channel: false, "
       "proto_cmd: 2 }"},
      {{16, 1, false, false, true, 5}, 16u | 1u << 22 | 1u << 26 | 5u << 27, nullptr},
  };
  for (const auto& c : cases) {
    // Both directions are checked, since a matching mistake in packing and unpacking would survive
    // a plain round trip.
    EXPECT_EQ(c.h.to_word(), c.word);
    EXPECT_EQ(Header::from_word(c.word), c.h);
    if (c.text) {
      EXPECT_EQ(c.h.debug_text(), c.text);
    }
  }
}

// Each input goes through both functions, and the index printed on failure tells which stored pair
// disagrees.
TEST(OrvelFrame, MaskStepAndNonceHashMatchTheModel) {
  const uint32_t in[] = {kat::kMaskIn0, kat::kMaskIn1, kat::kMaskIn2, kat::kMaskIn3, kat::kMaskIn4};
  const uint32_t mask[] = {kat::kMaskOut0, kat::kMaskOut1, kat::kMaskOut2, kat::kMaskOut3, kat::kMaskOut4};
  const uint32_t nonce[] = {kat::kNonceHashOut0, kat::kNonceHashOut1, kat::kNonceHashOut2, kat::kNonceHashOut3,
                            kat::kNonceHashOut4};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(mask_step(in[i]), mask[i]) << i;
    EXPECT_EQ(nonce_hash(in[i]), nonce[i]) << i;
  }
  // The standard MurmurHash3 x86_32 of four bytes "test".
  EXPECT_EQ(murmur3_32(0x74736574, 0), 0xba6bd213u);
}

TEST(OrvelFrame, ChannelNoncesMatchTheModelAndDiffer) {
  ChannelNonces n = derive_channel_nonces(kat::kSessionValue, kConnection.sign_public);
  EXPECT_EQ(to_hex(n.receive), kat::kReceiveNonce);
  EXPECT_EQ(to_hex(n.send), kat::kSendNonce);
  // A nonce is six 32-bit words, and the two directions differ by the same XOR constant in each.
  // XOR is symmetric, so this loop would not notice the two being swapped; the comparisons above
  // settle which is which.
  for (size_t w = 0; w < 6; ++w) {
    EXPECT_EQ(le32(std::span(n.send).subspan(4 * w)) ^ le32(std::span(n.receive).subspan(4 * w)),
              constants::kOrvelNonceSplit);
  }
}

TEST(OrvelFrame, NonceIncrementCarriesAcrossWords) {
  Nonce n{};
  // The first word is 0xFFFFFFFF, so adding one clears it and carries into byte 4, the low byte of
  // the second word.
  n[0] = n[1] = n[2] = n[3] = 0xFF;
  increment_nonce(n);
  EXPECT_EQ(to_hex(n), "000000000100000000000000000000000000000000000000");
  Nonce all;
  // A carry out of the last word is dropped, so the largest nonce wraps to zero.
  all.fill(0xFF);
  increment_nonce(all);
  EXPECT_EQ(all, Nonce{});
}

TEST(OrvelIdentity, FileLayoutAndSizes) {
  EXPECT_EQ(to_hex(kIdentity.to_bytes()), kat::kIdentityFile);
  // Any 160 bytes load, matching halves or not.
  Bytes any(160);
  // Multiplying by 7 gives the four field offsets different bytes: 0 at 0, 224 at 32, 160 at 96
  // and 128 at 128. A field read from another one's offset would show up below.
  for (size_t i = 0; i < any.size(); ++i) any[i] = uint8_t(i * 7);
  auto id = Identity::from_bytes(any);
  ASSERT_TRUE(id);
  auto back = id->to_bytes();
  EXPECT_EQ(Bytes(back.begin(), back.end()), any);
  EXPECT_EQ(id->sign_public[0], any[0]);
  EXPECT_EQ(id->sign_secret[0], any[32]);
  EXPECT_EQ(id->box_public[0], any[96]);
  EXPECT_EQ(id->box_secret[0], any[128]);
  // An empty buffer and sizes one byte either side of 160 must be refused.
  for (size_t size : {0, 159, 161}) EXPECT_FALSE(Identity::from_bytes(Bytes(size)));
  Identity a = Identity::generate(), b = Identity::generate();
  EXPECT_NE(a, b);
  // An Ed25519 secret key in libsodium starts with its 32-byte seed, so the generated identity can
  // be rebuilt from the front of sign_secret and the box secret.
  EXPECT_EQ(Identity::from_seeds(*reinterpret_cast<const Key32*>(a.sign_secret.data()), a.box_secret), a);
}

// The cases sit on both sides of the break at 200, where the length falls from 200 back to 1, and
// at both ends of the byte's range.
TEST(OrvelHello, PaddingLength) {
  struct {
    uint8_t r0;
    size_t len;
  } cases[] = {{0, 1}, {198, 199}, {199, 200}, {200, 1}, {255, 56}};
  for (auto c : cases) EXPECT_EQ(hello_padding_len(c.r0), c.len) << int(c.r0);
}

TEST(OrvelHello, FramesMatchTheModel) {
  // The model's pool keys are the test's own.
  EXPECT_EQ(to_hex(kPool.sign_public) + to_hex(kPool.box_public), kat::kPoolPubkey);
  const Key32 pool_box = kPool.box_public;
  Bytes agent = hex(kat::kAgent);
  // Each case pairs an extension form with a padding length: none with 200 bytes, an empty
  // extension with 1 byte, and a resume record with 56.
  struct Case {
    uint8_t r0;
    std::optional<HelloExtension> ext;
    const char* frame;
  } cases[] = {
      {199, std::nullopt, kat::kHelloPlain},
      {200, HelloExtension{}, kat::kHelloExtension},
      {255, HelloExtension{arr<40>(kat::kResume)}, kat::kHelloResume},
  };
  for (const auto& c : cases) {
    ClientState st(kIdentity, kConnection, kat::kSessionValue);
    HelloRandom random{c.r0, 0x5A, Key32{}};
    // A fixed one-time secret makes the sealed box repeatable; with a random one the frame could
    // not be compared with a stored answer.
    random.ephemeral_secret.fill(0x11);
    auto frame = build_hello_using(st, pool_box, agent, c.ext, random);
    ASSERT_TRUE(frame);
    EXPECT_EQ(to_hex(*frame), c.frame) << int(c.r0);
    // The hello itself went out under the initial mask, so these are the masks for the frames that
    // follow it.
    EXPECT_EQ(st.send_mask, mask_step(kat::kSessionValue));
    EXPECT_EQ(st.receive_mask, mask_step(~kat::kSessionValue));
    EXPECT_EQ(to_hex(st.send_nonce), kat::kSendNonce);
    EXPECT_FALSE(st.established);
  }
  // The random form opens with the pool's keys and differs from run to run.
  ClientState st(kIdentity, kConnection);
  // Session value, padding and ephemeral secret are random here, so the frame is checked by
  // opening it as the pool would.
  auto frame = build_hello_without_resume(st, kPool.box_public, agent);
  ASSERT_TRUE(frame);
  // The header is unmasked with the initial mask, since the pool cannot know the session value
  // before it has opened the box.
  Header h = Header::from_word(le32(*frame) ^ constants::kOrvelInitialMask);
  EXPECT_EQ(h.proto_cmd, kFrameHello);
  EXPECT_TRUE(h.is_signed && h.is_encrypted_pubkey && !h.is_encrypted_channel);
  ASSERT_EQ(h.cmd_len + 4, frame->size());
  Bytes plain(h.cmd_len - crypto_box_SEALBYTES);
  ASSERT_EQ(crypto_box_seal_open(plain.data(), frame->data() + 4, h.cmd_len, kPool.box_public.data(),
                                 kPool.box_secret.data()),
            0);
  // The last 64 bytes are the signature, made with the client's long-term key over everything
  // before it.
  size_t body = plain.size() - 64;
  EXPECT_EQ(crypto_sign_verify_detached(plain.data() + body, plain.data(), body, kIdentity.sign_public.data()), 0);
}

// The pool's side of the handshake, for responses the model does not make.
struct PoolSide {
  Bytes echo;  // the four keys of the hello
  uint32_t session_value;
  Key32 connection_box;

  // Copies what a pool would learn from the hello, so the responses it makes echo the keys and
  // follow the session value of this particular client.
  explicit PoolSide(const ClientState& st)
      : session_value(st.session_value), connection_box(st.connection_keys.box_public) {
    for (const Key32* k : {&st.identity.sign_public, &st.identity.box_public, &st.connection_keys.sign_public,
                           &st.connection_keys.box_public}) {
      echo.insert(echo.end(), k->begin(), k->end());
    }
  }
  // Builds the echoed keys, the session keys and the text, then signs them. No NUL follows the
  // text, so the client must stop at the signature; an empty text gives 192 + 64 = 256 bytes, the
  // smallest plaintext accepted.
  Bytes plaintext(std::string_view motd, const Identity& signer = kPool) const {
    Bytes p = echo;
    p.insert(p.end(), kPoolSession.sign_public.begin(), kPoolSession.sign_public.end());
    p.insert(p.end(), kPoolSession.box_public.begin(), kPoolSession.box_public.end());
    p.insert(p.end(), motd.begin(), motd.end());
    size_t body = p.size();
    p.resize(body + 64);
    crypto_sign_detached(p.data() + body, nullptr, p.data(), body, signer.sign_secret.data());
    return p;
  }
  Bytes frame(const Bytes& plain, Header h) const {
    Bytes sealed(plain.size() + crypto_box_SEALBYTES);
    crypto_box_seal(sealed.data(), plain.data(), plain.size(), connection_box.data());
    // Zero means fill in the true length. A test that sets another value keeps it, which allows
    // headers that disagree with their payload.
    if (h.cmd_len == 0) h.cmd_len = uint32_t(sealed.size());
    // The mask the client expects for its first inbound frame once the hello has been built.
    uint32_t w = h.to_word() ^ mask_step(~session_value);
    Bytes out(4 + sealed.size());
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(w >> (8 * i));
    std::copy(sealed.begin(), sealed.end(), out.begin() + 4);
    return out;
  }
};

// cmd_len stays zero so that PoolSide::frame fills it in.
const Header kResponseHeader{0, 0, true, true, false, kFrameHelloResponse};

// The frame is thrown away; what matters is the effect on the state, which now holds the session's
// masks and nonces with the channel still closed.
ClientState hello_sent() {
  ClientState st(kIdentity, kConnection, kat::kSessionValue);
  HelloRandom random{3, 0x5A, Key32{}};
  random.ephemeral_secret.fill(0x11);
  EXPECT_TRUE(build_hello_using(st, kPool.box_public, hex(kat::kAgent), std::nullopt, random));
  return st;
}

TEST(OrvelHello, ResponseAndChannelMatchTheModel) {
  ClientState st = hello_sent();
  Bytes response = hex(kat::kResponse);
  // Peeking leaves the mask alone, so the accept call below can decode the same header word.
  Header peeked = peek_response_header(st, le32(response));
  EXPECT_EQ(peeked.cmd_len + 4, response.size());
  auto ok = accept_hello_response(st, response, kPool.sign_public);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(st.established);
  Bytes motd = hex(kat::kMotd);
  EXPECT_EQ(st.motd, std::string(motd.begin(), motd.end()));
  EXPECT_EQ(to_hex(st.shared_key), kat::kSharedKey);
  EXPECT_EQ(st.pool_session_sign_key, kPoolSession.sign_public);

  // First frame: the split send nonce and mask M(session); second: both moved on.
  auto f1 = seal_frame(st, kFrameMining, hex(kat::kOutPlain1));
  auto f2 = seal_frame(st, kFrameMining, hex(kat::kOutPlain2));
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(to_hex(*f1), kat::kOutFrame1);
  EXPECT_EQ(to_hex(*f2), kat::kOutFrame2);
  // The hello set the send mask to one step of the session value and the first frame moved it on,
  // so the second frame is masked with two steps.
  EXPECT_EQ(Header::from_word(le32(*f2) ^ mask_step(mask_step(kat::kSessionValue))).cmd_len, f2->size() - 4);

  struct In {
    const char* frame;
    const char* plain;
    uint8_t cmd;
    bool is_signed;
  } ins[] = {{kat::kInFrame1, kat::kInPlain1, kFrameMining, false},
             {kat::kInFrame2, kat::kInPlain2, kFrameServerMessage, true}};
  // Both frames run through one state in stored order. The second is signed inside the encryption,
  // and open_payload strips that signature before the comparison.
  for (const auto& in : ins) {
    Bytes frame = hex(in.frame);
    Header h = decode_header(st, le32(frame));
    EXPECT_EQ(h.proto_cmd, in.cmd);
    EXPECT_EQ(h.is_signed, in.is_signed);
    ASSERT_EQ(h.cmd_len + 4, frame.size());
    auto plain = open_payload(st, h, std::span(frame).subspan(4));
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(to_hex(*plain), in.plain);
  }
}

// A case without an error must be accepted. The others each break one condition, and the kind of
// error shows which check stopped the frame.
TEST(OrvelHello, ResponseChecks) {
  using K = ClientError::Kind;
  struct Case {
    const char* name;
    std::function<Bytes(const PoolSide&)> make;
    std::optional<K> error;
    std::string text;
  } cases[] = {
      {"channel bit also set",
       [](const PoolSide& p) {
         Header h = kResponseHeader;
         h.is_encrypted_channel = true;
         return p.frame(p.plaintext("hi"), h);
       },
       std::nullopt, ""},
      {"no signed bit",
       [](const PoolSide& p) {
         Header h = kResponseHeader;
         h.is_signed = false;
         // A fixed length makes the expected text predictable. The real sealed size is 258 + 48 =
         // 306, but the header is refused before any length is compared.
         h.cmd_len = 400;
         return p.frame(p.plaintext("hi"), h);
       },
       K::UnexpectedHeader,
       "unexpected handshake frame header: Header { cmd_len: 400, reserved: 0, is_signed: false, "
       "is_encrypted_pubkey: true, is_encrypted_channel: false, proto_cmd: 2 }"},
      {"wrong type",
       [](const PoolSide& p) {
         Header h = kResponseHeader;
         h.proto_cmd = 1;
         return p.frame(p.plaintext(""), h);
       },
       K::UnexpectedHeader, ""},
      {"three bytes", [](const PoolSide&) { return Bytes(3); }, K::Truncated, "input truncated"},
      {"payload cut short",
       [](const PoolSide& p) {
         Bytes f = p.frame(p.plaintext("hi"), kResponseHeader);
         // The header still announces the full length, so the frame is one byte short of it.
         f.pop_back();
         return f;
       },
       K::Truncated, ""},
      {"cmd_len below the seal",
       [](const PoolSide& p) {
         Header h = kResponseHeader;
         // One less than the 48 bytes a seal adds. The frame really carries 304 bytes, so it is
         // the seal minimum that refuses it and not a missing tail.
         h.cmd_len = 47;
         return p.frame(p.plaintext(""), h);
       },
       K::Truncated, ""},
      {"not sealed to us",
       [](const PoolSide& p) {
         Bytes f = p.frame(p.plaintext("hi"), kResponseHeader);
         // Byte 10 lies in the ephemeral public key, which fills bytes 4 to 35. Changing it alters
         // both the key agreement and the nonce, so the box does not open.
         f[10] ^= 1;
         return f;
       },
       K::UnsealFailed, "could not unseal payload"},
      {"plaintext of 255 bytes",
       [](const PoolSide& p) {
         Bytes plain = p.plaintext("");
         // Dropping a byte also spoils the signature, so getting Truncated shows that the size is
         // checked first.
         plain.pop_back();
         return p.frame(plain, kResponseHeader);
       },
       K::Truncated, ""},
      {"signed by another key",
       [](const PoolSide& p) { return p.frame(p.plaintext("hi", kPoolSession), kResponseHeader); }, K::BadSignature,
       "signature verification failed"},
      {"keys not echoed",
       [](const PoolSide& p) {
         PoolSide other = p;
         // Byte 100 belongs to the fourth echoed key. It changes before signing, and the box is
         // still sealed to the real connection key, so the unsealing and the signature pass and
         // the echo check alone refuses it.
         other.echo[100] ^= 1;
         return other.frame(other.plaintext("hi"), kResponseHeader);
       },
       K::Malformed, "malformed payload: response does not echo the client's keys"},
  };
  for (const auto& c : cases) {
    // A new state for each case, because accept_hello_response steps the receive mask even when it
    // fails.
    ClientState st = hello_sent();
    PoolSide pool(st);
    auto r = accept_hello_response(st, c.make(pool), kPool.sign_public);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(st.motd, "hi") << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, *c.error) << c.name << ": " << r.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
    EXPECT_FALSE(st.established) << c.name;
  }
}

TEST(OrvelHello, MinimalResponseHasAnEmptyMessageOfTheDay) {
  ClientState st = hello_sent();
  PoolSide pool(st);
  Bytes frame = pool.frame(pool.plaintext(""), kResponseHeader);
  // 256 bytes of plaintext plus the 48 of the seal.
  EXPECT_EQ(peek_response_header(st, le32(frame)).cmd_len, 304u);
  ASSERT_TRUE(accept_hello_response(st, frame, kPool.sign_public));
  EXPECT_EQ(st.motd, "");
}

TEST(OrvelHello, LowOrderPoolSessionKeyIsRefused) {
  ClientState st = hello_sent();
  PoolSide pool(st);
  // Assembled by hand because PoolSide::plaintext inserts the real session box key. Size,
  // signature and echo are all valid, so the key agreement is the step that fails.
  Bytes plain = pool.echo;
  plain.insert(plain.end(), kPoolSession.sign_public.begin(), kPoolSession.sign_public.end());
  plain.insert(plain.end(), 32, 0);  // the all-zero point: no usable shared key
  size_t body = plain.size();
  plain.resize(body + 64);
  crypto_sign_detached(plain.data() + body, nullptr, plain.data(), body, kPool.sign_secret.data());
  auto r = accept_hello_response(st, pool.frame(plain, kResponseHeader), kPool.sign_public);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "malformed payload: bad pool session key");
  EXPECT_FALSE(st.established);
}

// Uses the stored response, so every test starting here has the same shared key and nonces.
ClientState established() {
  ClientState st = hello_sent();
  EXPECT_TRUE(accept_hello_response(st, hex(kat::kResponse), kPool.sign_public));
  return st;
}

TEST(OrvelChannel, SealLimits) {
  // No hello or response has been handled, so the channel is closed and sealing must be refused.
  ClientState fresh(kIdentity, kConnection, 1);
  auto r = seal_frame(fresh, kFrameMining, Bytes{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "channel not established");

  ClientState st = established();
  Nonce before = st.send_nonce;
  uint32_t mask_before = st.send_mask;
  // One byte over the limit: 4194288 bytes of plaintext plus the 16-byte MAC make the 4194304 in
  // the message, one more than the length field can hold.
  auto big = seal_frame(st, kFrameMining, Bytes(kMaxChannelPlaintext + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(fmt::format("{}", big.error()), "frame too large: 4194304 bytes");
  // A refused frame must use up neither nonce nor mask, or the pool, which never saw it, would
  // fail on the next one.
  EXPECT_EQ(st.send_nonce, before);
  EXPECT_EQ(st.send_mask, mask_before);
  auto max = seal_frame(st, kFrameMining, Bytes(kMaxChannelPlaintext));
  ASSERT_TRUE(max);
  // The refused attempt left the mask alone, so the largest permitted frame is readable with the
  // value saved before it.
  Header h = Header::from_word(le32(*max) ^ mask_before);
  EXPECT_EQ(h.cmd_len, kMaxCmdLen);
  EXPECT_TRUE(h.is_encrypted_channel && !h.is_signed && !h.is_encrypted_pubkey);
}

// Inbound frames the pool could send, built with the pool's session keys.
struct InboundCase {
  const char* name;
  Header header;
  // Takes the state because a channel box depends on the client's current receive nonce and shared
  // key.
  std::function<Bytes(const ClientState&)> payload;
  std::optional<ClientError::Kind> error;
  // True where the channel box decrypts, even if the signature inside is then refused.
  bool nonce_moves;
};

// Signs first and encrypts second, the reverse of what open_payload undoes. It encrypts with the
// client's own receive nonce, the one expected next, and does not advance it.
Bytes channel_box(const ClientState& st, Bytes plain, bool sign_it, const Identity& signer = kPoolSession) {
  if (sign_it) {
    size_t body = plain.size();
    plain.resize(body + 64);
    crypto_sign_detached(plain.data() + body, nullptr, plain.data(), body, signer.sign_secret.data());
  }
  Bytes box(plain.size() + 16);
  crypto_secretbox_easy(box.data(), plain.data(), plain.size(), st.receive_nonce.data(), st.shared_key.data());
  return box;
}

TEST(OrvelChannel, InboundRules) {
  using K = ClientError::Kind;
  // The lengths stay zero in all these headers because open_payload takes the size from the
  // payload span.
  const Header channel{0, 0, false, false, true, kFrameMining};
  const Header signed_channel{0, 0, true, false, true, kFrameMining};
  const Header sealed{0, 0, true, true, false, kFrameMining};
  const Header plain_signed{0, 0, true, false, false, kFrameServerMessage};
  const Header plain_unsigned{0, 0, false, false, false, kFrameServerMessage};
  InboundCase cases[] = {
      {"bad MAC", channel,
       [](const ClientState& s) {
         Bytes b = channel_box(s, Bytes{1, 2, 3}, false);
         // The box begins with its MAC, so this damages the tag and leaves the ciphertext intact.
         b[0] ^= 1;
         return b;
       },
       K::DecryptFailed, false},
      {"below the MAC", channel, [](const ClientState&) { return Bytes(15); }, K::Truncated, false},
      {"signed, 63 bytes", signed_channel, [](const ClientState& s) { return channel_box(s, Bytes(63), false); },
       K::Truncated, true},
      {"signed by the wrong key", signed_channel,
       [](const ClientState& s) {
         // The pool's long-term key is refused here: after the handshake, signatures are checked
         // against the session key.
         return channel_box(s, Bytes{9, 9}, true, kPool);
       },
       K::BadSignature, true},
      {"signed channel frame", signed_channel,
       [](const ClientState& s) {
         return channel_box(s, Bytes{9, 9}, true);
       },
       std::nullopt, true},
      {"sealed to the connection key", sealed,
       [](const ClientState& s) {
         // Sealed with a random ephemeral key to the connection's box key. It takes no channel
         // nonce, so the receive nonce must stay where it was.
         Bytes plain{7, 7, 7};
         size_t body = plain.size();
         plain.resize(body + 64);
         crypto_sign_detached(plain.data() + body, nullptr, plain.data(), body, kPoolSession.sign_secret.data());
         Bytes out(plain.size() + crypto_box_SEALBYTES);
         crypto_box_seal(out.data(), plain.data(), plain.size(), s.connection_keys.box_public.data());
         return out;
       },
       std::nullopt, false},
      {"sealed, below the overhead", sealed, [](const ClientState&) { return Bytes(47); }, K::Truncated, false},
      {"neither flag, unsigned", plain_unsigned,
       [](const ClientState&) {
         return Bytes{1, 2};
       },
       K::BadSignature, false},
      {"neither flag, signed", plain_signed,
       [](const ClientState&) {
         Bytes plain{5};
         // One body byte and a 64-byte signature.
         plain.resize(65);
         crypto_sign_detached(plain.data() + 1, nullptr, plain.data(), 1, kPoolSession.sign_secret.data());
         return plain;
       },
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    ClientState st = established();
    Nonce before = st.receive_nonce;
    auto r = open_payload(st, c.header, c.payload(st));
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.error) << c.name << ": " << r.error().text();
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    }
    // The nonce is compared on failures too, since moving it wrongly would do no visible harm
    // until the next frame failed to decrypt.
    Nonce expected = before;
    if (c.nonce_moves) increment_nonce(expected);
    EXPECT_EQ(st.receive_nonce, expected) << c.name;
  }
}

TEST(OrvelChannel, BeforeTheResponse) {
  ClientState st = hello_sent();
  // 32 bytes is enough for a MAC, so the closed channel is the reason for the refusal and not the
  // length.
  auto r = open_payload(st, Header{0, 0, false, false, true, kFrameMining}, Bytes(32));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClientError::Kind::ChannelNotEstablished);
  // 64 bytes pass the length check as a signature over an empty body, which brings the call to the
  // session key that has not arrived yet.
  auto s = open_payload(st, Header{0, 0, true, false, false, kFrameServerMessage}, Bytes(64));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "no session signing key for the peer");
}

}  // namespace
}  // namespace kovan::orvel

// The pool link's inbound frames: header words, the pool's hello response
// and channel payloads. The sealed and signed parts are made here from the
// input, the way a pool would, so the checks behind the cryptography are
// reached too; one mode hands the input over as it came. Each check must
// succeed or return its error and leave a state that matches what it
// returned.
//
// Input: byte 0 picks the mode (and the header flags of a channel payload),
// the rest is what the mode wraps.
#include <sodium.h>

#include "fuzz_support.h"
#include "orvel/client/client.h"
#include "orvel/client/frame.h"
#include "orvel/client/identity.h"

namespace {

using namespace kovan::orvel;

Key32 counting(uint8_t start) {
  Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(start + i);
  return k;
}

struct Keys {
  Identity identity = Identity::from_seeds(counting(0), counting(32));
  Identity connection = Identity::from_seeds(counting(64), counting(96));
  Identity pool = Identity::from_seeds(counting(128), counting(160));
  Identity pool_session = Identity::from_seeds(counting(192), counting(224));
};

const Keys& keys() {
  static const Keys k;
  return k;
}

ClientState hello_sent() {
  ClientState st(keys().identity, keys().connection, 0x12345678);
  HelloRandom random{3, 0x5A, counting(7)};
  const std::string_view agent = "kovan-gateway/fuzz";
  FUZZ_CHECK(build_hello_using(st, keys().pool.box_public,
                               std::span(reinterpret_cast<const uint8_t*>(agent.data()), agent.size()), std::nullopt,
                               random));
  return st;
}

Bytes signed_by(const Identity& signer, std::span<const uint8_t> body) {
  Bytes p(body.begin(), body.end());
  p.resize(body.size() + crypto_sign_BYTES);
  crypto_sign_detached(p.data() + body.size(), nullptr, body.data(), body.size(), signer.sign_secret.data());
  return p;
}

Bytes response_frame(const ClientState& st, std::span<const uint8_t> plain) {
  const Bytes sealed = seal_anonymous(st.connection_keys.box_public, plain, counting(9));
  Header h{static_cast<uint32_t>(sealed.size()), 0, true, true, false, kFrameHelloResponse};
  const uint32_t word = h.to_word() ^ st.receive_mask;
  Bytes frame;
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(word >> (8 * i)));
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

// The body a pool signs: the four echoed keys, its session keys, then the
// input (the message of the day and whatever follows).
Bytes response_body(const ClientState& st, std::span<const uint8_t> rest) {
  Bytes p;
  for (const Key32* k :
       {&st.identity.sign_public, &st.identity.box_public, &st.connection_keys.sign_public,
        &st.connection_keys.box_public, &keys().pool_session.sign_public, &keys().pool_session.box_public}) {
    p.insert(p.end(), k->begin(), k->end());
  }
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

void check_accept(const ClientState& before, std::span<const uint8_t> frame) {
  ClientState st = before;
  auto r = accept_hello_response(st, frame, keys().pool.sign_public);
  if (!r) {
    (void)r.error().text();
    FUZZ_CHECK(!st.established);
    FUZZ_CHECK(!st.pool_session_sign_key);
    return;
  }
  FUZZ_CHECK(st.established);
  FUZZ_CHECK(kovan::is_valid_utf8(st.motd));
  FUZZ_CHECK(st.motd.find('\0') == std::string::npos);
}

const ClientState& established() {
  static const ClientState st = [] {
    ClientState s = hello_sent();
    const uint8_t none[] = {0};
    const Bytes frame = response_frame(s, signed_by(keys().pool, response_body(s, none)));
    FUZZ_CHECK(accept_hello_response(s, frame, keys().pool.sign_public));
    return s;
  }();
  return st;
}

Bytes channel_box(const ClientState& st, std::span<const uint8_t> plain) {
  Bytes box(plain.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(box.data(), plain.data(), plain.size(), st.receive_nonce.data(), st.shared_key.data());
  return box;
}

void open_under(const ClientState& base, const Header& h, std::span<const uint8_t> payload) {
  ClientState st = base;
  auto r = open_payload(st, h, payload);
  Nonce next = base.receive_nonce;
  increment_nonce(next);
  if (!r) {
    (void)r.error().text();
    // A frame that decrypted used its nonce even when its signature then
    // failed; nothing else moves it.
    FUZZ_CHECK(st.receive_nonce == base.receive_nonce || st.receive_nonce == next);
    return;
  }
  FUZZ_CHECK(r->size() <= payload.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (kovan::fuzz::format_every_log_line(), ensure_sodium(), true);
  (void)ready;
  kovan::fuzz::InputReader in(data, size);
  const uint8_t mode = in.byte();
  const std::vector<uint8_t> rest = kovan::fuzz::exact_copy(in.rest());
  switch (mode & 0x07) {
    case 0: {  // header words, peeked and decoded
      ClientState st = hello_sent();
      for (size_t i = 0; i + 4 <= rest.size(); i += 4) {
        const uint32_t w =
            uint32_t{rest[i]} | uint32_t{rest[i + 1]} << 8 | uint32_t{rest[i + 2]} << 16 | uint32_t{rest[i + 3]} << 24;
        const uint32_t mask = st.receive_mask;
        const Header peeked = peek_response_header(st, w);
        FUZZ_CHECK(st.receive_mask == mask);
        const Header h = decode_header(st, w);
        FUZZ_CHECK(h == peeked);
        FUZZ_CHECK(h.cmd_len <= kMaxCmdLen && h.proto_cmd < 32);
        FUZZ_CHECK(h.to_word() == (w ^ mask));
        (void)h.debug_text();
      }
      break;
    }
    case 1:  // a hello response frame as it came
      check_accept(hello_sent(), rest);
      break;
    case 2: {  // the response's signed body: sealed and signed by the pool
      const ClientState st = hello_sent();
      check_accept(st, response_frame(st, signed_by(keys().pool, response_body(st, rest))));
      break;
    }
    case 3:  // the response's plaintext as a whole, sealed but signed by no one in particular
      check_accept(hello_sent(), response_frame(hello_sent(), rest));
      break;
    default: {  // a channel payload under the header flags of byte 0
      const ClientState& open = established();
      Bytes payload;
      if ((mode & 0x08) != 0) {
        payload = rest;
      } else if ((mode & 0x10) != 0) {
        payload = channel_box(open, signed_by(keys().pool_session, rest));
      } else {
        payload = channel_box(open, rest);
      }
      Header h{static_cast<uint32_t>(payload.size()),
               0,
               (mode & 0x20) != 0,
               (mode & 0x40) != 0,
               (mode & 0x80) != 0,
               kFrameMining};
      open_under(open, h, payload);
      open_under(hello_sent(), h, payload);
      break;
    }
  }
  return 0;
}

// The pool link's inbound checks fed deterministic mutations: header words,
// the hello response (as a whole frame, and as a plaintext the pool really
// sealed and signed, so the checks behind the crypto are reached too) and
// channel payloads under every header flag combination. Each must succeed
// or return its error, never read outside its input (the sanitizer build
// checks), and leave a state that matches what it returned.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string_view>
#include <vector>

#include "orvel/client/client.h"
#include "orvel/client/frame.h"
#include "orvel/client/identity.h"
#include "util/mutation_testing.h"
#include "util/text.h"

namespace kovan::orvel {
namespace {

using kovan::testing::for_each_mutation;
using kovan::testing::MutationPlan;

Key32 counting(uint8_t start) {
  Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(start + i);
  return k;
}

const Identity kIdentity = Identity::from_seeds(counting(0), counting(32));
const Identity kConnection = Identity::from_seeds(counting(64), counting(96));
const Identity kPool = Identity::from_seeds(counting(128), counting(160));
const Identity kPoolSession = Identity::from_seeds(counting(192), counting(224));

// Plans for inputs that cost a crypto operation per try: every truncation
// and random rounds, without the exhaustive bit and field groups.
MutationPlan light_plan(uint64_t seed, size_t rounds) {
  MutationPlan plan;
  plan.seed = seed;
  plan.random_rounds = rounds;
  plan.bit_flips = false;
  plan.edge_fields = false;
  return plan;
}

ClientState hello_sent() {
  ClientState st(kIdentity, kConnection, 0x12345678);
  HelloRandom random{3, 0x5A, counting(7)};
  const std::string_view agent = "kovan-gateway/test";
  EXPECT_TRUE(build_hello_using(st, kPool.box_public, kovan::testing::bytes_of(agent), std::nullopt, random));
  return st;
}

// What the pool signs: the four echoed keys, its two session keys, a
// message of the day.
Bytes response_body(const ClientState& st, std::string_view motd) {
  Bytes p;
  for (const Key32* k : {&st.identity.sign_public, &st.identity.box_public, &st.connection_keys.sign_public,
                         &st.connection_keys.box_public, &kPoolSession.sign_public, &kPoolSession.box_public}) {
    p.insert(p.end(), k->begin(), k->end());
  }
  p.insert(p.end(), motd.begin(), motd.end());
  p.push_back(0);
  return p;
}

Bytes signed_by(const Identity& signer, std::span<const uint8_t> body) {
  Bytes p(body.begin(), body.end());
  p.resize(body.size() + crypto_sign_BYTES);
  crypto_sign_detached(p.data() + body.size(), nullptr, body.data(), body.size(), signer.sign_secret.data());
  return p;
}

Bytes response_frame(const ClientState& st, std::span<const uint8_t> plain) {
  Bytes sealed = seal_anonymous(st.connection_keys.box_public, plain, counting(9));
  Header h{uint32_t(sealed.size()), 0, true, true, false, kFrameHelloResponse};
  const uint32_t word = h.to_word() ^ st.receive_mask;
  Bytes frame;
  for (int i = 0; i < 4; ++i) frame.push_back(uint8_t(word >> (8 * i)));
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

// A failed check leaves the channel closed; a passed one opens it with the
// signed session key and a readable message of the day.
void check_accept(const ClientState& before, std::span<const uint8_t> frame, size_t& accepted) {
  ClientState st = before;
  auto r = accept_hello_response(st, frame, kPool.sign_public);
  if (!r) {
    (void)r.error().text();
    EXPECT_FALSE(st.established);
    EXPECT_FALSE(st.pool_session_sign_key);
    return;
  }
  ++accepted;
  EXPECT_TRUE(st.established);
  EXPECT_TRUE(kovan::is_valid_utf8(st.motd));
  EXPECT_EQ(st.motd.find('\0'), std::string::npos);
}

TEST(OrvelClientFuzz, HeaderWordsRoundTrip) {
  ClientState st = hello_sent();
  kovan::testing::Prng rng(0x4eade5);
  std::vector<uint32_t> words = {0, 0xFFFFFFFF, kMaxCmdLen, ~kMaxCmdLen};
  for (int bit = 0; bit < 32; ++bit) words.push_back(uint32_t{1} << bit);
  for (int i = 0; i < 2000; ++i) words.push_back(uint32_t(rng.next()));
  for (uint32_t w : words) {
    const uint32_t mask = st.receive_mask;
    Header peeked = peek_response_header(st, w);
    EXPECT_EQ(st.receive_mask, mask) << "peeking moves no mask";
    Header h = decode_header(st, w);
    EXPECT_EQ(h, peeked);
    EXPECT_EQ(st.receive_mask, mask_step(mask));
    EXPECT_LE(h.cmd_len, kMaxCmdLen);
    EXPECT_LT(h.proto_cmd, 32);
    EXPECT_EQ(h.to_word(), w ^ mask) << "every bit of the word is kept";
  }
}

TEST(OrvelClientFuzz, HelloResponseFrameMutations) {
  const ClientState st = hello_sent();
  const Bytes frame = response_frame(st, signed_by(kPool, response_body(st, "Welcome \xc3\xa9")));
  size_t accepted = 0;
  check_accept(st, frame, accepted);
  ASSERT_EQ(accepted, 1u) << "the valid response is accepted";
  // The header word gets every mutation; the sealed part is covered by its
  // MAC, so truncations and random changes reach all its checks.
  MutationPlan plan = light_plan(0xf4a3e, 1500);
  for_each_mutation(frame, plan, [&](std::span<const uint8_t> input) { check_accept(st, input, accepted); });
  for_each_mutation(std::span(frame).first(4), MutationPlan{0x4ead, 500}, [&](std::span<const uint8_t> word) {
    Bytes input(word.begin(), word.end());
    input.insert(input.end(), frame.begin() + 4, frame.end());
    check_accept(st, input, accepted);
  });
  // The frame twice over is accepted too: bytes after the announced length
  // are not read here.
  EXPECT_GE(accepted, 2u);
}

TEST(OrvelClientFuzz, HelloResponsePlaintextMutations) {
  const ClientState st = hello_sent();
  size_t accepted = 0;
  const Bytes body = response_body(st, "message of the day \xe2\x82\xac");
  // Signed by the pool, then sealed: only the checks after the crypto
  // decide.
  for_each_mutation(body, light_plan(0xb0d1, 300), [&](std::span<const uint8_t> mutated) {
    check_accept(st, response_frame(st, signed_by(kPool, mutated)), accepted);
  });
  // A body without any message of the day, and one whose text has no NUL.
  Bytes bare(body.begin(), body.begin() + 192);
  check_accept(st, response_frame(st, signed_by(kPool, bare)), accepted);
  Bytes unterminated(body.begin(), body.end() - 1);
  check_accept(st, response_frame(st, signed_by(kPool, unterminated)), accepted);
  EXPECT_GT(accepted, 20u) << "truncations inside the message of the day still make a valid response";
}

ClientState established() {
  ClientState st = hello_sent();
  Bytes frame = response_frame(st, signed_by(kPool, response_body(st, "")));
  EXPECT_TRUE(accept_hello_response(st, frame, kPool.sign_public));
  return st;
}

Bytes channel_box(const ClientState& st, std::span<const uint8_t> plain) {
  Bytes box(plain.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(box.data(), plain.data(), plain.size(), st.receive_nonce.data(), st.shared_key.data());
  return box;
}

TEST(OrvelClientFuzz, ChannelPayloadsUnderEveryHeader) {
  const ClientState open = established();
  ASSERT_TRUE(open.established);
  const ClientState closed = hello_sent();
  const Bytes message{0x99, 'p', 'o', 'o', 'l', 0xFE};
  const Bytes signed_message = signed_by(kPoolSession, message);
  // Each payload gets every mutation under the header it was made for when
  // a mutated try costs no signature or seal check, and a lighter set under
  // every other flag combination.
  struct Seed {
    const char* name;
    Bytes payload;
    int natural_flags;  // bit 0 signed, bit 1 sealed, bit 2 channel
    bool cheap;
  } seeds[] = {
      {"channel box", channel_box(open, message), 4, true},
      {"signed channel box", channel_box(open, signed_message), 5, true},
      {"signed plain", signed_message, 1, false},
      {"sealed signed", seal_anonymous(open.connection_keys.box_public, signed_message, counting(5)), 3, false},
  };
  size_t opened = 0;
  uint64_t seed_number = 0xc4a7;
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.name);
    for (int flags = 0; flags < 8; ++flags) {
      Header h{uint32_t(seed.payload.size()), 0, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, kFrameMining};
      const bool natural = flags == seed.natural_flags;
      MutationPlan plan =
          natural && seed.cheap ? MutationPlan{seed_number++, 800} : light_plan(seed_number++, natural ? 200 : 40);
      auto run = [&](std::span<const uint8_t> input) {
        for (const ClientState* base : {&open, &closed}) {
          ClientState st = *base;
          auto r = open_payload(st, h, input);
          if (!r) {
            (void)r.error().text();
            // A frame that decrypted used its nonce even when its signature
            // then fails; nothing else moves it.
            Nonce next = base->receive_nonce;
            increment_nonce(next);
            EXPECT_TRUE(st.receive_nonce == base->receive_nonce || st.receive_nonce == next);
            continue;
          }
          ++opened;
          EXPECT_LE(r->size(), input.size());
        }
      };
      run(seed.payload);
      for_each_mutation(seed.payload, plan, run);
    }
  }
  EXPECT_GT(opened, 0u);
}

}  // namespace
}  // namespace kovan::orvel

// Every pool message decoder fed deterministic mutations of every valid
// message: it must decode or return its error value, never read outside the
// payload (the sanitizer build checks), and what it decodes keeps the
// limits the rest of the gateway relies on.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/messages.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/mutation_testing.h"
#include "util/text.h"

namespace kovan_gateway::orvel {
namespace {

using kovan::testing::for_each_mutation;
using kovan::testing::MutationPlan;

// Appends the low n bytes of v, least significant first, so 6000 (0x1770) with n = 8 gives 70 17
// and six zeros. Higher bytes are dropped silently, and n must not pass 8 because a 64-bit value
// can't be shifted by 64 or more.
void put_le(Bytes& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put_run(Bytes& out, size_t n, uint8_t first) {
  for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(first + i));
}

// The three values add up to exactly the stated total of 6000, so a mutation that raises one value
// or lowers the total already pushes the outputs past it.
Bytes coinbaser_response() {
  Bytes body{7};  // split id
  const uint64_t values[] = {1000, 2000, 3000};
  for (size_t i = 0; i < 3; ++i) {
    put_le(body, values[i], 8);
    body.push_back(uint8_t(22 + i));
    // Script lengths grow from 22 to 24 bytes, matching the length byte just written; a mismatch
    // would shift each output that follows.
    put_run(body, 22 + i, uint8_t(0x10 * i));
  }
  Bytes out{kKindCoinbaserResponse};
  put_le(out, 6000, 8);
  // The length covers the split id and the outputs, 1 + 31 + 32 + 33 = 97 bytes, so the body has
  // to be complete before this is written.
  put_le(out, body.size(), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Gives 10 bytes with the kind byte, or 45 with the optional section of tag, slot, 32 bytes and
// terminator.
Bytes share_response(uint8_t verdict, uint16_t code, bool abw) {
  Bytes out{kKindShareResponse, verdict};
  put_le(out, code, 2);
  put_le(out, 0x01020304, 4);
  out.push_back(3);   // job
  out.push_back(12);  // exponent
  if (abw) {
    out.push_back(0x06);
    out.push_back(5);
    put_run(out, 32, 0x40);
    out.push_back(kTerminator);
  }
  return out;
}

Bytes pool_configuration_v1() {
  Bytes out{kKindPoolConfiguration, 0x01, 22};
  put_run(out, 22, 0);
  put_le(out, 77, 4);
  // The accented letter takes two bytes, so the tag length is 11 bytes, not 10 characters.
  // Mutating either byte can leave invalid UTF-8, which the decoders' tag check then covers.
  const std::string tag = "Pool \xc3\xa9 tag";
  out.push_back(uint8_t(tag.size()));
  out.insert(out.end(), tag.begin(), tag.end());
  put_le(out, 1024, 8);
  out.push_back(0x00);
  out.push_back(kTerminator);
  return out;
}

Bytes pool_configuration_v3() {
  Bytes out{kKindPoolConfiguration, 0x03, 34};
  put_run(out, 34, 0x20);
  put_le(out, 0x1122334455667788ull, 8);
  put_run(out, 40, 0x80);
  out.push_back(3);
  out.insert(out.end(), {'t', 'a', 'g'});
  put_le(out, 3000, 8);  // not a power of two
  out.push_back(0x01);
  out.push_back(kTerminator);
  // These four bytes come after the terminator, as the optional trailer of a v3 configuration.
  out.insert(out.end(), {'O', 'T', 'W', 0x01});
  return out;
}

// The host length is counted in two bytes ahead of the host. With the 20-byte host, the port, two
// 32-byte keys and the terminator, the message is 92 bytes.
Bytes migration_target() {
  const std::string host = "pool.example.invalid";
  Bytes out{kKindMigration, 0x00, 0x00};
  put_le(out, host.size(), 2);
  out.insert(out.end(), host.begin(), host.end());
  put_le(out, 3333, 2);
  put_run(out, 32, 1);
  put_run(out, 32, 100);
  out.push_back(kTerminator);
  return out;
}

// The head holds the kind, the revision and the flags or slot; run is the size of the hash or key
// after it, 0 for an activation, which has none.
Bytes abw(std::initializer_list<uint8_t> head, size_t run) {
  Bytes out(head);
  put_run(out, run, 0x33);
  out.push_back(kTerminator);
  return out;
}

// What each decoder made of one input: true when it decoded.
struct Decoder {
  const char* name;
  // Wrapping each parser hides its own result type, so that they fit one list. The wrapper also
  // runs the limit checks, so a broken limit fails the test even though the input counts as
  // decoded.
  std::function<bool(std::span<const uint8_t>)> decode;
};

// Refusing an input is a normal outcome here and returns false; expectations run just on what was
// decoded.
std::vector<Decoder> decoders() {
  // The ABW entries capture this by copy, since the returned list outlives the local variable.
  auto abw_slot_ok = [](uint8_t slot) { return slot < 16; };
  return {
      {"coinbaser response",
       [](std::span<const uint8_t> p) {
         auto split = parse_coinbaser_response(p);
         if (!split) return false;
         EXPECT_LE(split->outputs.size(), CoinbaserSplit::kMaxOutputs);
         uint64_t sum = 0;
         for (const auto& o : split->outputs) {
           EXPECT_GE(o.script.size(), 2u);
           EXPECT_LE(o.script.size(), 64u);
           // Comparing with what is left of the total avoids adding first, which could wrap in 64
           // bits and hide an excess. With total 6000 and 3000 already used, the next value may be
           // at most 3000.
           EXPECT_LE(o.value, split->total - sum) << "outputs add up past the total";
           sum += o.value;
         }
         return true;
       }},
      {"share response",
       [](std::span<const uint8_t> p) {
         auto r = parse_share_response(p);
         if (!r) return false;
         if (r->abw) {
           EXPECT_LE(r->abw->first, 15);
         }
         (void)r->verdict.reason();
         // A code without a known reason yields nothing, so the name lookup runs for known reasons
         // alone.
         if (auto reason = r->verdict.reason()) (void)reject_reason_name(*reason);
         return true;
       }},
      {"pool configuration v1",
       [](std::span<const uint8_t> p) {
         auto c = parse_pool_configuration_v1(p);
         if (!c) return false;
         EXPECT_LE(c->payout_script.size(), 83u);
         EXPECT_TRUE(kovan::is_valid_utf8(c->tag));
         PoolParams params = pool_params_from_v1(*c);
         // A power of two shares no bit with its predecessor: 1024 & 1023 is 0, while 1000 & 999
         // is 992. Zero passes too, and round_min_diff keeps zero as it is.
         EXPECT_EQ(params.min_diff & (params.min_diff - 1), 0u);
         return true;
       }},
      {"pool configuration v3",
       [](std::span<const uint8_t> p) {
         auto c = parse_pool_configuration_v3(p);
         if (!c) return false;
         EXPECT_LE(c->payout_script.size(), 83u);
         EXPECT_TRUE(kovan::is_valid_utf8(c->tag));
         PoolParams params = pool_params_from_v3(*c);
         EXPECT_EQ(params.min_diff & (params.min_diff - 1), 0u);
         return true;
       }},
      {"migration request",
       [](std::span<const uint8_t> p) {
         auto m = parse_migration_request(p);
         if (!m) return false;
         if (auto* t = std::get_if<MigrationTarget>(&*m)) {
           EXPECT_FALSE(t->host.empty());
           EXPECT_EQ(t->host.find('\0'), std::string::npos);
           EXPECT_NE(t->port, 0);
         }
         return true;
       }},
      {"abw candidate receipt",
       [=](std::span<const uint8_t> p) {
         auto r = parse_abw_candidate_receipt(p);
         // The text is built and dropped so that formatting an error is exercised for mutated
         // values as well.
         if (!r) return (void)r.error().text(), false;
         EXPECT_TRUE(abw_slot_ok(r->slot));
         return true;
       }},
      {"abw activation",
       [=](std::span<const uint8_t> p) {
         auto r = parse_abw_activation(p);
         if (!r) return (void)r.error().text(), false;
         EXPECT_TRUE(abw_slot_ok(r->slot));
         return true;
       }},
      {"abw assignment",
       [=](std::span<const uint8_t> p) {
         auto r = parse_abw_assignment(p);
         if (!r) return (void)r.error().text(), false;
         EXPECT_TRUE(abw_slot_ok(r->slot));
         return true;
       }},
      {"abw reveal",
       [=](std::span<const uint8_t> p) {
         auto r = parse_abw_reveal(p);
         if (!r) return (void)r.error().text(), false;
         EXPECT_TRUE(abw_slot_ok(r->slot));
         return true;
       }},
  };
}

// Every decoder sees the mutations of every valid message, not only its own
// (the pool may send any kind byte with any body).
TEST(OrvelMessagesFuzz, EveryDecoderSurvivesMutationsOfEveryMessage) {
  kovan::log::Capture log;  // the rounding warning runs too
  // The order matters: a message's position picks its mutation seed, so inserting a row changes
  // the mutations of the rows below it.
  const struct {
    const char* name;
    Bytes valid;
  } seeds[] = {
      {"coinbaser response", coinbaser_response()},
      {"share accepted", share_response(0x50, 0, false)},
      {"share rejected with abw", share_response(0x66, 21, true)},
      {"pool configuration v1", pool_configuration_v1()},
      {"pool configuration v3", pool_configuration_v3()},
      {"migration target", migration_target()},
      {"migration return", Bytes{kKindMigration, 0x00, 0x01, kTerminator}},
      {"abw receipt", abw({kKindAbwReceipt, 0, 4}, 32)},
      {"abw activation", abw({kKindAbwActivation, 0, 15}, 0)},
      {"abw assignment", abw({kKindAbwAssignment, 0, 1, 2}, 32)},
      {"abw reveal", abw({kKindAbwReveal, 0, 9}, 16)},
  };
  const std::vector<Decoder> all = decoders();
  std::vector<size_t> decoded(all.size(), 0);
  uint64_t seed_number = 0;
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.name);
    size_t decoded_by_any = 0;
    for (const auto& d : all) decoded_by_any += d.decode(seed.valid) ? 1 : 0;
    // Stops before mutating if no decoder takes the unmodified message, since its mutations would
    // then hardly get past the first checks.
    ASSERT_GE(decoded_by_any, 1u) << "the valid message decodes: " << kovan::to_hex(seed.valid);
    MutationPlan plan;
    // Each message gets its own fixed seed, 0x5eed0001 for the first, so a failure comes back on
    // the next run.
    plan.seed = 0x5eed0000 + ++seed_number;
    plan.random_rounds = 1500;
    for_each_mutation(seed.valid, plan, [&](std::span<const uint8_t> input) {
      for (size_t i = 0; i < all.size(); ++i) {
        // Counts run across all messages, so a decoder may get its successes from any of them.
        if (all[i].decode(input)) ++decoded[i];
      }
    });
    // Drops the captured lines after each message so that they don't pile up over the whole run.
    log.clear();
  }
  // Some mutations must still decode, or the test exercises nothing past
  // the first checks.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_GT(decoded[i], 0u) << all[i].name;
}

}  // namespace
}  // namespace kovan_gateway::orvel

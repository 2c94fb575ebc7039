/*
 * Checks the pool message encoders and decoders against known-answer bytes and against payloads
 * assembled by hand. The small helpers build little-endian fields and join them; per-message
 * builders on top of them take lengths and flags as arguments, so that a test can step just over a
 * limit. The tests mostly decode a good message, check its fields, then alter one thing and expect
 * a refusal or a named error. Several payloads are given both with and without their leading kind
 * byte, because the parsers accept either form.
 */
#include "orvel/messages.h"

#include <gtest/gtest.h>

#include "orvel/known_answers_test.inc"
#include "util/hex.h"
#include "util/log.h"

namespace kovan_gateway::orvel {
namespace {

// Bad text is reported but doesn't stop the test: the fatal assertions need a function returning
// void, so this goes on with empty bytes.
Bytes hex(std::string_view text) {
  auto b = kovan::from_hex(text);
  EXPECT_TRUE(b) << text;
  return b ? *b : Bytes{};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Little-endian, for example 1000 in 8 bytes is e8 03 and six zeros; n must be at most 8.
Bytes le(uint64_t v, size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}

// The bytes run from 1 to 32 and are all different, so a reversed or shifted hash can't match the
// expected output.
kovan::chain::BlockHash counting_hash() {
  kovan::chain::BlockHash h;
  for (size_t i = 0; i < 32; ++i) h.bytes[i] = uint8_t(i + 1);
  return h;
}

// The share of the known-answer vectors.
ShareSubmission kat_share() {
  ShareSubmission s;
  s.slot = 3;
  s.selection = kSelectionFull;
  s.block = true;
  s.q_job = true;
  s.exponent = 17;
  s.miner_time = {1, 2, 3, 4, 5, 6, 7, 8};
  s.nonce = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
  s.version = 0x20000000;
  s.extranonce_tail = {0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 9};
  s.username = "bc1qexample.rig1";
  s.template_time = 0x66554433;
  return s;
}

TEST(OrvelMessages, CoinbaserRequestIsAlways42Bytes) {
  Bytes b = encode_coinbaser_request(625000000, counting_hash());
  EXPECT_EQ(kovan::to_hex(b), kat::kCoinbaserRequest);
  // A zero value and a default hash must not shorten the message.
  EXPECT_EQ(encode_coinbaser_request(0, {}).size(), 42u);
}

TEST(OrvelMessages, ShareSubmissionMatchesTheModel) {
  ShareSubmission s = kat_share();
  Bytes bare = encode_share_submission(s);
  EXPECT_EQ(kovan::to_hex(bare), kat::kShareBare);
  // The username starts at offset 30. With its 16 bytes the whole message is 30 + 16 + 29 = 75
  // bytes.
  EXPECT_EQ(bare.size(), 30 + s.username.size() + 5 + 18 + 5 + 1);

  // The job section, the coinbase section and the ABW slot are all left out above; this second
  // half sets all three and compares the longer message.
  ShareJobSection job;
  job.prev_hash = counting_hash();
  job.marker_offset = 45;
  job.bits = 0x1703a30c;
  job.split_id = 7;
  job.height = 840000;
  job.coinbasevalue = 312500000;
  job.tx_count = 2;
  job.total_weight = 4000;
  job.total_bytes = 1000;
  job.total_sigops = 8;
  // Two different hashes, so that swapping the branch entries would change the result.
  kovan::chain::Hash32 a, b;
  a.fill(0xAA);
  b.fill(0xBB);
  job.merkle_branch = {a, b};
  s.job = job;
  s.coinbase = ShareCoinbaseSection{{1, 2, 3}, {4, 5}};
  s.abw_slot = 9;
  EXPECT_EQ(kovan::to_hex(encode_share_submission(s)), kat::kShareFull);
}

TEST(OrvelMessages, ShareUsernameEndsAtNulAndFitsTheLimit) {
  ShareSubmission s = kat_share();
  Bytes expected = encode_share_submission(s);
  // The explicit length of 23 keeps the NUL and the text after it; without it the string would end
  // at the NUL by itself and the encoder's own cut would go untested.
  s.username = std::string("bc1qexample.rig1\0.other", 23);
  EXPECT_EQ(encode_share_submission(s), expected);

  s.username = std::string(383, 'u') + "\xC3\xA9";  // a 2-byte character across the limit
  Bytes cut = encode_share_submission(s);
  // The text is 385 bytes. Cutting at 384 would leave half a character, so the encoder drops it
  // whole and keeps 383, with the terminating zero right after them at offset 413.
  EXPECT_EQ(cut.size(), 30 + 383 + 5 + 18 + 5 + 1);
  EXPECT_EQ(cut[30 + 383], 0x00);
}

TEST(OrvelMessages, ShareFieldsFromTheHeader) {
  // The tail is bytes 4 to 15, so the first four have to be zero.
  kovan::chain::Extranonce e{};
  for (size_t i = 4; i < 16; ++i) e[i] = uint8_t(i);
  auto tail = share_extranonce_tail(e);
  ASSERT_TRUE(tail);
  EXPECT_EQ((*tail)[0], 4);
  EXPECT_EQ((*tail)[11], 15);
  // A nonzero byte among the first four has no place in the 12-byte tail, so no tail is returned
  // rather than a shortened one.
  e[3] = 1;
  EXPECT_FALSE(share_extranonce_tail(e));

  kovan::chain::ShareHeader h;
  h.time = 1000;
  h.ntime_lo = 0x11223344;
  h.ntime_hi = 0x55667788;
  h.nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  ShareTimeFields f = share_time_fields(h);
  // Each word is written little-endian, the low one first: 0x11223344 becomes 44 33 22 11.
  EXPECT_EQ(kovan::to_hex(f.miner_time), "4433221188776655");
  EXPECT_EQ(f.nonce, h.nonce);
  EXPECT_EQ(f.template_time, 1000u);
  h.flags = 4;  // time adjustment: the template time less the low ntime word, wrapping
  // 1000 - 287454020 goes below zero and wraps in 32 bits to 4007514276.
  EXPECT_EQ(share_time_fields(h).template_time, uint32_t(1000 - 0x11223344));

  // Undoes the packing above: the same eight bytes must give back the two words, with the high
  // word in the upper half of the packed pair.
  auto [lo, hi] = share_header_words({0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55});
  EXPECT_EQ(lo, 0x11223344u);
  EXPECT_EQ(hi, 0x55667788u);
  EXPECT_EQ(pack_u32_pair(lo, hi), 0x5566778811223344u);
}

// The length n is passed apart from the body so that a test can state a wrong one.
Bytes coinbaser_response(uint64_t total, uint32_t n, const Bytes& body) {
  return cat({{kKindCoinbaserResponse}, le(total, 8), le(n, 4), body});
}

// The script length is a single byte, so a script here must stay under 256 bytes.
Bytes output(uint64_t value, const Bytes& script) { return cat({le(value, 8), {uint8_t(script.size())}, script}); }

TEST(OrvelMessages, CoinbaserResponse) {
  auto split = parse_coinbaser_response(hex(kat::kCoinbaserResponse));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->total, 1000u);
  EXPECT_EQ(split->id, 5);
  ASSERT_EQ(split->outputs.size(), 2u);  // the third would pass the total
  EXPECT_EQ(split->outputs[0], (SplitOutput{{0x51, 0x52}, 600}));
  EXPECT_EQ(split->outputs[1].script.size(), 64u);

  // 60 + 50 passes the total of 100, so the second output is dropped while the message still
  // decodes with the first.
  Bytes two = cat({{9}, output(60, {0x51, 0x52}), output(50, {0x53, 0x54})});
  auto first_only = parse_coinbaser_response(coinbaser_response(100, uint32_t(two.size()), two));
  ASSERT_TRUE(first_only);
  EXPECT_EQ(first_only->outputs.size(), 1u);

  // A body of one byte is just the split id, which is valid and gives no outputs.
  auto empty = parse_coinbaser_response(coinbaser_response(77, 1, {3}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->outputs.empty());
  EXPECT_EQ(empty->total, 77u);
  EXPECT_EQ(empty->id, 3);

  // 513 outputs of value 1 stay far below the total of 10000, so it is the limit of 512 that drops
  // the last one, not the total.
  Bytes many{1};
  for (int i = 0; i < 513; ++i) many = cat({many, output(1, {0x51, 0x52})});
  auto capped = parse_coinbaser_response(coinbaser_response(10000, uint32_t(many.size()), many));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->outputs.size(), 512u);

  // This body is valid by itself, so the rows using it fail because of the stated length alone.
  Bytes ok_body = cat({{1}, output(5, {0x51, 0x52})});
  struct {
    const char* name;
    Bytes payload;
  } malformed[] = {
      {"n = 0", coinbaser_response(100, 0, ok_body)},
      {"n = 32768", coinbaser_response(100, 32768, Bytes(32768, 0))},
      {"body shorter than n", coinbaser_response(100, uint32_t(ok_body.size() + 1), ok_body)},
      {"1-byte script", coinbaser_response(100, 11, cat({{1}, output(5, {0x51})}))},
      {"65-byte script", coinbaser_response(100, 75, cat({{1}, output(5, Bytes(65, 0x6a))}))},
      {"value cut short", coinbaser_response(100, 5, {1, 0, 0, 0, 0})},
      {"script length missing", coinbaser_response(100, 9, cat({{1}, le(5, 8)}))},
      {"eleven bytes", Bytes(12, 0)},
  };
  for (const auto& m : malformed) EXPECT_FALSE(parse_coinbaser_response(m.payload)) << m.name;
}

TEST(OrvelMessages, ShareResponse) {
  auto abw = parse_share_response(hex(kat::kShareResponseAbw));
  ASSERT_TRUE(abw);
  EXPECT_EQ(abw->verdict.kind, ShareVerdict::Kind::AcceptedTentatively);
  EXPECT_EQ(abw->nonce, 0xdeadbeefu);
  EXPECT_EQ(abw->job, 4);
  EXPECT_EQ(abw->exponent, 12);
  ASSERT_TRUE(abw->abw);
  EXPECT_EQ(abw->abw->first, 3);
  EXPECT_EQ(abw->abw->second[31], 0x77);

  auto rejected = parse_share_response(hex(kat::kShareResponseRejected));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->verdict.reason(), ShareRejectReason::BadAbwSlot);
  EXPECT_EQ(reject_reason_name(*rejected->verdict.reason()), "BadAbwSlot");
  EXPECT_EQ(rejected->exponent, 0xFF);

  // Builds the form without the kind byte, 9 bytes before anything added.
  auto response = [](uint8_t status, uint16_t code, Bytes more = {}) {
    return cat({{status}, le(code, 2), le(0x01020304, 4), {7, 10}, more});
  };
  // Codes without a known reason still decode and keep their number, so a new code from the pool
  // doesn't lose the answer to a share.
  for (uint16_t code : {0, 9, 31, 35, 39, 45, 65535}) {
    auto r = parse_share_response(response(0x66, code));
    ASSERT_TRUE(r) << code;
    EXPECT_EQ(r->verdict.kind, ShareVerdict::Kind::RejectedCode) << code;
    EXPECT_EQ(r->verdict.code, code);
  }
  for (uint16_t code : {10, 21, 30, 40, 44}) {
    EXPECT_EQ(parse_share_response(response(0x66, code))->verdict.kind, ShareVerdict::Kind::Rejected) << code;
  }
  // With these 35 bytes the response is 44 long.
  Bytes section = cat({{0x06, 3}, Bytes(32, 0x42), {0xFE}});
  EXPECT_TRUE(parse_share_response(response(0x50, 0, section))->abw);
  Bytes slot16 = section;
  slot16[1] = 16;
  // A bad slot or a surplus byte costs just the ABW section; the verdict is still returned.
  EXPECT_FALSE(parse_share_response(response(0x50, 0, slot16))->abw);
  EXPECT_FALSE(parse_share_response(response(0x50, 0, cat({section, {0}})))->abw);  // 45 bytes
  auto bare = parse_share_response(response(0x50, 0));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->verdict.kind, ShareVerdict::Kind::Accepted);
  EXPECT_EQ(bare->nonce, 0x01020304u);
  EXPECT_FALSE(bare->abw);
  // A leading kind byte must not change the result.
  EXPECT_EQ(parse_share_response(cat({{kKindShareResponse}, response(0x50, 0)})), bare);

  EXPECT_FALSE(parse_share_response(response(0x51, 0)));
  // One byte short of the 9 that a response needs.
  EXPECT_FALSE(parse_share_response(Bytes{0x50, 0, 0, 1, 2, 3, 4, 5}));  // 8 bytes
  EXPECT_FALSE(parse_share_response(Bytes{0x66, 10}));
}

// The lengths set both the length byte and the bytes that follow, so an oversized field is
// consistent and fails on its limit alone.
Bytes config_v1(size_t script_len, size_t tag_len, uint64_t min_diff, Bytes trailing = {}) {
  return cat({{kKindPoolConfiguration, 0x01, uint8_t(script_len)},
              Bytes(script_len, 0x51),
              le(7, 4),
              {uint8_t(tag_len)},
              Bytes(tag_len, 'T'),
              le(min_diff, 8),
              {0x00, 0xFE},
              trailing});
}

Bytes config_v3(uint8_t disabled, Bytes trailing = {}) {
  return cat({{kKindPoolConfiguration, 0x03, 1, 0x51},
              le(9, 8),
              Bytes(40, 0xEE),
              {3, 'a', 'b', 'c'},
              le(64, 8),
              {disabled, 0xFE},
              trailing});
}

TEST(OrvelMessages, PoolConfigurations) {
  auto v1 = parse_pool_configuration_v1(hex(kat::kPoolConfigV1));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->payout_script.size(), 22u);
  EXPECT_EQ(v1->prime_id, 0xCAFEF00Du);
  EXPECT_EQ(v1->tag, "Tovik Pool");
  EXPECT_EQ(v1->min_diff, 1000u);
  // The capture has to be in place before the conversion, because that is the step checked for the
  // rounding warning.
  kovan::log::Capture log;
  PoolParams p1 = pool_params_from_v1(*v1);
  EXPECT_EQ(p1.min_diff, 1024u);
  EXPECT_FALSE(p1.v3);
  EXPECT_FALSE(p1.abw_disabled);
  EXPECT_EQ(p1.prime_id, 0xCAFEF00Du);
  EXPECT_TRUE(log.contains("pool minimum difficulty 1000 is not a power of two; using 1024"));

  auto v3 = parse_pool_configuration_v3(hex(kat::kPoolConfigV3));
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->prime_id, 0x0102030405060708u);
  EXPECT_EQ(v3->resume_record[39], 39);
  EXPECT_EQ(v3->tag, "Tovik Pool SOLO");
  EXPECT_TRUE(v3->trailer);
  // Clearing removes the v1 warning, so the line count below shows that 4096, already a power of
  // two, logs nothing.
  log.clear();
  PoolParams p3 = pool_params_from_v3(*v3);
  EXPECT_TRUE(p3.v3);
  EXPECT_EQ(p3.min_diff, 4096u);
  EXPECT_EQ(log.lines().size(), 0u);

  // Each form refuses the other's.
  EXPECT_FALSE(parse_pool_configuration_v3(hex(kat::kPoolConfigV1)));
  EXPECT_FALSE(parse_pool_configuration_v1(hex(kat::kPoolConfigV3)));

  // 83 script bytes and 81 tag bytes are the largest accepted, as the next two lines show with one
  // more of each. Bytes after the terminator are allowed.
  EXPECT_TRUE(parse_pool_configuration_v1(config_v1(83, 81, 1, {0x12, 0x34})));
  EXPECT_FALSE(parse_pool_configuration_v1(config_v1(84, 3, 1)));
  EXPECT_FALSE(parse_pool_configuration_v1(config_v1(3, 82, 1)));
  Bytes cut = config_v1(3, 3, 1);
  cut.pop_back();
  EXPECT_FALSE(parse_pool_configuration_v1(cut));

  EXPECT_TRUE(parse_pool_configuration_v3(config_v3(1))->abw_disabled);
  // The flag must be 0 or 1; another value refuses the whole configuration.
  EXPECT_FALSE(parse_pool_configuration_v3(config_v3(2)));
  // A trailer that is cut short or ends in another byte counts as absent without refusing the
  // configuration, while extra bytes after a full one do no harm.
  EXPECT_FALSE(parse_pool_configuration_v3(config_v3(0, {'O', 'T', 'W'}))->trailer);
  EXPECT_FALSE(parse_pool_configuration_v3(config_v3(0, {'O', 'T', 'W', 0x02}))->trailer);
  EXPECT_TRUE(parse_pool_configuration_v3(config_v3(0, {'O', 'T', 'W', 0x01, 0x99}))->trailer);
}

// Values round up to the next power of two, so 1025 gives 2048. Above 2^63 the next power doesn't
// fit in 64 bits, so the result stays at 2^63, and zero remains zero.
TEST(OrvelMessages, MinimumDifficultyRounding) {
  struct {
    uint64_t in, out;
  } cases[] = {{0, 0},
               {1, 1},
               {2, 2},
               {3, 4},
               {1000, 1024},
               {1024, 1024},
               {1025, 2048},
               {1ull << 63, 1ull << 63},
               {(1ull << 63) + 1, 1ull << 63},
               {UINT64_MAX, 1ull << 63}};
  for (auto c : cases) EXPECT_EQ(round_min_diff(c.in), c.out) << c.in;
}

Bytes migration(size_t host_len, uint16_t port, uint8_t host_byte = 'h') {
  return cat({{kKindMigration, 0, 0},
              le(host_len, 2),
              Bytes(host_len, host_byte),
              le(port, 2),
              Bytes(32, 1),
              Bytes(32, 2),
              {0xFE}});
}

TEST(OrvelMessages, MigrationRequest) {
  auto target = parse_migration_request(hex(kat::kMigrationTarget));
  ASSERT_TRUE(target);
  auto* t = std::get_if<MigrationTarget>(&*target);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "pool2.example");
  EXPECT_EQ(t->port, 28915);
  EXPECT_EQ(t->sign_key[0], 1);
  EXPECT_EQ(t->box_key[31], 2);

  // A return is just version, action and terminator, here once with the kind byte and once
  // without.
  EXPECT_TRUE(std::holds_alternative<MigrationReturn>(*parse_migration_request(Bytes{0xA4, 0, 1, 0xFE})));
  EXPECT_TRUE(parse_migration_request(Bytes{0, 1, 0xFE}));
  // 1023 bytes is the longest host accepted; the table below tries 1024.
  EXPECT_TRUE(parse_migration_request(migration(1023, 1)));
  struct {
    const char* name;
    Bytes payload;
  } malformed[] = {
      {"return plus a byte", {0, 1, 0xFE, 0}},
      {"return without terminator", {0, 1, 0xFF}},
      {"version 1", {1, 1, 0xFE}},
      {"unknown action", {0, 2, 0xFE}},
      {"port 0", migration(5, 0)},
      {"host of 1024 bytes", migration(1024, 1)},
      {"empty host", migration(0, 1)},
      {"host holding NUL", migration(4, 1, 0)},
  };
  for (const auto& m : malformed) EXPECT_FALSE(parse_migration_request(m.payload)) << m.name;
  Bytes bad_end = migration(5, 1);
  bad_end.back() = 0;
  EXPECT_FALSE(parse_migration_request(bad_end));
  // The last byte is still 0xFE, so looking at it alone would not be enough: the terminator must
  // also sit exactly where the fields end.
  Bytes longer = migration(5, 1);
  longer.push_back(0xFE);
  EXPECT_FALSE(parse_migration_request(longer));
}

TEST(OrvelMessages, AbwMessages) {
  auto assignment = parse_abw_assignment(hex(kat::kAbwAssignment));
  ASSERT_TRUE(assignment);
  EXPECT_TRUE(assignment->active);
  EXPECT_EQ(assignment->slot, 5);
  EXPECT_EQ(kovan::to_hex(assignment->key_hash), kat::kAbwCommitment);
  std::array<uint8_t, 16> key;
  ASSERT_TRUE(kovan::from_hex_into(kat::kAbwRevealKey, key));
  // The revealed key has to match the hash that the assignment carried earlier.
  EXPECT_TRUE(kovan::chain::check_pow_xor_key(key, assignment->key_hash));

  // Slot 15 is the highest valid one. This payload has its kind byte and the reveal below does
  // not; both forms are accepted.
  auto receipt = parse_abw_candidate_receipt(cat({{kKindAbwReceipt, 0, 15}, Bytes(32, 9), {0xFE}}));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->slot, 15);
  auto reveal = parse_abw_reveal(cat({{0, 2}, Bytes(16, 3), {0xFE}}));
  ASSERT_TRUE(reveal);
  EXPECT_EQ(reveal->xor_key[15], 3);
  EXPECT_EQ(parse_abw_activation(Bytes{0, 3, 0xFE})->slot, 3);

  using Parse = std::function<std::optional<AbwError>(const Bytes&)>;
  // Reduces the differing result types to an optional error, so that one table can drive all four
  // parsers. Empty means the message was accepted, which fails the row.
  auto err = [](auto r) -> std::optional<AbwError> {
    if (r) return std::nullopt;
    return r.error();
  };
  Parse activation = [&](const Bytes& b) { return err(parse_abw_activation(b)); };
  Parse assign = [&](const Bytes& b) { return err(parse_abw_assignment(b)); };
  Parse rev = [&](const Bytes& b) { return err(parse_abw_reveal(b)); };
  Parse rec = [&](const Bytes& b) { return err(parse_abw_candidate_receipt(b)); };
  // Fields are read in order and the first that fails names the error, so each row must be sound
  // up to the field it tests. A lone kind byte is stripped first and then reports the missing
  // revision, just like an empty payload.
  struct {
    const char* name;
    Parse parse;
    Bytes payload;
    const char* text;
  } cases[] = {
      {"activation of slot 16", activation, {0, 16, 0xFE}, "ABW slot 16 out of range"},
      {"assignment flags 2", assign, cat({{0, 2, 1}, Bytes(32, 0), {0xFE}}), "unknown ABW flags 0x2"},
      {"reveal without terminator", rev, cat({{0, 2}, Bytes(16, 3)}), "truncated ABW message: terminator"},
      {"empty payload", activation, {}, "truncated ABW message: revision"},
      {"kind byte only", activation, {kKindAbwActivation}, "truncated ABW message: revision"},
      {"trailing byte", activation, {0, 3, 0xFE, 0}, "missing 0xFE terminator or trailing bytes"},
      {"wrong terminator", activation, {0, 3, 0xFD}, "missing 0xFE terminator or trailing bytes"},
      {"revision 1", rev, cat({{1, 2}, Bytes(16, 3), {0xFE}}), "bad ABW revision 1"},
      {"no flags", assign, {0}, "truncated ABW message: flags"},
      {"no slot", rec, {0}, "truncated ABW message: slot"},
      {"short key hash", assign, cat({{0, 1, 1}, Bytes(31, 0)}), "truncated ABW message: key hash"},
      {"short pow hash", rec, cat({{0, 1}, Bytes(31, 0)}), "truncated ABW message: raw pow hash"},
      {"short xor key", rev, cat({{0, 1}, Bytes(15, 0)}), "truncated ABW message: xor key"},
  };
  for (const auto& c : cases) {
    auto e = c.parse(c.payload);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->text(), c.text) << c.name;
  }
}

TEST(OrvelMessages, FieldReaders) {
  Bytes data{1, 2, 3};
  Reader r(data);
  // The bytes 01 02 are read as little-endian.
  EXPECT_EQ(*read_u16_field(r, "count"), 0x0201);
  auto missing = read_u16_field(r, "index");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().field, "index");
  EXPECT_EQ(r.left(), 1u);  // nothing taken by a failed read
  // Two bytes are asked for and one is left. This failure takes nothing either, so the last read
  // can still get that byte.
  EXPECT_FALSE(take_bytes_field(r, 2, "hash"));
  EXPECT_EQ(take_bytes_field(r, 1, "x")->size(), 1u);
}

}  // namespace
}  // namespace kovan_gateway::orvel

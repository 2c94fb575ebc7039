/*
 * Checks how the gateway answers a pool's validation requests, byte for byte. Most tests store
 * jobs in a Fixture's slot table, pass raw request bytes through `ask` to
 * `handle_validation_request`, and compare the whole reply, where an empty optional means the
 * gateway stays silent. Jobs must be stored before asking, because the slot byte of a request
 * selects the job. One test bypasses the handler and pins the hash, short id and fold functions to
 * fixed values; later tests build their expected replies with those same functions.
 */
#include "orvel/validation.h"

#include <gtest/gtest.h>

#include "orvel/session_testing.h"
#include "rpc/testing/scripted_node.h"
#include "util/hex.h"
#include "util/log.h"

namespace kovan_gateway::orvel {
namespace {

using testing::make_job;

// Fills a key with consecutive bytes, so counting(32) is 32, 33, 34 and so on, wrapping after 255.
// Distinct start values give distinct, reproducible keys.
Key32 counting(uint8_t start) {
  Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(start + i);
  return k;
}

// EXPECT is used because gtest's ASSERT macros cannot return from a non-void function. A bad
// literal is therefore reported, but the test carries on with whatever the hash holds.
kovan::chain::Hash32 hash_of(const char* hex) {
  kovan::chain::Hash32 h;
  EXPECT_TRUE(kovan::from_hex_into(hex, h));
  return h;
}

struct Fixture {
  // With the default ten slots, 0 to 9 are valid. Without a node client, a parent block request
  // that matches a job is answered with status 0xF7.
  explicit Fixture(size_t slots = 10, std::optional<kovan::rpc::RpcClient> node = std::nullopt)
      : shared(OrvelShared::create(slots, 64, TemplateSignal::create(), std::move(node))) {
    // These bytes serve directly as the pool's key, while the known-answer test derives a key from
    // the same bytes used as a seed. Its literal ids must not be reused with this fixture.
    settings.pool_sign_key = counting(32);
  }
  std::optional<Bytes> ask(Bytes request) { return handle_validation_request(*shared, settings, identity, request); }
  OrvelSharedPtr shared;
  SessionSettings settings;
  Identity identity = Identity::from_seeds(counting(0), counting(100));
};

// Known answers from the independent Python model (tests/functional/framework/orvel_codec.py).
TEST(OrvelValidation, ShortIdsAndFoldMatchTheModel) {
  const uint8_t key_bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ShortIdKey plain_key;
  std::copy(std::begin(key_bytes), std::end(key_bytes), plain_key.begin());
  Bytes message(15);
  for (size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i);
  // This checks the bare hash with the key 00 to 0f and the message 00 to 0e. If it passes and the
  // ids below fail, look at the key derivation or the truncation instead.
  EXPECT_EQ(siphash24(plain_key, message), 0xa129ca6149be45e5ull) << "the published SipHash-2-4 vector";

  Identity gateway = Identity::from_seeds(counting(0), counting(100));
  Identity pool = Identity::from_seeds(counting(32), counting(132));
  // The gateway's key goes first and the pool's second. Both ends must derive the same key, or
  // their ids for one transaction would differ.
  ShortIdKey key = short_id_key(gateway.sign_public, pool.sign_public);
  EXPECT_EQ(kovan::to_hex(key), "6df6e25c08fe9661cde8131bd5dd53a0");
  std::vector<kovan::chain::Hash32> wtxids = {
      hash_of("6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"),
      hash_of("4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a"),
      hash_of("dbc1b4c900ffe48d575b5da5c638040125f65db0fe3e24494b76ea986457d986")};
  // An id has at most 48 bits, here twelve hex digits, which matches the six bytes it takes up in
  // a reply.
  EXPECT_EQ(short_id(key, wtxids[0]), 0x7c618c168688ull);
  EXPECT_EQ(short_id(key, wtxids[1]), 0xc782b11d8ddaull);
  EXPECT_EQ(short_id(key, wtxids[2]), 0xc61d4bec967eull);
  EXPECT_EQ(kovan::to_hex(fold_wtxids(wtxids)), "9a766044bc99e1a9052b4475872e8b92c57b13ecfe5bc7f7475360e4d8008ecb");
  // The fold of no transactions has a value of its own, although the handler's short id reply for
  // an empty job leaves the fold out.
  EXPECT_EQ(kovan::to_hex(fold_wtxids({})), "6476cd3e77902b79f50b738d76bc325c497d59b582915e6d5ef8cb46dc7db2ca");

  // Either key changes every id.
  Identity other = Identity::from_seeds(counting(1), counting(100));
  EXPECT_NE(short_id(short_id_key(other.sign_public, pool.sign_public), wtxids[0]), short_id(key, wtxids[0]));
  EXPECT_NE(short_id(short_id_key(gateway.sign_public, other.sign_public), wtxids[0]), short_id(key, wtxids[0]));
}

TEST(OrvelValidation, RepliesWithoutAJob) {
  Fixture f(10);
  kovan::log::Capture log;
  // A reply's type is the request's type plus 0x80. A missing slot byte gives slot 0xFF with 0xF4,
  // and a slot beyond the table (10 or 200) gives 0xFF with 0xF3. A valid but empty slot, such as
  // 3, is echoed with 0xF0. A lone kind byte, a parent request without its hash and an unknown
  // type get no reply.
  struct {
    Bytes request;
    std::optional<Bytes> reply;
  } cases[] = {
      {{0x50}, std::nullopt},
      {{0x50, 0x10}, Bytes{0x50, 0x90, 0xFF, 0xF4}},
      {{0x50, 0x11}, Bytes{0x50, 0x91, 0xFF, 0xF4}},
      {{0x50, 0x12, 3}, Bytes{0x50, 0x92, 3, 0xF0}},
      {{0x50, 0x10, 10}, Bytes{0x50, 0x90, 0xFF, 0xF3}},
      {{0x50, 0x11, 200, 1, 0, 0, 0}, Bytes{0x50, 0x91, 0xFF, 0xF3}},
      {{0x50, 0x14}, std::nullopt},
      {{0x50, 0x13, 1}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(f.ask(c.request), c.reply) << kovan::to_hex(c.request);
  EXPECT_TRUE(log.contains("malformed parent fetch request (2 bytes)"));
  EXPECT_TRUE(log.contains("unknown validation request 0x13"));
  EXPECT_TRUE(log.contains("pool requested the short transaction list of job None"));
  EXPECT_TRUE(log.contains("pool requested the block transactions of job Some(3): sending 0"));
}

TEST(OrvelValidation, TransactionRequests) {
  Fixture f;
  JobPtr job = make_job(4, 1, 3);
  JobPtr empty = make_job(5, 2, 0);
  f.shared->store_job(job);
  f.shared->store_job(empty);
  const auto& txs = job->tmpl().transactions;
  // The spans only borrow the transaction bytes, so the job that owns them must outlive the call.
  // The encoder is shared with the handler, so these cases test selection and order, not the
  // layout.
  auto reply_of = [](uint8_t type, uint8_t slot, std::vector<const TemplateTx*> list) {
    std::vector<std::span<const uint8_t>> spans;
    for (auto* tx : list) spans.emplace_back(tx->data);
    return encode_transactions_reply(type, slot, kValidationSuccess, spans);
  };
  // Count and indexes are written low byte first, so index 2 becomes 02 00. The count is a
  // separate argument so that a case can make it disagree with the list.
  auto index_request = [](uint8_t slot, uint16_t count, std::vector<uint16_t> indexes) {
    Bytes r{0x50, 0x11, slot, uint8_t(count), uint8_t(count >> 8)};
    for (uint16_t i : indexes) {
      r.push_back(uint8_t(i));
      r.push_back(uint8_t(i >> 8));
    }
    return r;
  };
  // Here the slot is readable and holds a job, so it is echoed as 4 rather than replaced by 0xFF.
  const Bytes malformed{0x50, 0x91, 4, 0xF4};
  struct {
    const char* name;
    Bytes request;
    Bytes reply;
  } cases[] = {
      {"all", {0x50, 0x12, 4}, reply_of(0x92, 4, {&txs[0], &txs[1], &txs[2]})},
      {"all of none", {0x50, 0x12, 5}, Bytes{0x50, 0x92, 5, 0x01, 0, 0, 0xFE}},
      {"some, repeated, any order", index_request(4, 3, {2, 0, 2}), reply_of(0x91, 4, {&txs[2], &txs[0], &txs[2]})},
      {"bytes after the list are ignored",
       [&] {
         Bytes r = index_request(4, 1, {1});
         r.push_back(0x99);
         return r;
       }(),
       reply_of(0x91, 4, {&txs[1]})},
      {"no count", {0x50, 0x11, 4}, malformed},
      {"count 0", index_request(4, 0, {}), malformed},
      {"count above n", index_request(4, 4, {0, 1, 2, 0}), malformed},
      {"fewer index bytes than the count", index_request(4, 2, {0}), malformed},
      {"index equal to n", index_request(4, 1, {3}), malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(f.ask(c.request), c.reply) << c.name;
}

// The pool may name the largest transaction again and again: the reply is
// sized first and not built when it cannot fit a frame.
TEST(OrvelValidation, AnOversizedIndexRequestIsRefusedBeforeItIsBuilt) {
  Fixture f;
  const size_t big = 400'000;
  auto answer = kovan_gateway::testing::template_json(101, 0);
  answer["transactions"].push_back(kovan_gateway::testing::template_tx(1, big));
  // The small transactions bring the template to twelve. A count of 11 thus stays within the
  // number of transactions, and the request is refused for its size, not as malformed.
  for (int i = 0; i < 11; ++i) answer["transactions"].push_back(kovan_gateway::testing::template_tx(10 + i, 60));
  auto tmpl = kovan_gateway::testing::parsed_template(answer);
  ASSERT_TRUE(tmpl);
  JobBuilderState state(kovan_gateway::testing::test_config());
  state.slot_index = 2;
  auto job = build_job(state, tmpl, false, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(job);
  f.shared->store_job(*job);
  // Every index is 0, the large transaction. Only the low count byte is filled in, so n must stay
  // below 256.
  auto big_tx_times = [](uint16_t n) {
    Bytes r{0x50, 0x11, 2, uint8_t(n), 0};
    for (int i = 0; i < n; ++i) r.insert(r.end(), {0, 0});
    return r;
  };

  kovan::log::Capture log;
  // The reply would take 4 + 2 + 11 * 400,003 + 1 = 4,400,040 bytes. The pool gets silence here,
  // not an error status.
  EXPECT_EQ(f.ask(big_tx_times(11)), std::nullopt) << "11 copies (4.4 MB) cannot be sent";
  EXPECT_TRUE(log.contains("exceeds the protocol limit; not sent"));
  EXPECT_TRUE(log.contains("pool requested transactions of job Some(2): sending 0"));
  auto reply = f.ask(big_tx_times(10));
  ASSERT_TRUE(reply) << "10 copies (4.0 MB) fit";
  // This comes to 4,000,037 bytes: header, count, three extra bytes per transaction, and the
  // terminator.
  EXPECT_EQ(reply->size(), 4 + 2 + 10 * (3 + big) + 1);
}

TEST(OrvelValidation, ShortIdReplies) {
  Fixture f;
  JobPtr job = make_job(2, 1, 3);
  JobPtr empty = make_job(3, 2, 0);
  f.shared->store_job(job);
  f.shared->store_job(empty);
  auto reply = f.ask({0x50, 0x10, 2});
  ASSERT_TRUE(reply);
  const auto& txs = job->tmpl().transactions;
  ShortIdKey key = short_id_key(f.identity.sign_public, f.settings.pool_sign_key);
  std::vector<uint64_t> ids;
  std::vector<kovan::chain::Hash32> wtxids;
  for (const auto& tx : txs) {
    ids.push_back(short_id(key, tx.hash));
    wtxids.push_back(tx.hash);
  }
  EXPECT_EQ(*reply, encode_short_id_reply(2, kValidationSuccess, ids, fold_wtxids(wtxids)));
  // Four header bytes, a two-byte count, three six-byte ids, the 32-byte fold and the terminator
  // make 57.
  EXPECT_EQ(reply->size(), 4 + 2 + 3 * 6 + 32 + 1);
  // An empty job still succeeds, but its reply ends after the zero count, with neither fold nor
  // terminator.
  EXPECT_EQ(f.ask({0x50, 0x10, 3}), (Bytes{0x50, 0x90, 3, 0x01, 0, 0}));
}

TEST(OrvelValidation, ParentBlock) {
  auto node = std::make_shared<kovan::rpc::ScriptedNode>();
  Fixture f(10, node->client());
  JobPtr job = make_job(6, 1, 1);
  f.shared->store_job(job);
  const auto& tmpl = job->tmpl();
  auto request = [&](const Hash32& hash, uint8_t slot = 6) {
    Bytes r{0x50, 0x14, slot};
    r.insert(r.end(), hash.begin(), hash.end());
    return r;
  };
  // The reply repeats the hash that was asked for, even on failure, where the block length is 0
  // and the terminator still follows.
  auto expect = [&](uint8_t slot, const Hash32& hash, uint8_t status, Bytes block) {
    Bytes r{0x50, 0x94, slot, status};
    r.insert(r.end(), hash.begin(), hash.end());
    testing::put_u32(r, uint32_t(block.size()));
    r.insert(r.end(), block.begin(), block.end());
    r.push_back(0xFE);
    return r;
  };
  const Hash32 prev = tmpl.prev_hash.bytes;
  Hash32 reversed = prev;
  std::reverse(reversed.begin(), reversed.end());

  kovan::log::Capture log;
  node->push("getblock", kovan::rpc::NodeReply::result("00AbCd"));
  EXPECT_EQ(f.ask(request(prev)), expect(6, prev, 0x01, {0x00, 0xAB, 0xCD}));
  ASSERT_EQ(node->count("getblock"), 1u);
  // The node is asked with the template's hash text, not the request's bytes. Verbosity 0 makes
  // getblock return the serialized block as hex, which the handler turns into raw bytes.
  EXPECT_EQ(node->calls()[0].params, nlohmann::ordered_json::array({tmpl.previousblockhash, 0}));
  EXPECT_TRUE(log.contains("pool requested the parent block of job 6: Success, 3 bytes"));

  // A hash that differs from the job's and a slot without a job both give 0xF0, with no node
  // answer queued. A node error gives 0xF7, and a result that is not non-empty, even-length hex
  // gives 0xF8.
  struct {
    const char* name;
    std::optional<kovan::rpc::NodeReply> answer;
    Bytes request;
    uint8_t status;
  } cases[] = {
      {"display order is not the internal hash", std::nullopt, request(reversed), 0xF0},
      {"empty slot", std::nullopt, request(prev, 7), 0xF0},
      {"node error", kovan::rpc::NodeReply::error(-5, "Block not found"), request(prev), 0xF7},
      {"odd hex", kovan::rpc::NodeReply::result("abc"), request(prev), 0xF8},
      {"not hex", kovan::rpc::NodeReply::result("zz"), request(prev), 0xF8},
      {"empty", kovan::rpc::NodeReply::result(""), request(prev), 0xF8},
      {"not text", kovan::rpc::NodeReply::result(5), request(prev), 0xF8},
  };
  for (const auto& c : cases) {
    // An answer is queued only for the cases that need one, so that none is left over for the next
    // case.
    if (c.answer) node->push("getblock", *c.answer);
    auto reply = f.ask(c.request);
    ASSERT_TRUE(reply) << c.name;
    Hash32 asked;
    std::copy(c.request.begin() + 3, c.request.end(), asked.begin());
    EXPECT_EQ(*reply, expect(c.request[2], asked, c.status, {})) << c.name;
  }
  EXPECT_TRUE(log.contains("getblock for the parent fetch failed: "));
  EXPECT_TRUE(log.contains("pool requested the parent block of job 6: JobMismatch, 0 bytes"));
  EXPECT_TRUE(log.contains("pool requested the parent block of job 6: RpcFailed, 0 bytes"));

  // Without a node client the fetch is unavailable.
  Fixture bare;
  bare.shared->store_job(job);
  EXPECT_EQ(bare.ask(request(prev)), expect(6, prev, 0xF7, {}));
  // A status outside the known set keeps its raw number in its name, so a log line can still
  // identify it.
  EXPECT_EQ((ValidationStatus{ValidationStatus::Kind::Unknown, 19}.name()), "Unknown(19)");
}

}  // namespace
}  // namespace kovan_gateway::orvel

#include "stratum/share.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/target.h"
#include "orvel/shared.h"
#include "stratum/notify.h"
#include "stratum/share_testing.h"
#include "util/hex.h"
#include "util/log.h"
#include "work/template_signal.h"

namespace kovan_gateway::stratum {
namespace {

using json = nlohmann::ordered_json;
using testing::ground;
using testing::ground_config;
using testing::ground_job;
using testing::GroundShare;
using testing::submit_params;
using namespace std::chrono_literals;

// The fixture's address (payable) and a text that is no address.
constexpr const char* kPayable = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4.rig";
constexpr const char* kUnpayable = "not-an-address.rig";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- Pure parts ----

TEST(ParseExtranonce2, LayoutAndLengths) {
  struct Case {
    std::string_view text;
    bool sia4;
    std::optional<std::string_view> want;  // the 16 bytes in hex
  };
  const Case cases[] = {
      {"0123456789abcdef", false,
       "0000000011223344"
       "0123456789abcdef"},
      {"0123456789ABCDEF", false,
       "0000000011223344"
       "0123456789abcdef"},
      {"89abcdef", true,
       "0000000011223344"
       "89abcdef00000000"},
      {"89abcdef", false, std::nullopt},         // a 4-byte value on an 8-byte connection
      {"0123456789abcdef", true, std::nullopt},  // an 8-byte value on a 4-byte connection
      {"0123456789abcde", false, std::nullopt},
      {"0123456789abcdeg", false, std::nullopt},
      {"+9abcdef", true, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_extranonce2(0x11223344, c.text, c.sia4);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(kovan::to_hex(*got), *c.want) << c.text;
    }
  }
}

TEST(ParseHexField, EightAndSixteenDigits) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"5f5e1000", "00105e5f00000000"},  // a 32-bit number, little-endian, high word zero
      {"5F5E1000", "00105e5f00000000"},
      {"+5f5e100", "00e1f50500000000"},          // a leading '+' as in a standard integer parse
      {"00105e5f00000000", "00105e5f00000000"},  // 16 digits: the bytes in text order
      {"0011223344556677", "0011223344556677"},
      {"-5f5e100", std::nullopt},
      {"5f5e10g0", std::nullopt},
      {"+011223344556677", std::nullopt},
      {"5f5e100", std::nullopt},
      {"5f5e10000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_hex_field(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(kovan::to_hex(*got), *c.want) << c.text;
    }
  }
}

TEST(ShareReplyError, CodesAndTexts) {
  EXPECT_FALSE(share_reply_error(ShareVerdict::Accepted));
  const std::pair<ShareVerdict, std::pair<int64_t, std::string_view>> table[] = {
      {ShareVerdict::UnknownWork, {20, "unknown-work"}},
      {ShareVerdict::StalePrevblk, {21, "stale-prevblk"}},
      {ShareVerdict::HighHash, {23, "high-hash"}},
      {ShareVerdict::StaleWork, {21, "stale-work"}},
      {ShareVerdict::Duplicate, {22, "duplicate"}},
      {ShareVerdict::UnauthorizedWorker, {24, "unauthorized-worker"}},
  };
  for (const auto& [verdict, want] : table) {
    auto e = share_reply_error(verdict);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, want.first);
    EXPECT_EQ(e->text, want.second);
  }
}

// The order of the checks and their boundaries, on made-up facts.
TEST(JudgeShare, OrderAndBoundaries) {
  const Hash32 at_target = kovan::chain::share_target(8);  // 2^216: exactly the target at exponent 8
  Hash32 above_target = at_target;
  above_target[31] = 1;
  struct Case {
    const char* what;
    bool stale;
    Hash32 hash;
    kovan::SteadyTime::duration age;
    bool is_new;
    bool require_address;
    const char* username;
    ShareVerdict want;
    bool inserted;  // the duplicate table was asked
  };
  const Case cases[] = {
      {"hash equal to the share target", false, at_target, 0s, true, false, kUnpayable, ShareVerdict::Accepted, true},
      {"one above the share target", false, above_target, 0s, true, false, kUnpayable, ShareVerdict::HighHash, false},
      {"stale job before high hash", true, above_target, 999s, false, true, kUnpayable, ShareVerdict::StalePrevblk,
       false},
      {"age exactly the window", false, at_target, 160s, true, false, kUnpayable, ShareVerdict::Accepted, true},
      {"window plus a nanosecond", false, at_target, 160s + 1ns, true, false, kUnpayable, ShareVerdict::StaleWork,
       false},
      {"high hash before stale work", false, above_target, 999s, true, false, kUnpayable, ShareVerdict::HighHash,
       false},
      {"seen before", false, at_target, 0s, false, true, kUnpayable, ShareVerdict::Duplicate, true},
      {"unpayable username", false, at_target, 0s, true, true, kUnpayable, ShareVerdict::UnauthorizedWorker, true},
      {"payable username", false, at_target, 0s, true, true, kPayable, ShareVerdict::Accepted, true},
  };
  for (const Case& c : cases) {
    ShareFacts f;
    f.job_stale = c.stale;
    f.hash = c.hash;
    f.exponent = 8;
    f.job_age = c.age;
    f.stale_window = 160s;
    f.require_address_username = c.require_address;
    f.username = c.username;
    bool asked = false;
    EXPECT_EQ(judge_share(f, [&] { return asked = true, c.is_new; }), c.want) << c.what;
    EXPECT_EQ(asked, c.inserted) << c.what;
  }
}

// ---- The ground shares through the real job code ----

// Every ground share still hashes to the stored value through the share
// path; if not, the job format or the hashing changed and tools/grind must
// be run again (see its header).
TEST(GroundShares, HashesStillMatch) {
  ASSERT_EQ(ground().shares.size(), 3u);
  for (const GroundShare& g : ground().shares) {
    SCOPED_TRACE(g.name);
    const kovan::ManualClock clock(ground().unix_time);
    JobPtr job = ground_job(g, ground_config(), clock);
    EXPECT_EQ(job->job_id, g.job_id);
    auto extranonce = parse_extranonce2(g.extranonce1_value(), g.extranonce2, false);
    auto nonce = parse_hex_field(g.nonce);
    auto time = parse_hex_field(g.ntime);
    ASSERT_TRUE(extranonce && nonce && time);
    auto header = build_share_header(*job, g.selection, g.exponent, *extranonce, *nonce, *time);
    ASSERT_TRUE(header);
    const Hash32 full = share_hash(*job, *header);
    EXPECT_EQ(kovan::to_hex(full), g.hash) << "the job format changed: re-run tools/grind";
    auto commitment = job_header_commitment(*job, g.selection, g.exponent);
    ASSERT_TRUE(commitment);
    EXPECT_EQ(share_hash(*job, *commitment, *header), full);
    EXPECT_EQ(is_block_solution(*job, full), g.block);

    // The other forms of the same share give the same header: 4-byte mode
    // with the first half of the extranonce2, 8-digit nonce and time.
    auto short_en = parse_extranonce2(g.extranonce1_value(), g.extranonce2.substr(0, 8), true);
    auto nonce8 = parse_hex_field(g.nonce8);
    const uint32_t curtime = static_cast<uint32_t>(job->tmpl().curtime);
    auto time8 = parse_hex_field(fmt::format("{:08x}", curtime));
    ASSERT_TRUE(short_en && nonce8 && time8);
    EXPECT_EQ(build_share_header(*job, g.selection, g.exponent, *short_en, *nonce8, *time8), header);
  }
}

TEST(IsBlockSolution, HashEqualToTargetMeetsIt) {
  auto job = std::make_shared<Job>();
  job->target = *kovan::chain::target_from_bits(0x1c00ffff);
  Hash32 hash = job->target;
  EXPECT_TRUE(is_block_solution(*job, hash));
  hash[31] = 1;
  EXPECT_FALSE(is_block_solution(*job, hash));
}

struct SubmittedBlock {
  std::string job_id;
  uint8_t selection;
  uint8_t marker;
  std::string header_hex;
  std::string hash_text;
};

// A Stratum server on a manual clock at the fixture's time, one job built
// from a ground share and published, and the connection-side state of one
// miner that was notified of it at difficulty 1.
class ShareTest : public ::testing::Test, protected testing::ConnectionShareState {
 protected:
  void start(const GroundShare& g, const std::function<void(config::Config&)>& tweak = nullptr) {
    share = &g;
    auto cfg = ground_config();
    if (tweak) tweak(*cfg);
    config = cfg;
    pool = orvel::OrvelShared::create(16, 64, TemplateSignal::create(), std::nullopt);
    auto node = kovan::rpc::RpcClient::create("http://127.0.0.1:1", "Basic eDp5", std::nullopt);
    ASSERT_TRUE(node.ok());
    server = StratumServer::create(
        config, pool, block_submitter(submit_route(*config, std::move(node).value(), TemplateSignal::create())), clock);
    job = ground_job(g, config, clock);
    server->broadcast_job(job, false);
    extranonce1 = g.extranonce1_value();
    vardiff = VarDiff::start(1, 8, 8, 8, clock.steady());
    vardiff.sent = 1;
    slots[job->ring_index] = uint64_t{1} << g.exponent;
  }

  ShareSession session() {
    return session_on(*server, [this](const Job& j, uint8_t sel, uint8_t marker,
                                      std::span<const uint8_t, ShareHeader::kSize> header, std::string_view hash) {
      blocks.push_back({j.job_id, sel, marker, kovan::to_hex(header), std::string(hash)});
    });
  }

  ShareOutcome submit(const json& params) {
    ShareSession s = session();
    ShareOutcome o = evaluate_submit(s, params);
    if (o.verdict == ShareVerdict::Accepted) record_accepted_share(s, o.difficulty, clock.steady());
    return o;
  }

  ClientStats stats() const { return *kovan::lock_or_recover(handle->stats); }

  // The started job's template built again under an anti-block-withholding
  // assignment (slot 3, commitment 5a5a…) and published in its ring slot.
  JobPtr broadcast_abw_job() {
    std::optional<uint32_t> warned;
    auto tmpl = parse_block_template(share->template_json, config->pool_script, warned);
    if (!tmpl.ok()) return nullptr;
    JobBuilderState state(config);
    orvel::AbwActiveSlot abw{3, {}};
    abw.commitment.fill(0x5a);
    auto built = build_job(state, tmpl.value(), false, share->pool, std::nullopt, abw, clock);
    if (!built.ok()) return nullptr;
    server->broadcast_job(built.value(), false);
    return built.value();
  }

  kovan::ManualClock clock{ground().unix_time};
  const GroundShare* share = nullptr;
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<orvel::OrvelShared> pool;
  StratumServerPtr server;
  JobPtr job;
  std::vector<SubmittedBlock> blocks;
};

TEST_F(ShareTest, AcceptedShareIsCountedOnceThenDuplicate) {
  start(ground().get("accepted"));
  ShareOutcome first = submit(submit_params(*share));
  EXPECT_EQ(first.verdict, ShareVerdict::Accepted);
  EXPECT_FALSE(first.block);
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(first.difficulty, 1u);
  ClientStats s = stats();
  EXPECT_EQ(s.accepted_count, 1u);
  EXPECT_EQ(s.accepted_diff, 1u);
  EXPECT_EQ(s.last_accepted, clock.steady());
  EXPECT_EQ(vardiff.shares, 1u);
  EXPECT_EQ(sample_sum, 1u);
  EXPECT_EQ(last_share_at, clock.steady());
  EXPECT_EQ(pool->queued_shares(), 0u);  // not a pooled job

  // The same share again, now in its other forms: 8-digit nonce, upper case.
  json again = submit_params(*share);
  again[4] = share->nonce8;
  again[2] = upper(share->extranonce2);
  EXPECT_EQ(submit(again).verdict, ShareVerdict::Duplicate);
  s = stats();
  EXPECT_EQ(s.accepted_count, 1u);
  EXPECT_EQ(s.rejected_count, 1u);
  EXPECT_EQ(s.rejected_diff, 1u);
}

TEST_F(ShareTest, StaleWindowBoundary) {
  // Defaults: work_update_seconds 40 + share_stale_seconds 120. Exactly the
  // window is still good; a nanosecond more is stale, and the stale check
  // comes before the duplicate check.
  start(ground().get("accepted"));
  clock.advance(160s);
  EXPECT_EQ(submit(submit_params(*share)).verdict, ShareVerdict::Accepted);
  clock.advance(1ns);
  EXPECT_EQ(submit(submit_params(*share)).verdict, ShareVerdict::StaleWork);
}

TEST_F(ShareTest, SecondWorkerUnauthorizedThenDuplicate) {
  start(ground().get("accepted"), [](config::Config& c) { c.stratum.require_address_username = true; });
  EXPECT_EQ(submit(submit_params(*share, kUnpayable)).verdict, ShareVerdict::UnauthorizedWorker);
  // Its hash stays in the table: the same work under a payable name is a duplicate.
  EXPECT_EQ(submit(submit_params(*share, kPayable)).verdict, ShareVerdict::Duplicate);
  EXPECT_EQ(stats().rejected_count, 2u);
}

TEST_F(ShareTest, QuickIdBeforeAnyQuickNotificationIsJudgedAtZero) {
  start(ground().get("accepted"));
  json params = submit_params(*share);
  params[1] = "Q" + share->job_id + "01";
  ShareOutcome o = submit(params);
  EXPECT_EQ(o.verdict, ShareVerdict::Accepted);  // exponent 0: target 2^224
  EXPECT_EQ(o.difficulty, 0u);
  EXPECT_EQ(stats().accepted_count, 1u);
  EXPECT_EQ(stats().accepted_diff, 0u);
  EXPECT_EQ(sample_sum, 0u);
}

TEST_F(ShareTest, RingEntryHoldingANewerJobIsUnknownWork) {
  start(ground().get("accepted"));
  // A job built one second later lands in the same ring slot (ring index 0
  // again, as job 256 would).
  clock.advance(1s);
  JobPtr newer = ground_job(*share, config, clock);
  ASSERT_EQ(newer->ring_index, job->ring_index);
  ASSERT_NE(newer->job_id.substr(0, 8), job->job_id.substr(0, 8));
  server->broadcast_job(newer, false);
  vardiff.sent = 64;
  ShareOutcome o = submit(submit_params(*share));
  EXPECT_EQ(o.verdict, ShareVerdict::UnknownWork);
  EXPECT_EQ(o.difficulty, 64u);  // counted at the current `sent`
  EXPECT_FALSE(o.try_4byte_reconnect);
  EXPECT_EQ(stats().rejected_diff, 64u);
}

// Malformed or unmatched requests: all unknown work, counted at D once the
// difficulty is known, else at `sent`; only job and field failures with an
// 8-digit extranonce2 on an 8-byte connection ask for the 4-byte reconnect.
TEST_F(ShareTest, UnknownWorkTable) {
  start(ground().get("accepted"));
  const std::string id = share->notify_id();
  const std::string en2 = share->extranonce2;
  const std::string en2_short = en2.substr(0, 8);
  const std::string t = share->ntime;
  const std::string n = share->nonce;
  struct Case {
    const char* what;
    json params;
    uint64_t counted;
    bool reconnect;
    bool notified = true;  // the connection sent this ring slot's job
  };
  const Case cases[] = {
      {"params not an array", json::object(), 8, false},
      {"job id not a string", json::array({"w", 5, en2, t, n}), 8, false},
      {"bad job id", json::array({"w", "zz", en2, t, n}), 8, false},
      {"bad job id, 8-digit extranonce2", json::array({"w", "zz", en2_short, t, n}), 8, true},
      {"empty ring entry", json::array({"w", share->job_id.substr(0, 10) + "c0df01", en2, t, n}), 8, false},
      {"ring slot never notified", json::array({"w", id, en2, t, n}), 8, false, false},
      // The slot's job matches the time and the XOR digits, not the rest.
      {"ring digits not the job's",
       json::array({"w", share->job_id.substr(0, 8) + "ff" + share->job_id.substr(10) + "01", en2, t, n}), 8, false},
      {"too short", json::array({"w", id}), 1, false},
      {"8-digit extranonce2 on an 8-byte connection", json::array({"w", id, en2_short, t, n}), 1, true},
      {"bad extranonce2", json::array({"w", id, "xx", t, n}), 1, false},
      {"extranonce2 not a string", json::array({"w", id, 7, t, n}), 1, false},
      {"full id with the ff selection", json::array({"w", share->job_id + "ff", en2, t, n}), 1, false},
      {"Q id with the ff selection", json::array({"w", "Q" + share->job_id + "ff", en2, t, n}), 0, false},
      {"bad time", json::array({"w", id, en2, "zz", n}), 1, false},
      {"bad nonce", json::array({"w", id, en2, t, "123"}), 1, false},
      {"nonce missing, 8-digit extranonce2", json::array({"w", id, en2_short, t}), 1, true},
  };
  uint64_t rejected = 0, rejected_diff = 0;
  for (const Case& c : cases) {
    slots = {};
    if (c.notified) slots[job->ring_index] = 1;
    vardiff.sent = 8;
    ShareOutcome o = submit(c.params);
    EXPECT_EQ(o.verdict, ShareVerdict::UnknownWork) << c.what;
    EXPECT_EQ(o.difficulty, c.counted) << c.what;
    EXPECT_EQ(o.try_4byte_reconnect, c.reconnect) << c.what;
    rejected += 1;
    rejected_diff += o.difficulty;
  }
  EXPECT_EQ(stats().rejected_count, rejected);
  EXPECT_EQ(stats().rejected_diff, rejected_diff);
  EXPECT_EQ(stats().accepted_count, 0u);
}

TEST_F(ShareTest, ExtranonceSizeFollowsTheConnectionMode) {
  // A 4-byte connection takes the 8-digit extranonce2 and refuses the
  // 16-digit one without a reconnect.
  start(ground().get("accepted"));
  sia4 = true;
  json long_form = submit_params(*share);
  ShareOutcome o = submit(long_form);
  EXPECT_EQ(o.verdict, ShareVerdict::UnknownWork);
  EXPECT_FALSE(o.try_4byte_reconnect);
  json short_form = submit_params(*share);
  short_form[2] = share->extranonce2.substr(0, 8);
  EXPECT_EQ(submit(short_form).verdict, ShareVerdict::Accepted);
}

TEST_F(ShareTest, BlockOnStaleJobIsSubmittedThenStalePrevblk) {
  start(ground().get("block_empty"));
  job->stale.store(true);
  kovan::log::Capture logs;
  ShareOutcome o = submit(submit_params(*share));
  EXPECT_EQ(o.verdict, ShareVerdict::StalePrevblk);
  EXPECT_TRUE(o.block);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].job_id, job->job_id);
  EXPECT_EQ(blocks[0].selection, kSelectionEmpty);
  EXPECT_EQ(blocks[0].marker, share->exponent);
  EXPECT_EQ(blocks[0].hash_text, share->hash);
  // The node's header is the share's record in the node layout.
  auto header = build_share_header(*job, share->selection, share->exponent,
                                   *parse_extranonce2(extranonce1, share->extranonce2, false),
                                   *parse_hex_field(share->nonce), *parse_hex_field(share->ntime));
  EXPECT_EQ(blocks[0].header_hex, kovan::to_hex(kovan::chain::job_header_fields(*header)));
  EXPECT_EQ(logs.count("******** BLOCK FOUND - " + share->hash + " ********"), 3u);
  EXPECT_EQ(pool->queued_shares(), 0u);  // not pooled
}

TEST_F(ShareTest, PooledAcceptedShareWithFullFeeIsAFeeShare) {
  start(ground().get("pooled_block"), [](config::Config& c) { c.orvel.gateway_fee_bps = 10000; });
  for (int i = 0; i < 2; ++i) {
    // The same work twice: the second is a duplicate and so no fee share,
    // and its username is not a string.
    json params = submit_params(*share);
    if (i == 1) params[0] = 5;
    ShareOutcome o = submit(params);
    EXPECT_EQ(o.verdict, i == 0 ? ShareVerdict::Accepted : ShareVerdict::Duplicate);
    EXPECT_EQ(o.fee, i == 0);
  }
  EXPECT_EQ(blocks.size(), 2u);  // a block solution is submitted whatever the checks say
  ClientStats s = stats();
  EXPECT_EQ(s.fee_count, 1u);
  EXPECT_EQ(s.fee_diff, 1u);
  EXPECT_EQ(server->fee_totals().count, 1u);
  EXPECT_EQ(server->fee_totals().diff, 1u);

  auto queued = pool->take_shares();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].username, config->mining.pool_address);  // no fee address: the pool address
  EXPECT_TRUE(queued[0].block);
  EXPECT_EQ(queued[0].job, job);
  EXPECT_EQ(queued[0].selection, kSelectionFull);
  EXPECT_EQ(queued[0].exponent, 0u);
  EXPECT_FALSE(queued[0].n_job);
  EXPECT_FALSE(queued[0].q_job);
  // The duplicate block solution still reaches the pool, under the share's
  // own username ("NULL" for one that is not a string).
  EXPECT_EQ(queued[1].username, "NULL");
}

TEST_F(ShareTest, PooledBlockOnStaleJobGoesToThePoolUnderTheModifierName) {
  start(ground().get("pooled_block"), [](config::Config& c) {
    c.orvel.gateway_fee_bps = 10000;
    c.orvel.gateway_fee_address = "fee-address";
    c.stratum.username_modifiers = {{"team", {{"bc1qteam", 1.0}}}};
  });
  job->stale.store(true);
  ShareOutcome o = submit(submit_params(*share, "miner.rig~team"));
  EXPECT_EQ(o.verdict, ShareVerdict::StalePrevblk);
  EXPECT_FALSE(o.fee);
  auto queued = pool->take_shares();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].username, "bc1qteam.rig");
  EXPECT_TRUE(queued[0].block);
  EXPECT_EQ(stats().fee_count, 0u);
}

// A job under the pool's anti-block-withholding assignment never submits a
// block, even for a hash that meets its network target; the fast hash from
// the job's cached commitment agrees with the full one under the key hash.
TEST_F(ShareTest, NoBlockSubmissionUnderAnAbwAssignment) {
  start(ground().get("pooled_block"));
  const GroundShare& g = *share;
  JobPtr abw_job = broadcast_abw_job();
  ASSERT_TRUE(abw_job);
  auto commitment = job_header_commitment(*abw_job, kSelectionFull, 0);
  ASSERT_TRUE(commitment);
  // Half of all hashes meet the template's bits (0x207fffff): find one.
  json params = submit_params(g);
  for (uint32_t n = 0;; ++n) {
    ASSERT_LT(n, 64u);
    params[4] = fmt::format("{:016x}", n);
    auto header = build_share_header(*abw_job, kSelectionFull, 0, *parse_extranonce2(extranonce1, g.extranonce2, false),
                                     *parse_hex_field(params[4].get<std::string>()), *parse_hex_field(g.ntime));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->mask_bits, 32u);
    const Hash32 full = share_hash(*abw_job, *header);
    EXPECT_EQ(share_hash(*abw_job, *commitment, *header), full);
    if (is_block_solution(*abw_job, full)) break;
  }
  ShareOutcome o = submit(params);
  EXPECT_FALSE(o.block);
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(o.verdict, ShareVerdict::HighHash);
  EXPECT_EQ(pool->queued_shares(), 0u);
}

// An accepted share on such a job goes to the pool queue (not to the node),
// its header carrying the mask bits of its exponent.
TEST_F(ShareTest, AbwShareReachesThePoolQueueWithItsMaskBits) {
  start(ground().get("pooled_block"));
  JobPtr abw_job = broadcast_abw_job();
  ASSERT_TRUE(abw_job);
  // A nonce whose hash on this job is at or below 2^224 (difficulty 1),
  // found once by a multi-core search of about 2^32 hashes as tools/grind
  // does for the ground shares. Search again if the job format changes.
  json params = submit_params(*share);
  params[4] = "ccc92fd200000000";
  auto header =
      build_share_header(*abw_job, kSelectionFull, 0, *parse_extranonce2(extranonce1, share->extranonce2, false),
                         *parse_hex_field(params[4].get<std::string>()), *parse_hex_field(share->ntime));
  ASSERT_TRUE(header);
  ASSERT_EQ(kovan::to_hex(share_hash(*abw_job, *header)),
            "000000000c3468faf76d6467e6ab2574c2906954c3a576c2a96cd7bf0b6338f9")
      << "the job format changed: search a new nonce";

  ShareOutcome o = submit(params);
  EXPECT_EQ(o.verdict, ShareVerdict::Accepted);
  EXPECT_FALSE(o.block);  // it meets the network target, yet goes only to the pool
  EXPECT_TRUE(blocks.empty());
  auto queued = pool->take_shares();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].job, abw_job);
  EXPECT_FALSE(queued[0].block);
  EXPECT_EQ(queued[0].exponent, 0u);
  EXPECT_EQ(queued[0].header, *header);
  EXPECT_EQ(queued[0].header.mask_bits, kovan::chain::target_zero_bits(0));
  EXPECT_EQ(queued[0].header.mask_bits, 32u);
}

TEST_F(ShareTest, FeeAddressIsCreditedWhenSet) {
  start(ground().get("pooled_block"), [](config::Config& c) {
    c.orvel.gateway_fee_bps = 10000;
    c.orvel.gateway_fee_address = "fee-address";
  });
  EXPECT_EQ(submit(submit_params(*share)).verdict, ShareVerdict::Accepted);
  auto queued = pool->take_shares();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].username, "fee-address");
}

// The socket side: a connection over a local socket pair whose far end the
// test reads, line by line, with a bounded wait.
class SubmitOverSocket : public ShareTest {
 protected:
  void connect(bool sia4 = false) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    far_ = kovan::net::OwnedFd(fds[1]);
    auto stream = kovan::net::PolledStream::create(kovan::net::OwnedFd(fds[0]));
    ASSERT_TRUE(stream.ok());
    conn_ = std::make_unique<StratumConnection>(std::move(stream).value(), server);
    conn_->handle = handle;
    conn_->peer = "127.0.0.9:4000";
    conn_->peer_ip = PeerIp::v4({127, 0, 0, 9});
    conn_->extranonce1 = extranonce1;
    conn_->sia4 = sia4;
    conn_->subscribed = true;
    conn_->vardiff = vardiff;
    conn_->slot_difficulty = slots;
  }

  // The next line written to the miner, without its "\n"; none after 5 s.
  std::optional<std::string> line() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{far_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char tmp[4096];
      const ssize_t n = ::read(far_.get(), tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  kovan::net::OwnedFd far_;
  std::unique_ptr<StratumConnection> conn_;
  std::string buf_;
};

TEST_F(SubmitOverSocket, RepliesAcceptedThenDuplicate) {
  start(ground().get("accepted"));
  connect();
  EXPECT_FALSE(handle_submit(*conn_, "7", submit_params(*share)));
  EXPECT_EQ(line(), R"({"error":null,"id":7,"result":true})");
  EXPECT_FALSE(handle_submit(*conn_, "\"x\"", submit_params(*share)));
  EXPECT_EQ(line(), R"({"error":[22,"duplicate",null],"id":"x","result":null})");
  EXPECT_EQ(conn_->sample_sum, 1u);
  EXPECT_TRUE(conn_->last_share_at);
}

TEST_F(SubmitOverSocket, FourByteExtranonce2OnAnEightByteConnectionReconnectsOnce) {
  start(ground().get("accepted"));
  connect();
  json params = submit_params(*share);
  params[2] = share->extranonce2.substr(0, 8);
  Flow end = handle_submit(*conn_, "3", params);
  EXPECT_EQ(line(), R"({"error":[20,"unknown-work",null],"id":3,"result":null})");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind(), ConnectionEnd::Kind::Protocol);
  EXPECT_EQ(end->text(), "reconnecting for the 4-byte extranonce2 (it submitted a 4-byte extranonce2)");
  EXPECT_TRUE(server->recall_sia4_address(PeerIp::v4({127, 0, 0, 9})));

  // Back in the 4-byte mode, the same share is the expected size.
  connect(/*sia4=*/true);
  EXPECT_FALSE(handle_submit(*conn_, "4", params));
  EXPECT_EQ(line(), R"({"error":null,"id":4,"result":true})");
}

TEST_F(SubmitOverSocket, QuickJumpAfterAnAcceptedShareRenotifiesTheCurrentJob) {
  start(ground().get("accepted"));
  // Seven shares in the last two seconds at difficulty 1: the eighth is far
  // too fast (250 ms a share against 7.5 s) and jumps to the power of two
  // below 7500 / 250 = 30, that is 16.
  vardiff.current = vardiff.sent = 1;
  vardiff.shares = 7;
  vardiff.last_retarget = clock.steady() - 2s;
  connect();
  EXPECT_FALSE(handle_submit(*conn_, "1", submit_params(*share)));
  EXPECT_EQ(line(), R"({"error":null,"id":1,"result":true})");
  EXPECT_EQ(line(), R"({"id":null,"method":"mining.set_difficulty","params":[16]})");
  auto notify = line();
  ASSERT_TRUE(notify);
  EXPECT_THAT(*notify, ::testing::HasSubstr("\"Q" + share->job_id + "01\""));
  EXPECT_THAT(*notify, ::testing::EndsWith(",true]}"));
  EXPECT_EQ(conn_->vardiff.quick_diff, 16u);
}

}  // namespace
}  // namespace kovan_gateway::stratum

/*
 * Checks the notification lines and their bookkeeping against literal text, and against the
 * proof-of-work hash that the share check computes. Tests that plan notifications go through
 * NotifyFixture, which makes jobs and keeps one vardiff and one slot table; params_of then reads
 * fields back out of the built line. That state carries over from one plan to the next, so the
 * order of plans within a test matters, and a test that needs a fresh start builds another
 * fixture. The remaining tests exercise the commitment cache, the line cache, the job id parser
 * and the payout split directly.
 */
#include "stratum/notify.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "chain/hash.h"
#include "chain/header.h"
#include "chain/serialize.h"
#include "chain/target.h"
#include "stratum/connection_testing.h"
#include "util/hex.h"

namespace kovan_gateway::stratum {
namespace {

using kovan_gateway::stratum::testing::JobMaker;
using kovan_gateway::stratum::testing::test_config;
using kovan_gateway::stratum::testing::with_marker_at;
using Json = nlohmann::ordered_json;

// Members initialize in declaration order: cfg must precede jobs, which takes it, and now must
// precede vardiff, which starts from it. The instant never advances, so no time passes between two
// plans of one fixture.
struct NotifyFixture {
  std::shared_ptr<config::Config> cfg = test_config();
  JobMaker jobs{cfg};
  kovan::SteadyTime now = kovan::SteadyTime(std::chrono::hours(1));
  VarDiff vardiff = VarDiff::start(16384, 8, 8, 8, now);
  SlotDifficulty slots{};

  // A failed plan is recorded as a test failure and an empty NotifyPlan comes back, so the test
  // runs on to its field checks instead of reading a missing value.
  NotifyPlan plan(const Job& job, NotifyFlags flags, bool sia4 = false, uint64_t pool_min = 0) {
    auto p = plan_notification(vardiff, slots, sia4, job, flags, pool_min, now);
    EXPECT_TRUE(p.ok());
    return p.ok() ? p.value() : NotifyPlan{};
  }
};

// Positions in the returned array: 0 job id, 1 previous-block commitment, 2 coinb1, 3 coinb2, 4
// merkle branch, 5 an empty string, 6 nbits, 7 ntime, 8 the clean flag. Malformed JSON throws,
// which fails the test.
Json params_of(const std::string& line) {
  auto j = Json::parse(line);
  EXPECT_EQ(j["id"], nullptr);
  return j["params"];
}

// Pins the exact bytes of the line. The start difficulty 16384 is 2^14, hence exponent 14 for the
// commitment. The id ends in the selection, 01, and coinb1 is three zero bytes followed by the
// 32-byte commitment.
TEST(Notify, FirstNotificationSendsTheDifficultyThenTheJob) {
  NotifyFixture f;
  auto job = f.jobs.make();
  auto p = f.plan(*job, {true, false, false});
  ASSERT_EQ(p.set_difficulty, 16384u);
  EXPECT_EQ(set_difficulty_line(16384), R"({"id":null,"method":"mining.set_difficulty","params":[16384]})");
  const auto commitment = job_header_commitment(*job, kSelectionFull, 14).value();
  const std::string expected = R"({"id":null,"method":"mining.notify","params":[")" + job->job_id + R"(01",")" +
                               job->prev_commitment.to_hex() + R"(","000000)" + kovan::to_hex(commitment.commitment) +
                               R"(","",[],"","1b03ffff",")" + job->ntime + R"(",true]})";
  EXPECT_EQ(notify_line(p.notify), expected);
  // Both records must follow the plan: the slot gives the difficulty for shares on this job, and
  // sent is what suppresses a repeated set_difficulty in the next plan.
  EXPECT_EQ(f.slots[job->ring_index], 16384u);
  EXPECT_EQ(f.vardiff.sent, 16384u);
  // Nothing changed: the next notification sends no difficulty.
  EXPECT_EQ(f.plan(*job, {}).set_difficulty, std::nullopt);
}

// Only the floor of log2 reaches nbits. 24576 lies between 2^14 and 2^15, so it shares 1b03ffff
// with 16384. That value is 2^224 - 1 shifted right by 14, which leaves 210 one bits: 27 bytes
// (1b) starting with 03ffff.
TEST(Notify, BitsFollowTheDifficultyExponent) {
  struct Case {
    uint64_t diff;
    const char* nbits;
  } cases[] = {{1, "1d00ffff"}, {16384, "1b03ffff"}, {65536, "1b00ffff"}, {24576, "1b03ffff"}};
  for (const auto& c : cases) {
    NotifyFixture f;
    // The floor moves together with the current difficulty, so the case of 1 does not leave the
    // current value below its floor.
    f.vardiff.current = f.vardiff.floor = c.diff;
    auto job = f.jobs.make();
    auto params = params_of(notify_line(f.plan(*job, {}).notify));
    EXPECT_EQ(params[6], c.nbits) << c.diff;
  }
}

// The prefix and the suffix go together: an empty-block id is "N" with ff, a quick id is "Q" with
// 01. Both variants come out clean even when force_clean is false, as the last two cases show.
TEST(Notify, EmptyBlockAndQuickVariants) {
  NotifyFixture f;
  auto job = f.jobs.make();
  struct Case {
    NotifyFlags flags;
    std::string id;
    bool clean;
  } cases[] = {
      {{false, false, false}, job->job_id + "01", false},
      {{true, false, false}, job->job_id + "01", true},
      {{true, false, true}, "N" + job->job_id + "ff", true},
      {{false, true, false}, "Q" + job->job_id + "01", true},
      // An empty-block notification is never quick.
      {{false, true, true}, "N" + job->job_id + "ff", true},
  };
  // All cases share one fixture, so its difficulty state carries over; the id and the clean flag
  // must depend on the flags alone.
  for (const auto& c : cases) {
    auto params = params_of(notify_line(f.plan(*job, c.flags).notify));
    EXPECT_EQ(params[0], c.id);
    EXPECT_EQ(params[8], c.clean) << c.id;
    EXPECT_EQ(params[4], Json::array());
    EXPECT_EQ(params[5], "");
  }
  // The empty-block id carries the empty-block coinbase's commitment.
  auto empty = params_of(notify_line(f.plan(*job, {false, false, true}).notify));
  EXPECT_EQ(empty[2], "000000" + kovan::to_hex(job_header_commitment(*job, kSelectionEmpty, 14)->commitment));
  EXPECT_NE(job_header_commitment(*job, kSelectionEmpty, 14)->commitment,
            job_header_commitment(*job, kSelectionFull, 14)->commitment);
}

// A quick notification reuses a job the miner already has, so two difficulties are live for one
// ring slot. The slot keeps 16384 for the id sent earlier, while quick_diff holds 131072 for the
// "Q" id.
TEST(Notify, QuickNotificationRecordsItsOwnDifficulty) {
  NotifyFixture f;
  auto job = f.jobs.make();
  f.plan(*job, {true, false, false});
  f.vardiff.current = 131072;  // a quick jump
  auto quick = f.plan(*job, {true, true, false});
  EXPECT_EQ(quick.set_difficulty, 131072u);
  EXPECT_EQ(f.vardiff.quick_diff, 131072u);
  EXPECT_TRUE(f.vardiff.quick_blocked);
  EXPECT_EQ(f.slots[job->ring_index], 16384u);
  EXPECT_EQ(params_of(notify_line(quick.notify))[6], "1a7fffff");
  // The next normal notification ends the quick state: it clears quick_blocked and moves the slot
  // up to 131072.
  f.plan(*job, {});
  EXPECT_FALSE(f.vardiff.quick_blocked);
  EXPECT_EQ(f.slots[job->ring_index], 131072u);
}

// The vardiff starts at 16384, so the 65536 announced for the pooled job can only come from the
// minimum. The nbits must be raised with it, otherwise the miner would work to an easier target
// than the difficulty it was told.
TEST(Notify, PooledJobsNeverGoBelowThePoolMinimum) {
  NotifyFixture f;
  orvel::PoolParams pool;
  pool.payout_script = {0x51};
  pool.min_diff = 65536;
  auto pooled = f.jobs.make(100, 2, false, pool);
  auto p = f.plan(*pooled, {true, false, false}, false, 65536);
  EXPECT_EQ(p.set_difficulty, 65536u);
  EXPECT_EQ(params_of(notify_line(p.notify))[6], "1b00ffff");
  // The minimum applies to pooled jobs only.
  NotifyFixture g;
  auto solo = g.jobs.make();
  EXPECT_EQ(g.plan(*solo, {}, false, 65536).set_difficulty, 16384u);
}

// Eight-byte mode has 35 bytes of coinb1, 70 hex digits. Four-byte mode adds four zero bytes to
// coinb1 (78 digits) and four more as coinb2, making up for the shorter extranonces. Both total 51
// bytes: 35+8+8 and 39+4+4+4.
TEST(Notify, CoinbaseFieldsInBothExtranonceModes) {
  NotifyFixture f;
  auto job = f.jobs.make();
  auto eight = params_of(notify_line(f.plan(*job, {}, false).notify));
  EXPECT_EQ(eight[2].get<std::string>().size(), 70u);
  EXPECT_EQ(eight[3], "");
  auto four = params_of(notify_line(f.plan(*job, {}, true).notify));
  EXPECT_EQ(four[2].get<std::string>().size(), 78u);
  EXPECT_EQ(four[2].get<std::string>().substr(0, 70), eight[2].get<std::string>());
  EXPECT_EQ(four[3], "00000000");
}

// A miner hashes coinb1 + extranonce1 + extranonce2 + coinb2 and the notify
// fields; the share check hashes the 164-byte record. Both must give the
// same proof-of-work hash, in both extranonce modes and with an
// anti-block-withholding key.
TEST(Notify, MinersHashOfTheNotifiedFieldsMatchesTheShareRecord) {
  NotifyFixture f;
  orvel::PoolParams pool;
  pool.payout_script = {0x51};
  // Only the third job carries an assignment, so it alone covers a keyed hash and nonzero mask
  // bits.
  orvel::AbwActiveSlot abw{3, {}};
  abw.commitment.fill(0x5A);
  const JobPtr jobs[] = {f.jobs.make(100, 0), f.jobs.make(200, 5), f.jobs.make(300, 3, false, pool, abw)};
  for (const auto& job : jobs) {
    for (bool sia4 : {false, true}) {
      for (bool empty : {false, true}) {
        // A fresh fixture for each combination keeps the difficulty at 16384, so exponent 14 used
        // for the record below is the one the line was built with.
        NotifyFixture g;
        auto params = params_of(notify_line(g.plan(*job, {false, false, empty}, sia4).notify));
        // The eight-byte extranonce1 is the four-byte one behind four zero bytes. Four-byte mode
        // gets those zeros from the end of coinb1, so both modes hash the same bytes up to that
        // point.
        const std::string en1 = sia4 ? "b10cf00c" : "00000000b10cf00c";
        const std::string en2 = sia4 ? "0a0b0c0d" : "0a0b0c0d0e0f1011";
        auto field = kovan::from_hex(params[2].get<std::string>() + en1 + en2 + params[3].get<std::string>()).value();
        ASSERT_EQ(field.size(), 51u);
        // The field is copied in from index 1, so the hash covers one leading zero byte and then
        // the 51 bytes.
        std::array<uint8_t, 52> p_in{};
        std::copy(field.begin(), field.end(), p_in.begin() + 1);
        const auto p = kovan::chain::blake2b_256(p_in);
        const kovan::chain::MinerWord8 nonce{1, 2, 3, 4, 5, 6, 7, 8};
        const auto ntime = kovan::from_hex(params[7].get<std::string>()).value();
        // The 80 bytes are the previous-block commitment (32), nonce (8), ntime (8) and the hash
        // of the coinbase field (32), in that order.
        kovan::Bytes header = kovan::from_hex(params[1].get<std::string>()).value();
        header.insert(header.end(), nonce.begin(), nonce.end());
        header.insert(header.end(), ntime.begin(), ntime.end());
        header.insert(header.end(), p.begin(), p.end());
        ASSERT_EQ(header.size(), 80u);
        const auto miner_hash = kovan::chain::blake2b_256(header);

        // The record as the share check fills it.
        const uint8_t sel = empty ? kSelectionEmpty : kSelectionFull;
        const auto c = job_header_commitment(*job, sel, 14).value();
        kovan::chain::ShareHeader r;
        r.prev_hash = job->tmpl().prev_hash;
        r.merkle_root = c.merkle_root;
        r.version = job->tmpl().version;
        r.time = static_cast<uint32_t>(job->tmpl().curtime);
        r.bits = job->tmpl().bits;
        r.height = job->tmpl().height;
        r.tx_count = c.tx_count;
        // The mask must be derived from the same exponent as the commitment, and it stays 0 for a
        // job without an assignment.
        r.mask_bits = job->abw_assignment ? kovan::chain::target_zero_bits(14) : 0;
        // Twelve bytes are common to both modes. The last four stay zero in four-byte mode,
        // matching the zeros sent as coinb2, and take the rest of extranonce2 otherwise.
        r.extranonce = {0, 0, 0, 0, 0xb1, 0x0c, 0xf0, 0x0c, 0x0a, 0x0b, 0x0c, 0x0d};
        if (!sia4) {
          r.extranonce[12] = 0x0e, r.extranonce[13] = 0x0f, r.extranonce[14] = 0x10, r.extranonce[15] = 0x11;
        }
        r.nonce = nonce;
        std::array<uint8_t, 8> t{};
        std::copy(ntime.begin(), ntime.end(), t.begin());
        r.set_miner_time(t);
        const auto key =
            job->abw_assignment ? std::optional<kovan::chain::Hash32>(job->abw_assignment->commitment) : std::nullopt;
        EXPECT_EQ(miner_hash, kovan::chain::pow_hash(r, key)) << job->job_id << " sia4=" << sia4 << " empty=" << empty;
        // The count includes the coinbase, so the empty variant has 1 even when the template has
        // transactions.
        EXPECT_EQ(c.tx_count, empty ? 1u : job->tmpl().transactions.size() + 1);
      }
    }
  }
}

// Each cached line is compared with one planned from the same difficulty, mode and flags. The
// three difficulties give exponents 0, 14 and 40.
TEST(Notify, CachedLinesAreThePlannedLinesSharedPerVariant) {
  NotifyFixture f;
  auto job = f.jobs.make(100, 5);
  const NotifyFlags variants[] = {
      {false, false, false}, {true, false, false}, {true, true, false},
      {false, true, false},  {true, false, true},  {false, false, true},
  };
  std::vector<const std::string*> seen;
  for (const bool sc1 : {false, true}) {
    for (const uint64_t diff : {uint64_t{1}, uint64_t{16384}, uint64_t{1} << 40}) {
      for (const NotifyFlags& flags : variants) {
        SCOPED_TRACE(
            fmt::format("sc1 {} diff {} flags {}{}{}", sc1, diff, flags.force_clean, flags.quick, flags.empty_block));
        f.vardiff.current = f.vardiff.floor = diff;
        const NotifyPlan plan = f.plan(*job, flags, sc1);
        const auto exponent = static_cast<uint8_t>(kovan::chain::log2_floor(diff));
        std::string own;
        const std::string* line = cached_notify_line(*job, flags, exponent, sc1, own);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(*line, notify_line(plan.notify) + "\n");
        // Asked again (another miner on the same variant): the same text.
        std::string other;
        // Compares pointers, not text: the second request must return the string kept on the job.
        // An empty `other` confirms that the line did not fall back to the caller's buffer.
        EXPECT_EQ(cached_notify_line(*job, flags, exponent, sc1, other), line);
        EXPECT_TRUE(other.empty());
        seen.push_back(line);
      }
    }
  }
  // Quick and forced-clean full lines coincide only where their texts do.
  std::sort(seen.begin(), seen.end());
  // There are 36 requests. Within one mode and difficulty the six flag sets give four different
  // texts, since both quick sets read alike and so do both empty-block sets. Six such groups make
  // 24 distinct lines, above the bound of 20.
  EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 20);
  // A job whose marker lies outside the coinbase has no line.
  auto bad = with_marker_at(job, assemble_coinbase(job->coinbase).size());
  std::string own;
  EXPECT_EQ(cached_notify_line(*bad, {}, 14, false, own), nullptr);
}

// Pointers handed out stay valid and unchanged while the table fills, which lets callers send from
// them without copying. A full table refuses a new key with null and leaves the stored entries
// readable.
TEST(Notify, JobTextCacheKeepsTheFirstTextAndOverflowsToNone) {
  JobTextCache cache;
  EXPECT_EQ(cache.find(7), nullptr);
  const std::string* a = cache.insert(7, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, "a");
  EXPECT_EQ(cache.insert(7, "b"), a);  // the first text stays
  EXPECT_EQ(cache.find(7), a);
  // Keys that collide on a slot probe on; the table holds kSlots keys.
  for (uint32_t k = 1; k < JobTextCache::kSlots; ++k) {
    const uint32_t key = 7 + k * JobTextCache::kSlots;
    ASSERT_NE(cache.insert(key, std::to_string(key)), nullptr) << key;
  }
  // A separate pass after all inserts, so it also shows that later colliding keys did not
  // overwrite earlier ones.
  for (uint32_t k = 1; k < JobTextCache::kSlots; ++k) {
    const uint32_t key = 7 + k * JobTextCache::kSlots;
    ASSERT_NE(cache.find(key), nullptr);
    EXPECT_EQ(*cache.find(key), std::to_string(key));
  }
  EXPECT_EQ(cache.insert(9999, "full"), nullptr);
  EXPECT_EQ(cache.find(9999), nullptr);
  EXPECT_EQ(*cache.find(7), "a");
}

// Each size check locks the cache through a temporary that is released at the end of the
// statement, so the following job_header_commitment call can take the same lock.
TEST(HeaderCommitment, CachedPerSelectionAndExponent) {
  NotifyFixture f;
  auto job = f.jobs.make(100, 40);
  const auto a = job_header_commitment(*job, kSelectionFull, 14).value();
  EXPECT_EQ(kovan::lock_or_recover(job->header_commitments)->size(), 1u);
  EXPECT_EQ(job_header_commitment(*job, kSelectionFull, 14), a);
  EXPECT_EQ(kovan::lock_or_recover(job->header_commitments)->size(), 1u);
  // The exponent sits in the coinbase's marker byte: another exponent is
  // another coinbase, merkle root and commitment.
  const auto b = job_header_commitment(*job, kSelectionFull, 15).value();
  EXPECT_NE(a.merkle_root, b.merkle_root);
  EXPECT_NE(a.commitment, b.commitment);
  EXPECT_EQ(kovan::lock_or_recover(job->header_commitments)->size(), 2u);
  EXPECT_EQ(compute_header_commitment(*job, kSelectionFull, 15), b);
  // The empty-block variant's root is its coinbase id.
  auto coinbase = assemble_coinbase(job->coinbase_empty);
  // Writes the exponent into the marker byte, as the commitment does, before hashing. With a
  // single transaction there is nothing to fold, so the root is the double SHA-256 of the coinbase
  // itself.
  coinbase[job->coinbase_empty.marker_offset] = 15;
  EXPECT_EQ(job_header_commitment(*job, kSelectionEmpty, 15)->merkle_root, kovan::chain::sha256d(coinbase));
}

TEST(HeaderCommitment, NoneWhenTheMarkerLiesOutsideTheCoinbase) {
  NotifyFixture f;
  auto good = f.jobs.make();
  // An offset equal to the coinbase size is one past its last byte, the smallest offset that is
  // out of range.
  auto bad = with_marker_at(good, assemble_coinbase(good->coinbase).size());
  EXPECT_EQ(job_header_commitment(*bad, kSelectionFull, 14), std::nullopt);
  auto p = plan_notification(f.vardiff, f.slots, false, *bad, {}, 0, f.now);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().display(), "job has no coinbase for the selection");
}

// Characters 11 to 14 give the ring index after an XOR with 0xC0DE: c0db gives 5, C021 gives 255,
// and c1de gives 0x100, which is refused. The job text keeps its letter case. A single leading
// plus sign passes as part of a number, so "+1" reads as selection 1, but "++" does not.
TEST(ParseJobId, ReadsBackNotifiedIds) {
  struct Case {
    std::string text;
    std::optional<ParsedJobId> parsed;
  } cases[] = {
      {"6553f10005c0db01", ParsedJobId{false, false, 5, 0x01, "6553f10005c0db"}},
      {"N6553f10005c0dbff", ParsedJobId{false, true, 5, 0xFF, "6553f10005c0db"}},
      {"Q6553f100ffC02101", ParsedJobId{true, false, 255, 0x01, "6553f100ffC021"}},
      {"6553f10000+0de01", std::nullopt},  // 0x0de ^ 0xC0DE is above 255
      {"6553f10000c0de+1", ParsedJobId{false, false, 0, 0x01, "6553f10000c0de"}},
      {"6553f10000c1de01", std::nullopt},   // ring index 0x100
      {"N6553f10000c0de01", std::nullopt},  // "N" needs ff
      {"X6553f10000c0de01", std::nullopt},
      {"6553f10000c0de0", std::nullopt},
      {"6553f10000c0de01ff", std::nullopt},
      {"6553f10000c0dzz1", std::nullopt},
      {"6553f10000++de01", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_job_id(c.text), c.parsed) << c.text;
  }
}

TEST(PayoutOutputs, RemainderOnlyWhenTheSplitLeavesSome) {
  NotifyFixture f;
  auto built = f.jobs.make();
  // A job filled by hand with just the template and payout script, so the split outputs can be set
  // freely.
  auto job = std::make_shared<Job>();
  job->template_ = built->template_;
  job->payout_script = built->payout_script;
  const uint64_t value = job->tmpl().coinbasevalue;
  job->split_outputs = {{{0x51}, value / 2}};
  auto outs = job_payout_outputs(*job);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0], (PayoutOutput{{0x51}, value / 2, false}));
  // Subtracting the half instead of halving again keeps the sum exact for an odd value: 7 splits
  // into 3 and 4.
  EXPECT_EQ(outs[1], (PayoutOutput{job->payout_script, value - value / 2, true}));
  // The split now adds up to the whole coinbase value, so no third output with a zero remainder
  // may appear.
  job->split_outputs = {{{0x51}, value / 2}, {{0x52}, value - value / 2}};
  EXPECT_EQ(job_payout_outputs(*job).size(), 2u);
  EXPECT_FALSE(job_payout_outputs(*job).back().remainder);
}

}  // namespace
}  // namespace kovan_gateway::stratum

/*
 * Checks job building from whole jobs down to single helpers. The vector test turns each
 * precomputed row into a configuration, a hand-filled template and pool parameters, runs build_job
 * on them and compares coinbases, merkle branch and ids byte for byte. The tests built on the
 * fixture parse a generated template instead and look at counters, refusals, the order of checks
 * and the coinbase's outputs. The remaining tests call the script, budget and id helpers directly
 * with small tables of cases. Log text is part of the checked behaviour, so a capture has to exist
 * before the build whose lines it counts.
 */
#include "work/job.h"

#include <gtest/gtest.h>

#include "chain/hash.h"
#include "chain/serialize.h"
#include "util/log.h"
#include "work/template_testing.h"

namespace kovan_gateway {
namespace {

using kovan::Bytes;
using kovan::from_hex;
using kovan::to_hex;

// ---- Vectors worked out by testdata/make_job_vectors.py ----

struct VOut {
  const char* script;
  uint64_t value;
};

struct JobVector {
  const char* name;
  uint32_t height;
  // How many transactions the template gets; their ids are vector_txid(0) up to vector_txid(txs -
  // 1).
  int txs;
  uint64_t coinbasevalue, total_fees;
  uint64_t weightlimit, sizelimit, sigoplimit;
  // Copied straight into the template. The transactions made for a vector hold only an id, so
  // these totals cannot be derived from them and stand for the block's used weight, size and
  // sigops.
  uint32_t total_weight, total_bytes, total_sigops;
  uint64_t curtime;
  uint32_t bits;
  const char* prev;
  // Hex of the witness commitment output's script, not of the bare hash.
  const char* commitment;
  bool reduced_data;
  const char* tag_primary;
  const char* tag_secondary;
  uint32_t unique_id;
  const char* pool_script;
  bool pooled;
  const char* pool_payout;
  const char* pool_tag;
  uint64_t prime_id;
  bool v3;
  bool has_split;
  // Narrowed to 8 bits when the split is made. A row without a split expects the job's split id to
  // be 0, whatever stands here.
  int split_id;
  std::vector<VOut> split;
  // The builder's coinbase id before the build. The job uses this value and leaves the next one
  // behind, so the coinbase carries coinbase_counter ^ 0xB10C.
  uint32_t coinbase_counter;
  int prefix_len;
  const char* empty_coinb1;
  const char* empty_coinb2;
  int empty_marker;
  const char* full_coinb1;
  const char* full_coinb2;
  int full_marker;
  // The split outputs expected in the full coinbase, in coinbase order.
  std::vector<VOut> chosen;
  // How many outputs the reduced_data rule drops; the test expects one warning line for each.
  int left_out;
  std::vector<const char*> branch;
  const char* ntime;
  const char* prev_commitment;
};

// The included text lands inside the braces, so it has to be a plain list of row initialisers and
// nothing else.
const std::vector<JobVector> kVectors = {
#include "work/testdata/job_vectors.inc"
};

// A bad digit string fails the running test but does not stop it: ASSERT macros need a void
// function, so this one records the failure with EXPECT and returns empty bytes.
Bytes hex(const char* s) {
  auto b = from_hex(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(Bytes{});
}

// The vector script's transaction ids: sha256("txid" || le32(seed) || le32(i)).
Hash32 vector_txid(uint32_t i) {
  Bytes in = {'t', 'x', 'i', 'd'};
  const uint32_t seed = 0x6F76616E;
  // Low byte first: the seed is appended as 6E 61 76 6F, and i = 1 would follow as 01 00 00 00.
  // The script that made the vectors hashes the same 12 bytes, so the prefix, the seed or the byte
  // order can change only along with the vectors.
  for (int k = 0; k < 4; ++k) in.push_back(static_cast<uint8_t>(seed >> (8 * k)));
  for (int k = 0; k < 4; ++k) in.push_back(static_cast<uint8_t>(i >> (8 * k)));
  return kovan::chain::sha256(in);
}

std::vector<SplitOutput> outputs_of(const std::vector<VOut>& v) {
  std::vector<SplitOutput> out;
  for (const auto& o : v) out.push_back(SplitOutput{hex(o.script), o.value});
  return out;
}

std::shared_ptr<config::Config> config_for(const JobVector& v) {
  auto cfg = std::make_shared<config::Config>(config::config_default());
  cfg->mining.coinbase_tag_primary = v.tag_primary;
  cfg->mining.coinbase_tag_secondary = v.tag_secondary;
  cfg->mining.coinbase_unique_id = v.unique_id;
  cfg->pool_script = hex(v.pool_script);
  return cfg;
}

// Fills the template by hand and does not go through parse_block_template, so a row can combine
// heights, limits and totals freely, and a parser error cannot show up as a wrong job.
TemplatePtr template_for(const JobVector& v) {
  auto t = std::make_shared<BlockTemplate>();
  t->height = v.height;
  t->previousblockhash = v.prev;
  t->prev_hash = *kovan::chain::BlockHash::from_hex(v.prev);
  t->version = 0x20000000;
  t->bits = v.bits;
  t->curtime = v.curtime;
  t->mintime = 1;
  t->coinbasevalue = v.coinbasevalue;
  t->sigoplimit = v.sigoplimit;
  t->sizelimit = v.sizelimit;
  t->weightlimit = v.weightlimit;
  t->default_witness_commitment = hex(v.commitment);
  // Only the id is filled in. The merkle branch is made from the ids, and what the transactions
  // weigh comes from the totals set below.
  for (int i = 0; i < v.txs; ++i) t->transactions.push_back(TemplateTx{{}, vector_txid(i), {}});
  t->total_fees = v.total_fees;
  t->total_weight = v.total_weight;
  t->total_bytes = v.total_bytes;
  t->total_sigops = v.total_sigops;
  t->has_blake2b_rule = true;
  t->has_reduced_data_rule = v.reduced_data;
  return t;
}

TEST(BuildJob, MatchesIndependentVectors) {
  // Without a minimum, an empty vector list would let the loop run zero times and the test pass.
  ASSERT_GE(kVectors.size(), 12u);
  // The job id starts with the time, so the clock is fixed; 0x65A1B2C3 gives the leading 65a1b2c3
  // expected below.
  kovan::ManualClock clock(0x65A1B2C3);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    // A new state for each row puts the job number back to 0. That gives every row ring index 0
    // and therefore the same job id.
    JobBuilderState state(config_for(v));
    state.coinbase_id = static_cast<uint16_t>(v.coinbase_counter);
    std::optional<orvel::PoolParams> pool;
    if (v.pooled) pool = orvel::PoolParams{hex(v.pool_payout), v.pool_tag, v.prime_id, 1024, v.v3, false};
    std::optional<orvel::CoinbaserSplit> split;
    if (v.has_split) split = orvel::CoinbaserSplit{outputs_of(v.split), 0, static_cast<uint8_t>(v.split_id)};

    // Made inside the loop and before the build, so the count at the end covers this row's
    // warnings alone.
    kovan::log::Capture capture;
    auto tmpl = template_for(v);
    auto r = build_job(state, tmpl, false, pool, split, std::nullopt, clock);
    // ASSERT and not EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(r.ok()) << r.error().display();
    const Job& job = **r;

    EXPECT_EQ(to_hex(job.coinbase_empty.coinb1), v.empty_coinb1);
    EXPECT_EQ(to_hex(job.coinbase_empty.coinb2), v.empty_coinb2);
    EXPECT_EQ(job.coinbase_empty.marker_offset, static_cast<size_t>(v.empty_marker));
    EXPECT_TRUE(job.coinbase_empty.outputs.empty());
    EXPECT_EQ(to_hex(job.coinbase.coinb1), v.full_coinb1);
    EXPECT_EQ(to_hex(job.coinbase.coinb2), v.full_coinb2);
    EXPECT_EQ(job.coinbase.marker_offset, static_cast<size_t>(v.full_marker));
    EXPECT_EQ(job.split_outputs, outputs_of(v.chosen));
    EXPECT_EQ(job.coinbase.outputs, job.split_outputs);

    // The marker offset counts from the first byte of the assembled coinbase, where users write
    // the difficulty exponent. An offset that is off by one would still give a well-formed
    // transaction, so the byte found there is compared with 0xFF in both variants.
    for (const CoinbaseParts* parts : {&job.coinbase, &job.coinbase_empty}) {
      const Bytes cb = assemble_coinbase(*parts);
      ASSERT_LT(parts->marker_offset, cb.size());
      EXPECT_EQ(cb[parts->marker_offset], 0xFF);
      EXPECT_EQ(cb.size(), parts->coinb1.size() + 12 + parts->coinb2.size());
    }

    std::vector<std::string> branch;
    for (const auto& h : job.merkle_branch) branch.push_back(to_hex(h));
    EXPECT_EQ(branch, std::vector<std::string>(v.branch.begin(), v.branch.end()));
    EXPECT_EQ(job.ntime, v.ntime);
    EXPECT_EQ(job.prev_commitment.to_hex(), v.prev_commitment);
    // A pooled job pays its remainder to the pool's script; otherwise the configured script
    // receives it.
    EXPECT_EQ(job.payout_script, v.pooled ? hex(v.pool_payout) : hex(v.pool_script));
    EXPECT_EQ(job.pooled, v.pooled);
    EXPECT_EQ(job.split_id, v.has_split ? v.split_id : 0);
    // The time, then ring index 00, then 0x00 ^ 0xC0DE = c0de.
    EXPECT_EQ(job.job_id, "65a1b2c300c0de");
    EXPECT_EQ(capture.count("over the reduced_data limit for block"), static_cast<size_t>(v.left_out));
  }
}

TEST(BuildJob, ReducedDataWarningNamesLengthAndHeight) {
  const JobVector* v = nullptr;
  for (const auto& c : kVectors) {
    // There is no break, so the last row with a dropped output is used. The message below is
    // written for that row, and a later row of the same kind would need the text adapted.
    if (c.left_out > 0) v = &c;
  }
  ASSERT_NE(v, nullptr);
  JobBuilderState state(config_for(*v));
  orvel::PoolParams pool{hex(v->pool_payout), v->pool_tag, v->prime_id, 1, v->v3, false};
  orvel::CoinbaserSplit split{outputs_of(v->split), 0, 1};
  kovan::log::Capture capture;
  ASSERT_TRUE(build_job(state, template_for(*v), false, pool, split, std::nullopt).ok());
  // Exactly one line: the row has to drop a single output, and build_job may log nothing besides
  // that warning.
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, kovan::log::Level::Warn);
  EXPECT_EQ(capture.lines()[0].target, "kovan_gateway::job");
  // 35 bytes is one more than the 34 the rule allows an ordinary script, and 8388608 is 2^23, the
  // first height whose push needs a fourth data byte.
  EXPECT_EQ(capture.lines()[0].message,
            "Coinbaser sent a 35 byte output script, over the reduced_data limit for block 8388608. Leaving that "
            "output out of the generation txn.");
}

// ---- Counters, ids and errors ----

struct Fixture {
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>(config::config_default());
  Fixture() {
    cfg->pool_script = hex("00141111111111111111111111111111111111111111");
    cfg->mining.coinbase_tag_primary = "kovan";
  }
  // Parses a new template on each call, so two calls return separate objects. A test that compares
  // pointers or reads expected values from the template has to keep the one it passed to
  // build_job.
  TemplatePtr tmpl(size_t txs = 2) {
    std::optional<uint32_t> warned;
    auto r = parse_block_template(testing::template_json(1000, txs), {}, warned);
    EXPECT_TRUE(r.ok());
    return *r;
  }
};

TEST(BuildJob, CountersIdsAndSlots) {
  Fixture f;
  // Three slots make the wrap visible early: jobs 0, 1, 2, 3 get slots 0, 1, 2, 0, apart from the
  // ring index, which wraps at 256.
  f.cfg->orvel.protocol_job_slots = 3;
  JobBuilderState state(f.cfg);
  kovan::ManualClock clock(0x12345678);
  auto t = f.tmpl();
  std::vector<JobPtr> jobs;
  // 257 builds go one past the 8-bit ring index, so job 256 is the first to reuse index 0.
  for (int i = 0; i < 257; ++i) {
    auto r = build_job(state, t, i == 0, std::nullopt, std::nullopt, std::nullopt, clock);
    ASSERT_TRUE(r.ok());
    jobs.push_back(*r);
  }
  const Job& first = *jobs[0];
  EXPECT_EQ(first.job_number, 0u);
  EXPECT_EQ(first.ring_index, 0u);
  EXPECT_EQ(first.slot, 0u);
  EXPECT_EQ(first.job_id, "1234567800c0de");
  EXPECT_TRUE(first.new_block);
  EXPECT_FALSE(first.stale.load());
  EXPECT_TRUE(kovan::lock_or_recover(first.header_commitments)->empty());
  EXPECT_EQ(first.template_, t);
  EXPECT_EQ(first.created, clock.steady());
  // 0x1d00ffff is the well-known compact form of difficulty 1.
  EXPECT_EQ(first.target, *kovan::chain::target_from_bits(0x1d00ffff));
  // The coinbase id 0 is written B1 0C, at the end of coinb1.
  const Bytes& c1 = first.coinbase.coinb1;
  // The id is the last thing before the region here, so it closes coinb1. Job 1 has id 1, and
  // 0x0001 ^ 0xB10C = 0xB10D.
  EXPECT_EQ(to_hex(std::span(c1).last(2)), "b10c");
  EXPECT_EQ(to_hex(std::span(jobs[1]->coinbase.coinb1).last(2)), "b10d");

  EXPECT_EQ(jobs[1]->slot, 1u);
  EXPECT_EQ(jobs[2]->slot, 2u);
  EXPECT_EQ(jobs[3]->slot, 0u);
  // 0xAB ^ 0xC0DE = 0xC075, so the id ends in abc075. For 0xFF on the next line the XOR gives
  // c021.
  EXPECT_EQ(jobs[0xAB]->job_id, "12345678ab" + fmt::format("{:04x}", 0xAB ^ 0xC0DE));
  EXPECT_EQ(jobs[0xFF]->job_id, "12345678ffc021");
  // The number goes on to 256 while its low 8 bits return to 0. With the clock standing still, the
  // job id is then the same as job 0's: only the time part tells apart jobs that share a ring
  // index.
  EXPECT_EQ(jobs[256]->job_number, 256u);
  EXPECT_EQ(jobs[256]->ring_index, 0u);
  EXPECT_EQ(jobs[256]->job_id, "1234567800c0de");
  // The counters hold the values the next build will take, so after 257 builds both stand at 257.
  EXPECT_EQ(state.job_number, 257u);
  EXPECT_EQ(state.coinbase_id, 257u);
}

TEST(BuildJob, FailedBuildsStillUseTheirCountersAndIdsWrap) {
  Fixture f;
  JobBuilderState state(f.cfg);
  // Both counters start at the last value before their wrap, so the failing build alone must carry
  // them round to 0.
  state.coinbase_id = 0xFFFF;
  state.slot_index = 255;
  // 65 bytes is one over the payout limit of 64, which makes the build fail after its counters
  // have moved.
  orvel::PoolParams bad{Bytes(65, 0x51), "pool", 7, 1, true, false};
  auto r = build_job(state, f.tmpl(), false, bad, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(state.job_number, 1u);
  EXPECT_EQ(state.coinbase_id, 0u);
  EXPECT_EQ(state.slot_index, 0u);  // (255 + 1) mod 256
  auto ok = build_job(state, f.tmpl(), false, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(ok.ok());
  // Number 0 was used up by the failed build, so the first good job is number 1, while the wrapped
  // coinbase id and slot are both 0.
  EXPECT_EQ((*ok)->job_number, 1u);
  EXPECT_EQ((*ok)->ring_index, 1u);
  EXPECT_EQ((*ok)->slot, 0u);
  EXPECT_EQ(to_hex(std::span((*ok)->coinbase.coinb1).last(2)), "b10c");
}

TEST(CoinbaseScript, LongHeightPushesNeverTakeTheScriptSigPast100Bytes) {
  // With tags at their limit the prefix fills the scriptSig to exactly 100
  // bytes under a 4-byte height push; longer pushes must cost the tags.
  struct Case {
    uint32_t height;
    // Length byte included, the height pushes take 4, 5, 6 and 6 bytes. Without the long prime id
    // the first case is 4 + 2 + 86 + 8 = 100 bytes (height, push header, tag text, id record),
    // with it 4 + 2 + 82 + 12 = 100. A height push of 5 or 6 bytes therefore has to take 1 or 2
    // bytes off the tag text.
    size_t prefix;
  } cases[] = {{(1u << 23) - 1, 100}, {1u << 23, 100}, {1u << 31, 100}, {UINT32_MAX, 100}};
  for (bool eight : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("height {} eight {}", c.height, eight));
      // 60 + 1 + 40 + 1 = 102 bytes of tag text with the separator and the closing zero. That is
      // over both limits, so the secondary tag is cut in every case and the prefix is as long as
      // it can get.
      const std::string primary(60, 'P'), secondary(40, 'S');
      auto r = build_coinbase_script(primary, secondary, 0x1122334455667788, c.height, 0x1092, eight, true);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->prefix.size(), c.prefix);
    }
  }
}

TEST(BuildJob, OnlyPooledJobsCarryTheAntiWithholdingAssignment) {
  Fixture f;
  JobBuilderState state(f.cfg);
  orvel::AbwActiveSlot abw{3, {}};
  abw.commitment.fill(0xAB);
  // The assignment is passed without a pool and has to be dropped. A job that carries one is never
  // submitted to the node, so keeping it here would hold back blocks found by an unpooled gateway.
  auto unpooled = build_job(state, f.tmpl(), false, std::nullopt, std::nullopt, abw);
  ASSERT_TRUE(unpooled.ok());
  EXPECT_FALSE((*unpooled)->abw_assignment.has_value());
  orvel::PoolParams pool{Bytes(22, 0x51), "pool", 7, 1, true, false};
  auto pooled = build_job(state, f.tmpl(), false, pool, std::nullopt, abw);
  ASSERT_TRUE(pooled.ok());
  ASSERT_TRUE((*pooled)->abw_assignment.has_value());
  EXPECT_EQ((*pooled)->abw_assignment->slot, 3u);
}

// The first three kinds of case fail on one input each. The last two combine bad bits with another
// error to pin the order: payout size, then tags, then bits.
TEST(BuildJob, RefusalsInCheckOrder) {
  Fixture f;
  auto tmpl = f.tmpl();
  // The parsed template is shared and const, so the broken bits go into a copy and the other cases
  // keep the good one.
  auto bad_bits = std::make_shared<BlockTemplate>(*tmpl);
  bad_bits->bits = 0x1d800000;  // sign bit
  orvel::PoolParams p64{Bytes(64, 0x51), "pool", 7, 1, false, false};
  orvel::PoolParams p65 = p64;
  p65.payout_script.push_back(0x51);
  orvel::PoolParams p0 = p64;
  p0.payout_script.clear();
  // 82 characters and the closing zero byte are 83, one more than the eight-byte prime id leaves
  // room for.
  orvel::PoolParams long_tag_v3{Bytes(22, 0x51), std::string(82, 'T'), 7, 1, true, false};
  orvel::PoolParams long_tag_v1 = long_tag_v3;
  long_tag_v1.v3 = false;  // 82 + 1 fits the 86 of the four-byte prime id

  struct Case {
    const char* name;
    TemplatePtr tmpl;
    std::optional<orvel::PoolParams> pool;
    std::string expected;  // empty: builds
  };
  const std::vector<Case> cases = {
      {"64-byte payout", tmpl, p64, ""},
      {"65-byte payout", tmpl, p65, "pool payout script of 65 bytes"},
      {"empty payout", tmpl, p0, "pool payout script of 0 bytes"},
      {"tags over 82 with the eight-byte prime id", tmpl, long_tag_v3, "the coinbase tags do not fit"},
      {"the same tags with the four-byte prime id", tmpl, long_tag_v1, ""},
      {"bad bits", bad_bits, std::nullopt, "the template's bits do not decode"},
      {"payout size before bits", bad_bits, p65, "pool payout script of 65 bytes"},
      {"tags before bits", bad_bits, long_tag_v3, "the coinbase tags do not fit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobBuilderState state(f.cfg);
    auto r = build_job(state, c.tmpl, false, c.pool, std::nullopt, std::nullopt);
    // A successful build is turned into the empty string, so one comparison checks both that a
    // case is refused and for which reason.
    EXPECT_EQ(r.ok() ? std::string() : r.error().display(), c.expected);
  }
}

TEST(BuildJob, EndToEndFromAParsedTemplate) {
  Fixture f;
  JobBuilderState state(f.cfg);
  auto t = f.tmpl(3);
  auto r = build_job(state, t, true, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  const Job& job = **r;
  // Full coinbase: payout of the whole value, then the commitment.
  const Bytes full = assemble_coinbase(job.coinbase);
  // Without a pool and a split nothing is taken off the value, so one output pays all of it to the
  // configured script.
  const Bytes pay = kovan::chain::serialize_tx_out(t->coinbasevalue, f.cfg->pool_script);
  const Bytes wc = kovan::chain::serialize_tx_out(0, t->default_witness_commitment);
  Bytes tail = pay;
  tail.insert(tail.end(), wc.begin(), wc.end());
  // The lock time, four zero bytes, ends the transaction. Only this tail is compared, since the
  // front holds the script prefix that other tests cover.
  tail.insert(tail.end(), 4, 0x00);
  // Guards the iterator arithmetic on the next line, which would start before the buffer if the
  // coinbase were shorter than the tail.
  ASSERT_GE(full.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), full.end() - tail.size()));
  // Empty-block coinbase: the subsidy alone, no commitment.
  const Bytes empty = assemble_coinbase(job.coinbase_empty);
  // An empty block collects no fees, so they come off the coinbase value; claiming them would make
  // the block invalid.
  Bytes etail = kovan::chain::serialize_tx_out(t->coinbasevalue - t->total_fees, f.cfg->pool_script);
  etail.insert(etail.end(), 4, 0x00);
  EXPECT_TRUE(std::equal(etail.begin(), etail.end(), empty.end() - etail.size()));
  // Branch of three: the first txid, then sha256d of the second and third.
  ASSERT_EQ(job.merkle_branch.size(), 2u);
  EXPECT_EQ(job.merkle_branch[0], t->transactions[0].txid);
  EXPECT_EQ(job.merkle_branch[1], kovan::chain::sha256d_pair(t->transactions[1].txid, t->transactions[2].txid));
}

TEST(BuildJob, FeesAboveTheCoinbaseValueLeaveAZeroValueOutputNotAWrappedAmount) {
  Fixture f;
  JobBuilderState state(f.cfg);
  auto t = std::make_shared<BlockTemplate>(*f.tmpl(2));
  // The amounts are unsigned: 10,000 - 10,001 would wrap to 2^64 - 1. The empty-block budget has
  // to stop at 0 instead.
  t->coinbasevalue = 10'000;
  t->total_fees = 10'001;
  auto r = build_job(state, t, true, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  // One output: value 0, script 6A 01 00; then the lock time.
  EXPECT_EQ(to_hex((*r)->coinbase_empty.coinb2),
            "ffffffff01"
            "0000000000000000"
            "036a0100"
            "00000000");
  // The full coinbase still pays the whole coinbase value.
  const Bytes pay = kovan::chain::serialize_tx_out(10'000, f.cfg->pool_script);
  const Bytes& c2 = (*r)->coinbase.coinb2;
  // Searched for and not compared at the end, because the witness commitment and the lock time
  // follow the payout.
  EXPECT_TRUE(std::search(c2.begin(), c2.end(), pay.begin(), pay.end()) != c2.end());
}

// ---- Pieces ----

TEST(HeightPush, Forms) {
  struct Case {
    uint32_t height;
    const char* bytes;
  };
  // Heights 0 to 16 are single opcodes (00, then 51 to 60). From 17 on a length byte is followed
  // by the little-endian number. Script numbers are signed, so a value whose top bit is set gets
  // an extra zero byte: 127 is 01 7f, but 128 is 02 80 00. The pairs at 255/256 and 32767/32768
  // check the same edges one byte further up.
  const Case cases[] = {
      {0, "00"},
      {1, "51"},
      {16, "60"},
      {17, "0111"},
      {127, "017f"},
      {128, "028000"},
      {255, "02ff00"},
      {256, "020001"},
      {32767, "02ff7f"},
      {32768, "03008000"},
      {1000000, "0340420f"},
      {1u << 23, "0400008000"},
      {0xFFFFFFFF, "05ffffffff00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    EXPECT_EQ(to_hex(height_push(c.height)), c.bytes);
  }
}

TEST(BuildCoinbaseScript, TagLimitsAndCuts) {
  struct Case {
    const char* name;
    size_t primary, secondary;
    bool eight;
    // Counts everything inside the push: primary, the 0x0F separator and secondary if one is kept,
    // and the closing zero byte. The first case is 60 + 1 + 24 + 1 = 86.
    std::optional<size_t> tag_text_len;  // none: do not fit
    size_t secondary_kept;
  };
  // Only the secondary tag is ever cut. With 81 + 1 + 1 + 1 = 84 against 82 nothing of it can
  // stay, so the separator goes too and 81 + 1 = 82 remain. A primary of 82 needs 83 bytes by
  // itself and is refused, since cutting the secondary cannot help.
  const Case cases[] = {
      {"86 exactly stays whole", 60, 24, false, 86, 24},
      {"one over cuts one byte", 60, 25, false, 86, 24},
      {"82 exactly with the long prime id", 60, 20, true, 82, 20},
      {"one over with the long prime id", 60, 21, true, 82, 20},
      {"one-byte secondary dropped with its separator", 81, 1, true, 82, 0},
      {"primary alone over the limit", 86, 0, false, std::nullopt, 0},
      {"primary alone at the limit", 85, 5, false, 86, 0},
      {"primary over the limit with a secondary", 82, 3, true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string primary(c.primary, 'P'), secondary(c.secondary, 'S');
    auto r = build_coinbase_script(primary, secondary, 0x1122334455667788, 17, 0x1092, c.eight, true);
    if (!c.tag_text_len) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "the coinbase tags do not fit");
      continue;
    }
    ASSERT_TRUE(r.ok());
    const Bytes& p = r->prefix;
    // 01 11 | push of the tag text | record
    const size_t len = *c.tag_text_len;
    // Lengths up to 75 are pushed by a single length byte; from 76 on the push needs the opcode 4C
    // and then the length.
    const size_t push_hdr = len >= 76 ? 2 : 1;
    // Two bytes of height push for 17, the tag push, and the id record: length, marker, two bytes
    // of unique id and a prime id of four or eight bytes, 8 or 12 in all.
    ASSERT_EQ(p.size(), 2 + push_hdr + len + (c.eight ? 12 : 8));
    std::string text(p.begin() + 2 + push_hdr, p.begin() + 2 + push_hdr + len);
    std::string expected = primary;
    if (c.secondary_kept > 0) expected += "\x0f" + std::string(c.secondary_kept, 'S');
    expected.push_back('\0');
    EXPECT_EQ(text, expected);
    EXPECT_EQ(p[r->marker_offset], 0xFF);
    // The marker is the second byte of the record, right after its length byte.
    EXPECT_EQ(r->marker_offset, p.size() - (c.eight ? 12 : 8) + 1);
  }
}

TEST(BuildCoinbaseScript, IdRecordByMode) {
  struct Case {
    bool pooled, eight;
    const char* record;
  };
  // The record is a push of the marker, the unique id and, for pooled jobs only, the prime id,
  // both low byte first: 0x1092 becomes 92 10. The short form keeps the low 32 bits of the prime
  // id, 0x55667788, as 88 77 66 55. The length byte counts what follows it: 3, 7 or 11.
  const Case cases[] = {
      {false, false, "03ff9210"},
      {true, false, "07ff921088776655"},
      {true, true, "0bff92108877665544332211"},
  };
  for (const auto& c : cases) {
    auto r = build_coinbase_script("", "", 0x1122334455667788, 0, 0x1092, c.eight, c.pooled);
    ASSERT_TRUE(r.ok());
    // Height 0 is the single byte 00 and empty tags still push their closing zero as 01 00. The
    // record thus starts at offset 3 and its marker is at 4.
    EXPECT_EQ(to_hex(r->prefix), std::string("000100") + c.record);
    EXPECT_EQ(r->marker_offset, 4u);
  }
}

TEST(ScriptSigops, Counts) {
  struct Case {
    const char* script;
    uint64_t sigops;
  };
  // A multisig counts the full 80 (20 keys at 4 each) even when a 51 before it names a single key,
  // so 51ae and a bare af give the same. Data bytes are skipped by walking the pushes: 02 covers
  // both ac bytes, while 4c 02 covers two of three and leaves the last to count 4.
  const Case cases[] = {
      {"", 0},
      {"76a914"
       "0000000000000000000000000000000000000000"
       "88ac",
       4},
      {"ad", 4},
      {"51ae", 80},
      {"af", 80},
      {"02acac", 0},      // pushed bytes count nothing
      {"4c02acacac", 4},  // the last byte after the push
      {"4c05acac", 0},    // a truncated push ends the walk
      {"00ac", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(script_sigops(hex(c.script)), c.sigops);
  }
}

TEST(PartitionSplitOutputs, OnlyUnderTheRule) {
  BlockTemplate t;
  // Scripts that start with 0x6A (OP_RETURN) may have up to 83 bytes, others up to 34. The list
  // puts one script on and one just over each limit, plus an empty one, which is kept.
  Bytes op83(83, 1), op84(84, 1);
  op83[0] = op84[0] = 0x6a;
  const std::vector<SplitOutput> outs = {{Bytes(34, 0), 1}, {Bytes(35, 0), 2}, {op83, 3}, {op84, 4}, {Bytes{}, 5}};
  auto [kept, left] = partition_split_outputs(outs, t);
  EXPECT_EQ(kept, outs);
  EXPECT_TRUE(left.empty());
  t.has_reduced_data_rule = true;
  std::tie(kept, left) = partition_split_outputs(outs, t);
  // Both lists keep the given order, which the values 1 to 5 make visible: 1, 3, 5 stay and 2, 4
  // are left out.
  EXPECT_EQ(kept, (std::vector<SplitOutput>{outs[0], outs[2], outs[4]}));
  EXPECT_EQ(left, (std::vector<SplitOutput>{outs[1], outs[3]}));
}

TEST(SplitSpaceBudget, SmallestLimitLessTheFixedParts) {
  BlockTemplate t;
  t.default_witness_commitment = Bytes(38, 0);
  t.weightlimit = 4'000'000;
  t.sizelimit = 4'000'000;
  EXPECT_EQ(split_space_budget(t, 30, 22, false), 0u);
  // The fixed parts are 30 + 22 + 38 + 86 = 176 bytes, which leaves 33,615 while neither weight
  // nor size is the tighter limit.
  EXPECT_EQ(split_space_budget(t, 30, 22, true), 33791u - (30 + 22 + 38 + 86));
  // A prefix of 86 bytes is the first to move the id and the region into an output of their own,
  // which costs 10 bytes more: 33,791 - 242 = 33,549.
  EXPECT_EQ(split_space_budget(t, 86, 22, true), 33791u - (86 + 22 + 38 + 86 + 10));
  // Four weight units make one byte here, so 4 * 1000 units left after the reserve of 712 allow
  // 1,000 bytes, and 824 once the fixed parts are paid.
  t.total_weight = 4'000'000 - 712 - 4 * 1000;  // weight leaves 1000
  EXPECT_EQ(split_space_budget(t, 30, 22, true), 1000u - 176);
  // Weight would still allow 1,000 bytes, but size now leaves only 500. The smaller one decides:
  // 500 - 176 = 324.
  t.total_bytes = 4'000'000 - 205 - 500;  // size leaves 500
  EXPECT_EQ(split_space_budget(t, 30, 22, true), 500u - 176);
  t.total_bytes = 4'000'000;  // nothing left: no wrap
  EXPECT_EQ(split_space_budget(t, 30, 22, true), 0u);
}

TEST(JobError, DisplayTexts) {
  EXPECT_EQ(JobError::message("the coinbase tags do not fit").display(), "the coinbase tags do not fit");
  EXPECT_EQ(JobError::payout_script_size(65).display(), "pool payout script of 65 bytes");
  EXPECT_EQ(JobError::too_many_branches(25).display(), "25 merkle branches; the protocol carries at most 24");
  EXPECT_EQ(JobError::bad_bits().display(), "the template's bits do not decode");
  // Equality compares kind, text and number, so two errors of the same kind with different lengths
  // are not equal.
  EXPECT_EQ(JobError::payout_script_size(65), JobError::payout_script_size(65));
  EXPECT_FALSE(JobError::payout_script_size(65) == JobError::payout_script_size(66));
}

TEST(MakeJobId, Forms) {
  EXPECT_EQ(make_job_id(0, 0), "0000000000c0de");
  // Only the low 32 bits of the time fit the eight digits, so the leading 1 is lost and the id
  // keeps its 14 characters.
  EXPECT_EQ(make_job_id(0x1'2345'6789ull, 0xFF), "23456789ffc021");
}

}  // namespace
}  // namespace kovan_gateway

/*
 * Drives `publish_job` and `run_coinbaser` with a recording outlet, a scripted pool, a manual
 * clock and a log capture, and judges them by the jobs broadcast and the lines logged.
 * `PublishTest` calls `publish_job` directly for failure logging, the ready line and the
 * anti-withholding assignment. `CoinbaserTest` builds on it and runs whole coinbaser tasks, using
 * hooks in the scripted pool to change the generation or the configuration in the middle of a run.
 * The tests of one fixture share a context whose job counter, generation and remembered build
 * failure carry over from one publication to the next.
 */
#include "work/publish.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/log.h"
#include "work/publish_testing.h"

namespace kovan_gateway {
namespace {

using kovan::log::Level;

class PublishTest : public ::testing::Test {
 protected:
  // The outlet and the pool exist already through their member initialisers, so only the context,
  // which needs a configuration, is built here.
  void SetUp() override { rebuild(testing::test_config()); }
  // Replaces the context, so job numbers, the generation and the remembered build failure start
  // afresh, while the outlet and the pool keep what they have recorded so far.
  void rebuild(std::shared_ptr<config::Config> cfg) {
    config_ = std::move(cfg);
    ctx_ = PublishContext::create(outlet_, pool_, config_, clock_);
  }

  // The needle may be a fragment of the line, so a test can match just the part it cares about.
  size_t lines_at(Level level, std::string_view needle) const { return capture_.count(level, needle); }

  kovan::log::Capture capture_;
  // The context holds this clock by reference, so it is declared before `ctx_` and destroyed after
  // it.
  kovan::ManualClock clock_;
  std::shared_ptr<testing::RecordingOutlet> outlet_ = std::make_shared<testing::RecordingOutlet>();
  std::shared_ptr<testing::ScriptedPool> pool_ = std::make_shared<testing::ScriptedPool>();
  std::shared_ptr<config::Config> config_;
  PublishContextPtr ctx_;
  // Parsed with the valid default payout script and not with the one in `config_`, so a bad script
  // in the configuration fails when the job is built, not here.
  TemplatePtr tmpl_ = testing::parsed_template(testing::template_json(900, 2));
};

// Clock and template stay the same throughout, so only a different error or a success in between
// can bring the failure back to error level.
TEST_F(PublishTest, BuildFailuresAreLoggedOncePerDistinctError) {
  auto bad = testing::test_config();
  bad->pool_script = kovan::Bytes(65, 0x51);
  rebuild(bad);
  auto pooled_bad = testing::pool_params_v1();
  // A pooled publication takes its script from the pool configuration. The lengths 65 and 66
  // therefore tell in the message which script was used, and `pooled_good` builds although the
  // gateway's own script is bad.
  pooled_bad.payout_script = kovan::Bytes(66, 0x51);
  auto pooled_good = testing::pool_params_v1();

  publish_job(*ctx_, tmpl_, false, false, std::nullopt, std::nullopt, kReasonFull);
  publish_job(*ctx_, tmpl_, false, false, std::nullopt, std::nullopt, kReasonFull);
  EXPECT_EQ(lines_at(Level::Error, "could not build the full job: pool payout script of 65 bytes"), 1u);
  publish_job(*ctx_, tmpl_, false, false, pooled_bad, std::nullopt, kReasonFull);
  EXPECT_EQ(lines_at(Level::Error, "could not build the full job: pool payout script of 66 bytes"), 1u);
  // Only the latest failure is remembered: after 65, 65, 66 this 65 counts as a new error, which
  // makes two lines for 65.
  publish_job(*ctx_, tmpl_, false, false, std::nullopt, std::nullopt, kReasonFull);
  EXPECT_EQ(lines_at(Level::Error, "pool payout script of 65 bytes"), 2u);
  EXPECT_TRUE(outlet_->seen().empty());

  // A success in between makes the same failure log again.
  publish_job(*ctx_, tmpl_, false, false, pooled_good, std::nullopt, kReasonFull);
  // This is the fifth build on the context. The four failures took the numbers 0 to 3, so the job
  // carries number 4, as checked at the end.
  ASSERT_EQ(outlet_->seen().size(), 1u);
  publish_job(*ctx_, tmpl_, false, false, std::nullopt, std::nullopt, kReasonFull);
  EXPECT_EQ(lines_at(Level::Error, "pool payout script of 65 bytes"), 3u);
  // Failed builds still used up their job numbers.
  EXPECT_EQ(outlet_->seen()[0].job->job_number, 4u);
}

// Miners keep the old job while no job can be built, so the failure is told
// again on every new tip and every 300 s; repeats in between go to debug.
TEST_F(PublishTest, BuildFailuresAreLoggedAgainOnEveryTipAndAfter300s) {
  auto bad = testing::test_config();
  bad->pool_script = kovan::Bytes(65, 0x51);
  rebuild(bad);
  const std::string line = "could not build the full job: pool payout script of 65 bytes";
  auto publish = [&](const TemplatePtr& t) {
    publish_job(*ctx_, t, false, false, std::nullopt, std::nullopt, kReasonFull);
  };
  publish(tmpl_);
  publish(tmpl_);
  EXPECT_EQ(lines_at(Level::Error, line), 1u);
  EXPECT_EQ(lines_at(Level::Debug, line), 1u);
  const TemplatePtr next_tip = testing::parsed_template(testing::template_json(901, 2));
  // Guards the test itself: with equal previous hashes the next publication would be a repeat and
  // not a failure on a new tip.
  ASSERT_NE(next_tip->prev_hash, tmpl_->prev_hash);
  publish(next_tip);
  publish(next_tip);
  EXPECT_EQ(lines_at(Level::Error, line), 2u);
  clock_.advance(std::chrono::seconds(299));
  publish(next_tip);
  EXPECT_EQ(lines_at(Level::Error, line), 2u);
  // Makes exactly 300 s since the error line for the second tip, so the limit itself already
  // counts. The repeat at 299 s went to debug and did not restart the period.
  clock_.advance(std::chrono::seconds(1));
  publish(next_tip);
  EXPECT_EQ(lines_at(Level::Error, line), 3u);
  // The three debug lines are one repeat on each tip and the one at 299 s.
  EXPECT_EQ(lines_at(Level::Debug, line), 3u);
  EXPECT_TRUE(outlet_->seen().empty());
}

TEST_F(PublishTest, ReadyLineOnlyForPublicationsWithoutTheCleanFlag) {
  publish_job(*ctx_, tmpl_, true, true, std::nullopt, std::nullopt, kReasonNewBlock);
  EXPECT_EQ(lines_at(Level::Info, "ready"), 0u);
  publish_job(*ctx_, tmpl_, false, false, std::nullopt, std::nullopt, kReasonFull);
  auto seen = outlet_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].clean);
  EXPECT_TRUE(seen[0].job->new_block);
  EXPECT_FALSE(seen[1].clean);
  // The subscriber count of 3 is the recording outlet's fixed answer, and an unpooled job has no
  // split, hence 0 coinbaser outputs.
  EXPECT_EQ(lines_at(Level::Info, "Stratum job " + seen[1].job->job_id +
                                      " ready (full): height 900, 0 coinbaser outputs, not pooled (sent to 3 "
                                      "subscribers)"),
            1u);

  // An id other than the helper's default of 5 shows that the job takes its `split_id` from this
  // very split.
  auto split = testing::split_for(*tmpl_, 2, 9);
  publish_job(*ctx_, tmpl_, false, false, testing::pool_params_v1(), split, kReasonFull);
  seen = outlet_->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[2].job->pooled);
  EXPECT_EQ(seen[2].job->split_id, 9);
  EXPECT_EQ(lines_at(Level::Info, "ready (full): height 900, 2 coinbaser outputs, pooled (sent to 3 subscribers)"), 1u);
}

TEST_F(PublishTest, PooledWorkWaitsForTheAntiWithholdingAssignmentUnpooledDoesNot) {
  auto v3 = testing::pool_params_v1();
  v3.v3 = true;
  pool_->set_params(v3);

  // The pool asks for version 3 but has set no assignment yet, so the publication ends with a
  // debug line and no broadcast.
  publish_job(*ctx_, tmpl_, false, false, v3, testing::split_for(*tmpl_), kReasonFull);
  EXPECT_EQ(lines_at(Level::Debug, "waiting for the pool's anti-withholding assignment before building full work"), 1u);
  EXPECT_TRUE(outlet_->seen().empty());
  publish_job(*ctx_, tmpl_, false, false, std::nullopt, std::nullopt, kReasonFull);
  ASSERT_EQ(outlet_->seen().size(), 1u);
  EXPECT_FALSE(outlet_->seen()[0].job->abw_assignment.has_value());

  // A filled commitment makes the later comparison cover the contents of the slot and not just its
  // presence.
  orvel::AbwActiveSlot slot{3, {}};
  slot.commitment.fill(0xAB);
  pool_->set_abw(slot);
  publish_job(*ctx_, tmpl_, false, false, v3, testing::split_for(*tmpl_), kReasonFull);
  ASSERT_EQ(outlet_->seen().size(), 2u);
  EXPECT_EQ(outlet_->seen()[1].job->abw_assignment, slot);
  // An unpooled job never carries the assignment: its blocks go to the node.
  publish_job(*ctx_, tmpl_, false, false, std::nullopt, std::nullopt, kReasonFull);
  ASSERT_EQ(outlet_->seen().size(), 3u);
  EXPECT_FALSE(outlet_->seen()[2].job->abw_assignment.has_value());
  EXPECT_FALSE(outlet_->seen()[2].job->pooled);

  // Switched off by the pool, or a version-1 pool: no assignment is used.
  v3.abw_disabled = true;
  // The slot is still set in the pool link, so its absence from the next job comes from the flag
  // alone.
  pool_->set_params(v3);
  publish_job(*ctx_, tmpl_, false, false, v3, testing::split_for(*tmpl_), kReasonFull);
  ASSERT_EQ(outlet_->seen().size(), 4u);
  EXPECT_FALSE(outlet_->seen()[3].job->abw_assignment.has_value());
}

class CoinbaserTest : public PublishTest {
 protected:
  // Each call raises the generation and gives the task the new value, so the task is current until
  // something raises the generation again.
  CoinbaserTask task(bool priority = true) { return CoinbaserTask{ctx_, tmpl_, ctx_->next_generation(), priority}; }
};

TEST_F(CoinbaserTest, FirstAnswerPublishesAtOnceAsANewTip) {
  pool_->set_params(testing::pool_params_v1());
  pool_->push_answer(testing::split_for(*tmpl_, 3));
  run_coinbaser(task());
  EXPECT_EQ(pool_->request_count(), 1u);
  EXPECT_EQ(lines_at(Level::Warn, "no split"), 0u);
  auto seen = outlet_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].clean);
  EXPECT_TRUE(seen[0].job->new_block);
  EXPECT_TRUE(seen[0].job->pooled);
  EXPECT_EQ(seen[0].job->split_outputs.size(), 3u);
  EXPECT_EQ(lines_at(Level::Info, "ready (full, new tip): height 900, 3 coinbaser outputs, pooled"), 1u);

  // The same previous block as the current job: "full", not a new block.
  pool_->push_answer(testing::split_for(*tmpl_, 1));
  // The recording outlet made the first job its current one, so this run finds a job on the same
  // previous block. The task is also a refresh without priority.
  run_coinbaser(task(false));
  seen = outlet_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].job->new_block);
  EXPECT_FALSE(seen[1].clean);
  EXPECT_EQ(lines_at(Level::Info, "ready (full): height 900, 1 coinbaser outputs, pooled"), 1u);
}

// No answers are queued, so each request comes back empty. The first two failures announce another
// attempt; the third has none to announce and ends in the line saying that no job is served.
TEST_F(CoinbaserTest, PoolThatNeverAnswersGetsThreeRequestsAndNoJob) {
  pool_->set_params(testing::pool_params_v1());
  for (bool priority : {true, false}) {
    SCOPED_TRACE(priority);
    capture_.clear();
    // The pool counts requests over the whole test, so each round is measured by the difference.
    const size_t before = pool_->request_count();
    run_coinbaser(task(priority));
    EXPECT_EQ(pool_->request_count() - before, 3u);
    EXPECT_EQ(lines_at(Level::Warn,
                       "no split from the pool for height 900 (attempt 1/3); asking again -- miners keep "
                       "their current job meanwhile"),
              1u);
    EXPECT_EQ(lines_at(Level::Warn, "(attempt 2/3)"), 1u);
    EXPECT_EQ(lines_at(Level::Warn, "(attempt 3/3)"), 0u);
    const std::string kind = priority ? "new-block" : "refreshed";
    EXPECT_EQ(lines_at(Level::Warn, "no split from the pool for " + kind +
                                        " height 900: serving NO new pooled job (one without the split would pay the "
                                        "whole block to the pool); miners keep their current job until a split or the "
                                        "next template"),
              1u);
  }
  EXPECT_TRUE(outlet_->seen().empty());
}

TEST_F(CoinbaserTest, SupersededTemplateIsNotUsedEvenWithoutAnAnswer) {
  pool_->set_params(testing::pool_params_v1());
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered);
    capture_.clear();
    if (answered) pool_->push_answer(testing::split_for(*tmpl_));
    // Runs inside the split request, before it returns, so the task's generation is already one
    // behind when the coinbaser looks at the answer. The check must come before both the use of a
    // split and the warning about a missing one.
    pool_->on_request([this] { (void)ctx_->next_generation(); });
    run_coinbaser(task());
    EXPECT_EQ(lines_at(Level::Info, "coinbaser response for a superseded template; not used"), 1u);
    EXPECT_EQ(lines_at(Level::Warn, "no split"), 0u);
  }
  EXPECT_TRUE(outlet_->seen().empty());
}

TEST_F(CoinbaserTest, NoFurtherRequestOnceANewerTemplateExists) {
  // The newer template arrives after the failed first attempt was checked
  // and before the second request: that request would supersede the newer
  // coinbaser's pending one.
  pool_->set_params(testing::pool_params_v1());
  bool bumped = false;
  // The hook runs on each read of the configuration. A request count of 1 picks the read between
  // the first and the second request, and `bumped` keeps the generation from being raised more
  // than once.
  pool_->on_params([&] {
    if (!bumped && pool_->request_count() == 1) {
      bumped = true;
      (void)ctx_->next_generation();
    }
  });
  run_coinbaser(task());
  // Shows that the configuration really was read at that point; otherwise the test would pass or
  // fail for another reason.
  EXPECT_TRUE(bumped);
  EXPECT_EQ(pool_->request_count(), 1u);
  EXPECT_EQ(lines_at(Level::Warn, "(attempt 2/3)"), 0u);
  EXPECT_EQ(lines_at(Level::Info, "coinbaser response for a superseded template; not used"), 1u);
  EXPECT_TRUE(outlet_->seen().empty());
}

TEST_F(CoinbaserTest, PoolConfigurationGoneWhileWaitingServesTheTemplateUnpooled) {
  // A bare job with just a template is enough, since what matters here is the previous block of
  // the current job.
  auto job_on = [](uint32_t height) {
    auto job = std::make_shared<Job>();
    job->template_ = testing::parsed_template(testing::template_json(height, 0));
    return job;
  };
  struct Case {
    const char* name;
    JobPtr current;
    bool new_block;  // older ring jobs become stale
  };
  // The published template has height 900. A current job at 900 shares its previous block, so
  // older jobs stay valid; one at 899 does not, and neither does having no job, so both make a new
  // block.
  const Case cases[] = {
      {"no job yet", nullptr, true},
      {"same previous block", job_on(900), false},
      {"another previous block", job_on(899), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    // The context keeps the outlet it was created with, so a new outlet needs a new context as
    // well.
    outlet_ = std::make_shared<testing::RecordingOutlet>();
    outlet_->set_current(c.current);
    ctx_ = PublishContext::create(outlet_, pool_, config_, clock_);
    // The previous case ended with the configuration removed, so it is put back for each one.
    pool_->set_params(testing::pool_params_v1());
    const size_t before = pool_->request_count();
    // Removes the configuration while the first request is out. That request has no answer, and
    // without a pool there is nobody to ask again, hence a single request and an unpooled job.
    pool_->on_request([this] { pool_->set_params(std::nullopt); });
    run_coinbaser(task());
    EXPECT_EQ(pool_->request_count() - before, 1u);
    auto seen = outlet_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].job->pooled);
    EXPECT_EQ(seen[0].job->new_block, c.new_block);
    EXPECT_FALSE(seen[0].clean);
    EXPECT_EQ(lines_at(Level::Info, "ready (full): height 900, 0 coinbaser outputs, not pooled"), 1u);
  }
}

TEST_F(CoinbaserTest, RunsOnItsOwnThread) {
  pool_->set_params(testing::pool_params_v1());
  pool_->push_answer(testing::split_for(*tmpl_));
  // The result holds an error text only when the thread could not be started.
  ASSERT_FALSE(spawn_coinbaser_thread(task()).has_value());
  EXPECT_TRUE(outlet_->wait_for(1));
  // The thread lets go of the context when it ends.
  for (int i = 0; i < 1000 && ctx_.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A count of one means the thread has dropped its task. The context refers to the fixture's
  // clock, so the fixture must not be torn down while the thread still uses it.
  EXPECT_EQ(ctx_.use_count(), 1);
}

}  // namespace
}  // namespace kovan_gateway

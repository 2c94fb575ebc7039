// Job publishing and the coinbaser over the real Stratum server and pool
// link: the split is answered the way the pool session answers it, from
// another thread through the pending request.
#include "app/publish_links.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "orvel/shared.h"
#include "rpc/testing/scripted_node.h"
#include "stratum/server.h"
#include "util/log.h"
#include "work/publish_testing.h"

namespace kovan_gateway {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;

class PublishLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_->orvel.protocol_job_slots = 16;
    pool_ = orvel::OrvelShared::create(config_->orvel.protocol_job_slots, 64, signal_, std::nullopt);
    server_ = stratum::StratumServer::create(config_, pool_,
                                             block_submitter(submit_route(*config_, node_->client(), signal_)));
  }

  // Publishing over the server and the pool link; made after the test has
  // set the pool link's time-out.
  PublishContextPtr context() {
    if (!ctx_) ctx_ = make_publish_context(server_, pool_, config_);
    return ctx_;
  }

  // Runs one coinbaser for the template as the template loop would start it.
  std::future<void> start_coinbaser(const TemplatePtr& tmpl) {
    CoinbaserTask task{context(), tmpl, context()->next_generation(), true};
    return std::async(std::launch::async, [task = std::move(task)]() mutable { run_coinbaser(std::move(task)); });
  }

  // The session's side: waits (bounded) for a pending request other than
  // `other`.
  orvel::CoinbaserRequestPtr pending_request(const orvel::CoinbaserRequestPtr& other = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      orvel::CoinbaserRequestPtr r = *kovan::lock_or_recover(pool_->coinbaser_request);
      if (r && r != other) return r;
      std::this_thread::sleep_for(1ms);
    }
    return nullptr;
  }

  // An unpooled job on another tip, so later jobs have something to retire.
  JobPtr publish_old_job() {
    publish_job(*context(), testing::parsed_template(testing::template_json(899, 1)), false, false, std::nullopt,
                std::nullopt, kReasonFull);
    return server_->current_job();
  }

  // The job is where shares look it up: the pool link's slot table and the
  // server's ring.
  void expect_stored(const JobPtr& job) {
    ASSERT_NE(job, nullptr);
    auto slot = pool_->job_slot(job->slot);
    ASSERT_TRUE(slot.ok());
    EXPECT_EQ(slot.value(), job);
    EXPECT_EQ(server_->ring_job(job->ring_index), job);
  }

  size_t lines_with(std::string_view needle) const { return capture_.count(needle); }

  kovan::log::Capture capture_;
  std::shared_ptr<config::Config> config_ = testing::test_config();
  std::shared_ptr<TemplateSignal> signal_ = TemplateSignal::create();
  std::shared_ptr<kovan::rpc::ScriptedNode> node_ = std::make_shared<kovan::rpc::ScriptedNode>();
  orvel::OrvelSharedPtr pool_;
  stratum::StratumServerPtr server_;
  PublishContextPtr ctx_;
  TemplatePtr tmpl_ = testing::parsed_template(testing::template_json(900, 2));
};

TEST_F(PublishLinksTest, AnsweredSplitIsPublishedIntoTheSlotTableAndTheRing) {
  pool_->coinbaser_timeout = kBound;
  pool_->install_pool_params(testing::pool_params_v1());
  const JobPtr old_job = publish_old_job();
  ASSERT_NE(old_job, nullptr);

  auto coinbaser = start_coinbaser(tmpl_);
  auto request = pending_request();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->sats, tmpl_->coinbasevalue);
  EXPECT_EQ(request->prev_hash, tmpl_->prev_hash);
  request->set_answer(testing::split_for(*tmpl_, 2));
  ASSERT_EQ(coinbaser.wait_for(kBound), std::future_status::ready);

  const JobPtr job = server_->current_job();
  ASSERT_NE(job, old_job);
  expect_stored(job);
  EXPECT_EQ(job->template_, tmpl_);
  EXPECT_TRUE(job->pooled);
  EXPECT_TRUE(job->new_block);
  EXPECT_EQ(job->split_outputs.size(), 2u);
  EXPECT_FALSE(server_->job_state().clean);
  EXPECT_TRUE(old_job->stale.load());
  EXPECT_FALSE(job->stale.load());
  EXPECT_EQ(lines_with("Stratum job " + job->job_id +
                       " ready (full, new tip): height 900, 2 coinbaser outputs, pooled (sent to 0 subscribers)"),
            1u);
  EXPECT_FALSE(*kovan::lock_or_recover(pool_->coinbaser_request));
}

TEST_F(PublishLinksTest, NewerCoinbaserSupersedesTheOlderOne) {
  pool_->coinbaser_timeout = kBound;
  pool_->install_pool_params(testing::pool_params_v1());
  const TemplatePtr newer = testing::parsed_template(testing::template_json(901, 1));

  auto first = start_coinbaser(tmpl_);
  auto first_request = pending_request();
  ASSERT_NE(first_request, nullptr);
  auto second = start_coinbaser(newer);
  auto second_request = pending_request(first_request);
  ASSERT_NE(second_request, nullptr);
  EXPECT_EQ(second_request->prev_hash, newer->prev_hash);

  // The older one gives up at once, without asking again (which would
  // supersede the newer request in turn).
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(first_request->superseded.load());
  EXPECT_FALSE(second_request->superseded.load());
  EXPECT_EQ(lines_with("coinbaser response for a superseded template; not used"), 1u);
  EXPECT_EQ(*kovan::lock_or_recover(pool_->coinbaser_request), second_request);
  EXPECT_EQ(server_->current_job(), nullptr);

  second_request->set_answer(testing::split_for(*newer, 1));
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  const JobPtr job = server_->current_job();
  expect_stored(job);
  EXPECT_EQ(job->template_, newer);
  EXPECT_TRUE(job->pooled);
  EXPECT_EQ(server_->generation(), 1u);  // the superseded template published nothing
}

TEST_F(PublishLinksTest, SessionEndingMidWaitServesAnUnpooledJobThatRetiresTheOldTip) {
  // The withdrawn request is not superseded: it waits out its time-out.
  pool_->coinbaser_timeout = 100ms;
  pool_->install_pool_params(testing::pool_params_v1());
  const JobPtr old_job = publish_old_job();
  ASSERT_NE(old_job, nullptr);

  auto coinbaser = start_coinbaser(tmpl_);
  ASSERT_NE(pending_request(), nullptr);
  EXPECT_TRUE(pool_->reset_session_state());
  ASSERT_EQ(coinbaser.wait_for(kBound), std::future_status::ready);

  const JobPtr job = server_->current_job();
  ASSERT_NE(job, old_job);
  expect_stored(job);
  EXPECT_EQ(job->template_, tmpl_);
  EXPECT_FALSE(job->pooled);
  EXPECT_TRUE(job->new_block);
  EXPECT_TRUE(old_job->stale.load());
  EXPECT_EQ(lines_with("coinbaser request timed out after 0.1s"), 1u);
  EXPECT_EQ(lines_with("no split from the pool"), 0u);
}

TEST_F(PublishLinksTest, UnansweredRequestsAreAskedThreeTimesAndPublishNothing) {
  pool_->coinbaser_timeout = 20ms;
  pool_->install_pool_params(testing::pool_params_v1());
  auto coinbaser = start_coinbaser(tmpl_);
  ASSERT_EQ(coinbaser.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(lines_with("coinbaser request timed out after 0.02s"), 3u);
  EXPECT_EQ(lines_with("(attempt 2/3)"), 1u);
  EXPECT_EQ(lines_with("serving NO new pooled job"), 1u);
  EXPECT_EQ(server_->current_job(), nullptr);
  EXPECT_FALSE(*kovan::lock_or_recover(pool_->coinbaser_request));
}

}  // namespace
}  // namespace kovan_gateway

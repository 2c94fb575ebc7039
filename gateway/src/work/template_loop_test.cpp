#include "work/template_loop.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <deque>

#include "rpc/testing/scripted_node.h"
#include "util/log.h"
#include "work/publish_testing.h"

namespace kovan_gateway {
namespace {

using kovan::log::Level;
using kovan::rpc::Json;
using kovan::rpc::NodeReply;
using kovan::rpc::ScriptedNode;
using testing::json;
using PassEnd = TemplateLoop::PassEnd;
using namespace std::chrono_literals;

// The loop with every collaborator faked: a scripted node, a manual clock,
// a recording Stratum outlet, a scripted pool and scripted wake-ups. A wait
// with nothing scripted times out after its full interval.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override { make_loop(testing::test_config()); }

  void make_loop(std::shared_ptr<config::Config> cfg) {
    config_ = std::move(cfg);
    publish_ = PublishContext::create(outlet_, pool_, config_, clock_);
    TemplateLoopHooks hooks;
    hooks.wait = [this](std::chrono::nanoseconds timeout) {
      waits_.push_back(timeout);
      if (on_wait_) on_wait_();
      if (wakes_.empty()) {
        clock_.advance(timeout);
        return TemplateWake::timeout();
      }
      auto [delay, wake] = wakes_.front();
      wakes_.pop_front();
      clock_.advance(delay);
      return wake;
    };
    hooks.start_listener = [this] { ++listener_starts_; };
    hooks.start_coinbaser = [this](CoinbaserTask task) -> std::optional<std::string> {
      if (coinbaser_error_) return coinbaser_error_;
      coinbasers_.push_back(std::move(task));
      return std::nullopt;
    };
    loop_ = std::make_unique<TemplateLoop>(node_->client(config_->bitcoind.rpcurl), config_, last_error_, publish_,
                                           std::move(hooks), clock_);
  }

  // The next getblocktemplate answers.
  void serve(const json& answer) { node_->push("getblocktemplate", NodeReply::result(answer)); }
  void serve_error(NodeReply reply) { node_->push("getblocktemplate", std::move(reply)); }
  // The next wait returns `wake` after `delay` on the clock.
  void wake_with(TemplateWake wake, std::chrono::nanoseconds delay = 0ns) { wakes_.push_back({delay, wake}); }

  size_t lines_at(Level level, std::string_view needle) const { return capture_.count(level, needle); }

  kovan::log::Capture capture_;
  kovan::ManualClock clock_;
  std::shared_ptr<ScriptedNode> node_ = std::make_shared<ScriptedNode>();
  std::shared_ptr<testing::RecordingOutlet> outlet_ = std::make_shared<testing::RecordingOutlet>();
  std::shared_ptr<testing::ScriptedPool> pool_ = std::make_shared<testing::ScriptedPool>();
  std::shared_ptr<LastNodeError> last_error_ = LastNodeError::create();
  std::shared_ptr<config::Config> config_;
  PublishContextPtr publish_;
  std::unique_ptr<TemplateLoop> loop_;
  std::deque<std::pair<std::chrono::nanoseconds, TemplateWake>> wakes_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::vector<CoinbaserTask> coinbasers_;
  std::optional<std::string> coinbaser_error_;
  std::function<void()> on_wait_;  // runs at the start of every wait
  int listener_starts_ = 0;
};

TEST_F(LoopTest, FirstTemplateIsANewTipPublishedCleanEmptyThenFull50msLater) {
  const json t = testing::template_json(100, 2);
  serve(t);
  EXPECT_EQ(loop_->run_pass(), PassEnd::Waited);

  EXPECT_EQ(lines_at(Level::Info, "NEW NETWORK BLOCK: " + t["previousblockhash"].get<std::string>() + " (100)"), 1u);
  EXPECT_EQ(lines_at(Level::Info, "Updating priority stratum job for block 100: 3.12502000 BTC, 2 txns, 120 bytes"),
            1u);
  auto seen = outlet_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].clean);
  EXPECT_TRUE(seen[0].job->new_block);
  EXPECT_FALSE(seen[1].clean);
  EXPECT_FALSE(seen[1].job->new_block);
  EXPECT_EQ(seen[1].job->created - seen[0].job->created, 50ms);
  EXPECT_EQ(seen[0].job->template_, seen[1].job->template_);
  // Only the full job has a ready line.
  EXPECT_EQ(lines_at(Level::Info, "ready (new-block)"), 0u);
  EXPECT_EQ(lines_at(Level::Info, "ready (full): height 100, 0 coinbaser outputs, not pooled (sent to 3 subscribers)"),
            1u);
  EXPECT_EQ(listener_starts_, 1);
  EXPECT_FALSE(last_error_->get().has_value());
  ASSERT_EQ(waits_.size(), 1u);
  EXPECT_EQ(waits_[0], std::chrono::seconds(config_->bitcoind.work_update_seconds));

  // The wait timed out: the same tip gets a standard publication, no clean
  // job, and the listener is not started again.
  serve(t);
  EXPECT_EQ(loop_->run_pass(), PassEnd::Waited);
  seen = outlet_->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[2].clean);
  EXPECT_EQ(lines_at(Level::Info, "Updating standard stratum job for block 100"), 1u);
  EXPECT_EQ(listener_starts_, 1);

  // A new previous block is a new tip again.
  serve(testing::template_json(101, 0));
  loop_->run_pass();
  EXPECT_EQ(outlet_->seen().size(), 5u);
  EXPECT_EQ(lines_at(Level::Info, "NEW NETWORK BLOCK: "), 2u);
}

TEST_F(LoopTest, NewTipsFirstJobGoesOutBeforeTheTransactionsAreDecoded) {
  const json t = testing::template_json(100, 3);
  serve(t);
  EXPECT_EQ(loop_->run_pass(), PassEnd::Waited);
  auto seen = outlet_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].clean);
  EXPECT_FALSE(seen[0].data_ready);  // published from the first step of the read
  EXPECT_TRUE(seen[1].data_ready);
  EXPECT_EQ(seen[0].job->template_, seen[1].job->template_);
  const BlockTemplate& tmpl = seen[0].job->tmpl();
  EXPECT_TRUE(tmpl.data_ready.is_open());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(kovan::to_hex(tmpl.transactions[i].data), t["transactions"][i]["data"].get<std::string>());
  }
  // The 50 ms to the full job count from the first one's publication.
  EXPECT_EQ(seen[1].job->created - seen[0].job->created, 50ms);
}

TEST_F(LoopTest, EitherReaderGivesTheSameLinesAndJobs) {
  // The same answer, once as the node writes it and once with an escape in
  // a member nobody reads (which the fast reader leaves to the general one).
  json t = testing::template_json(100, 2);
  const std::string plain = R"({"result":)" + t.dump() + R"(,"error":null,"id":"kovan"})";
  std::string escaped = plain;
  escaped.replace(escaped.find(R"("longpollid":"x")"), 16, R"("longpollid":"\u0078")");
  struct Run {
    std::vector<std::string> lines;
    std::vector<testing::Broadcast> seen;
  };
  auto run = [&](const std::string& body, PassEnd end = PassEnd::Waited) {
    capture_.clear();
    outlet_ = std::make_shared<testing::RecordingOutlet>();
    make_loop(testing::test_config());
    node_->push("getblocktemplate", NodeReply::raw_body(200, body));
    EXPECT_EQ(loop_->run_pass(), end);
    Run r;
    r.seen = outlet_->seen();
    for (const auto& line : capture_.lines()) {
      std::string text = line.message;
      // Job ids start with the time, which moved between the runs.
      for (const auto& b : r.seen) {
        if (auto at = text.find(b.job->job_id); at != std::string::npos) text.replace(at, 8, "<time>");
      }
      r.lines.push_back(text);
    }
    return r;
  };
  const Run fast = run(plain);
  const Run general = run(escaped);
  EXPECT_FALSE(fast.seen.at(0).data_ready);
  EXPECT_TRUE(general.seen.at(0).data_ready);
  ASSERT_EQ(fast.seen.size(), general.seen.size());
  for (size_t i = 0; i < fast.seen.size(); ++i) {
    const Job& a = *fast.seen[i].job;
    const Job& b = *general.seen[i].job;
    EXPECT_EQ(fast.seen[i].clean, general.seen[i].clean);
    EXPECT_EQ(a.job_id.substr(8), b.job_id.substr(8));  // the time prefix differs
    EXPECT_EQ(a.coinbase.coinb1, b.coinbase.coinb1);
    EXPECT_EQ(a.coinbase.coinb2, b.coinbase.coinb2);
    EXPECT_EQ(a.coinbase_empty.coinb2, b.coinbase_empty.coinb2);
    EXPECT_EQ(a.merkle_branch, b.merkle_branch);
    EXPECT_TRUE(same_template(a.tmpl(), b.tmpl()));
  }
  EXPECT_EQ(fast.lines, general.lines);

  // A refusal reads the general way whatever the reply looks like.
  t["transactions"][1].erase("fee");
  const Run refused = run(R"({"result":)" + t.dump() + "}", PassEnd::Refused);
  EXPECT_TRUE(refused.seen.empty());
  EXPECT_EQ(last_error_->get(), kMissingFeeRefusal);
}

TEST_F(LoopTest, InitialSyncIsLoggedOncePer300sAndKeepsTheListenerOff) {
  const std::string line = "The node is still in its initial sync; stratum work starts as soon as it finishes.";
  for (int i = 0; i < 301; ++i) serve_error(NodeReply::error(-10, "Bitcoin is downloading blocks..."));
  for (int i = 0; i < 300; ++i) EXPECT_EQ(loop_->run_pass(), PassEnd::FetchFailed);
  // 300 passes of one second: the first line, then 299 at debug.
  EXPECT_EQ(lines_at(Level::Info, line), 1u);
  EXPECT_EQ(lines_at(Level::Debug, line), 299u);
  EXPECT_EQ(last_error_->get(), "Waiting for the node to finish its initial sync");
  // 300 whole seconds after the first line it is logged again.
  loop_->run_pass();
  EXPECT_EQ(lines_at(Level::Info, line), 2u);
  EXPECT_EQ(listener_starts_, 0);
  EXPECT_TRUE(outlet_->seen().empty());
  EXPECT_TRUE(waits_.empty());

  serve(testing::template_json());
  loop_->run_pass();
  serve(testing::template_json());
  loop_->run_pass();
  EXPECT_EQ(lines_at(Level::Info, "Template fetch from http://127.0.0.1:8332 is working again."), 1u);
  EXPECT_FALSE(last_error_->get().has_value());
  EXPECT_EQ(listener_starts_, 1);
}

TEST_F(LoopTest, FetchErrorsAreLoggedAgainWhenTheTextChangesAndHideCredentials) {
  auto cfg = testing::test_config();
  cfg->bitcoind.rpcurl = "http://alice:s3cret@127.0.0.1:8332/";
  make_loop(cfg);
  serve_error(NodeReply::transport("connection refused"));
  serve_error(NodeReply::transport("connection refused"));
  serve_error(NodeReply::transport("timed out"));
  serve_error(NodeReply::transport("connection refused"));
  for (int i = 0; i < 4; ++i) loop_->run_pass();

  const std::string refused =
      "Could not fetch new template from http://***@127.0.0.1:8332/! (rpc transport: connection refused)";
  EXPECT_EQ(lines_at(Level::Error, refused), 2u);
  EXPECT_EQ(lines_at(Level::Debug, refused), 1u);
  EXPECT_EQ(lines_at(Level::Error, "(rpc transport: timed out)"), 1u);
  EXPECT_EQ(last_error_->get(), "Could not fetch new template!");
  EXPECT_FALSE(capture_.contains("s3cret"));
  // Each failed pass sleeps one second.
  serve(testing::template_json());
  loop_->run_pass();
  EXPECT_EQ(lines_at(Level::Info, "Template fetch from http://***@127.0.0.1:8332/ is working again."), 1u);
}

// The same failure over and over: after the error line, a warn line a
// minute counts the attempts, so a node that stays unreachable is never
// silent for long.
TEST_F(LoopTest, RepeatedFetchFailuresAreCountedAtWarnLevelEveryMinute) {
  for (int i = 0; i < 121; ++i) serve_error(NodeReply::transport("connection refused"));
  for (int i = 0; i < 121; ++i) EXPECT_EQ(loop_->run_pass(), PassEnd::FetchFailed);
  EXPECT_EQ(lines_at(Level::Error, "Could not fetch new template from"), 1u);
  EXPECT_EQ(lines_at(Level::Warn,
                     "Template fetch from http://127.0.0.1:8332 is still failing: 61 failed attempts since the last "
                     "good one (rpc transport: connection refused)"),
            1u);
  EXPECT_EQ(lines_at(Level::Warn, "is still failing: 121 failed attempts"), 1u);
  EXPECT_EQ(lines_at(Level::Debug, "Could not fetch new template from"), 118u);

  // A good fetch starts the count again.
  serve(testing::template_json());
  loop_->run_pass();
  for (int i = 0; i < 61; ++i) serve_error(NodeReply::transport("connection refused"));
  for (int i = 0; i < 61; ++i) loop_->run_pass();
  EXPECT_EQ(lines_at(Level::Warn, "is still failing: 61 failed attempts"), 2u);
}

TEST_F(LoopTest, RefusalsForMissingDataRepeatEveryFetchOthersOncePerText) {
  json missing = testing::template_json();
  missing.erase("bits");
  json no_fee = testing::template_json();
  no_fee["transactions"][0].erase("fee");
  for (int i = 0; i < 3; ++i) serve(missing);
  for (int i = 0; i < 3; ++i) serve(no_fee);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(loop_->run_pass(), PassEnd::Refused);

  EXPECT_EQ(lines_at(Level::Error, "Missing data from GBT JSON (bits)"), 3u);
  const std::string fee = std::string("template refused: ") + kMissingFeeRefusal;
  EXPECT_EQ(lines_at(Level::Error, fee), 1u);
  EXPECT_EQ(lines_at(Level::Debug, fee), 2u);
  EXPECT_EQ(last_error_->get(), kMissingFeeRefusal);

  // A good template clears the status and the remembered refusal.
  serve(testing::template_json());
  serve(no_fee);
  loop_->run_pass();
  EXPECT_FALSE(last_error_->get().has_value());
  loop_->run_pass();
  EXPECT_EQ(lines_at(Level::Error, fee), 2u);
  EXPECT_EQ(listener_starts_, 1);
}

TEST_F(LoopTest, PendingNotificationOnTheOldTipRefetchesEvery250msForAtMost4s) {
  const json t = testing::template_json(200, 1);
  serve(t);
  wake_with(TemplateWake::block_event(std::nullopt), 3s);
  loop_->run_pass();
  EXPECT_EQ(lines_at(Level::Info, "NEW NETWORK BLOCK NOTIFICATION RECEIVED"), 1u);
  EXPECT_TRUE(loop_->notification_pending());
  ASSERT_EQ(outlet_->seen().size(), 2u);

  // 0, 0.25, ..., 4.0 s after the notification: no publication, no warning.
  for (int i = 0; i <= 16; ++i) {
    serve(t);
    ASSERT_EQ(loop_->run_pass(), PassEnd::Deferred) << i;
  }
  EXPECT_EQ(lines_at(Level::Warn, "new block notification"), 0u);
  // 4.25 s: the warning; the pending flag goes.
  serve(t);
  EXPECT_EQ(loop_->run_pass(), PassEnd::Deferred);
  EXPECT_EQ(lines_at(Level::Warn,
                     "We received a new block notification, however after 4 seconds we did not see a new block."),
            1u);
  EXPECT_FALSE(loop_->notification_pending());
  EXPECT_EQ(outlet_->seen().size(), 2u);
  EXPECT_EQ(waits_.size(), 1u);

  serve(t);
  EXPECT_EQ(loop_->run_pass(), PassEnd::Waited);
  EXPECT_EQ(outlet_->seen().size(), 3u);
  EXPECT_EQ(lines_at(Level::Info, "Updating standard stratum job for block 200"), 1u);
}

TEST_F(LoopTest, PendingNotificationEndsWithTheNewTip) {
  serve(testing::template_json(300, 0));
  wake_with(TemplateWake::block_event(std::nullopt), 10s);
  loop_->run_pass();
  serve(testing::template_json(300, 0));
  EXPECT_EQ(loop_->run_pass(), PassEnd::Deferred);
  serve(testing::template_json(301, 0));
  EXPECT_EQ(loop_->run_pass(), PassEnd::Waited);
  EXPECT_FALSE(loop_->notification_pending());
  EXPECT_EQ(outlet_->seen().size(), 4u);
}

TEST_F(LoopTest, BlockEventsThatCannotMeanANewTipAreIgnored) {
  const json t = testing::template_json(400, 0);
  const std::string tip = t["previousblockhash"];
  struct Case {
    const char* name;
    TemplateWake wake;
    std::chrono::nanoseconds after_new_tip;
    bool pending;
    const char* line;
  };
  // The publication of the new tip sleeps 50 ms before its wait starts.
  const std::vector<Case> cases = {
      {"served tip", TemplateWake::block_event(tip), 10s, false, "block notification for the tip already served ("},
      {"within 2.5 s", TemplateWake::block_event(std::nullopt), 1s, false,
       "block notification within 2.5 s of the last block change; ignored"},
      {"just under 2.5 s", TemplateWake::block_event(std::string(64, 'a')), 2449ms, false,
       "block notification within 2.5 s of the last block change; ignored"},
      {"at 2.5 s", TemplateWake::block_event(std::nullopt), 2450ms, true, "NEW NETWORK BLOCK NOTIFICATION RECEIVED"},
      {"after 3 s", TemplateWake::block_event(std::string(64, 'b')), 3s, true,
       "NEW NETWORK BLOCK NOTIFICATION RECEIVED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    capture_.clear();
    serve(t);
    wake_with(c.wake, c.after_new_tip);
    loop_->run_pass();
    EXPECT_EQ(loop_->notification_pending(), c.pending);
    EXPECT_TRUE(capture_.contains(c.line));
  }
}

// A flood of block events that cannot mean a new tip (a pool's block
// notifications, a notify hook called in a loop) fetches and publishes
// nothing: the wait goes on to the end of the interval it began with, and
// the regular update then comes on time.
TEST_F(LoopTest, IgnoredBlockEventsNeitherFetchNorPublish) {
  const json t = testing::template_json(450, 1);
  const std::string tip = t["previousblockhash"];
  serve(t);
  // 2,000 events within the quiet period after the new tip, half of them
  // naming the tip already served.
  for (int i = 0; i < 2000; ++i) {
    wake_with(TemplateWake::block_event(i % 2 == 0 ? std::optional<std::string>(tip) : std::nullopt), 1ms);
  }
  EXPECT_EQ(loop_->run_pass(), PassEnd::Waited);
  EXPECT_EQ(outlet_->seen().size(), 2u);
  EXPECT_EQ(node_->count("getblocktemplate"), 1u);
  EXPECT_EQ(lines_at(Level::Debug, "; ignored"), 2000u);
  EXPECT_FALSE(loop_->notification_pending());
  // Each wait asked only for what was left of the 40 s.
  ASSERT_EQ(waits_.size(), 2001u);
  EXPECT_EQ(waits_.front(), 40s);
  EXPECT_EQ(waits_.back(), 40s - 2000ms);

  // The interval ran out: one standard publication.
  serve(t);
  EXPECT_EQ(loop_->run_pass(), PassEnd::Waited);
  EXPECT_EQ(outlet_->seen().size(), 3u);
  EXPECT_EQ(lines_at(Level::Info, "Updating standard stratum job for block 450"), 1u);

  // The signal takes a refresh request together with an event: when the
  // pool's decisions changed, the ignored event still leads to the rebuild.
  serve(t);
  wake_with(TemplateWake::block_event(tip), 1ms);
  on_wait_ = [this] { pool_->set_params(testing::pool_params_v1()); };
  EXPECT_EQ(loop_->run_pass(), PassEnd::Waited);
  on_wait_ = nullptr;
  EXPECT_EQ(outlet_->seen().size(), 4u);
  serve(t);
  EXPECT_EQ(loop_->run_pass(), PassEnd::Waited);
  EXPECT_EQ(coinbasers_.size(), 1u) << "rebuilt 1 ms after the last publication: the pool state changed";
  EXPECT_EQ(node_->count("getblocktemplate"), 4u);
}

// Standard publications on one tip keep a floor between them unless what the
// pool decides for jobs changed. (The loop's own paths never come closer
// than the floor; an interval below it shows the guard.)
TEST_F(LoopTest, StandardPublicationsKeepAFloorUnlessThePoolStateChanged) {
  auto cfg = testing::test_config();
  cfg->bitcoind.work_update_seconds = 1;
  make_loop(cfg);
  const json t = testing::template_json(460, 0);
  for (int i = 0; i < 5; ++i) serve(t);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(loop_->run_pass(), PassEnd::Waited);
  // Published at 0 s (two jobs), skipped at 1.05, 2.05 and 3.05 s, published
  // at 4.05 s.
  EXPECT_EQ(outlet_->seen().size(), 3u);
  EXPECT_EQ(lines_at(Level::Debug, "standard job update for block 460"), 3u);

  // A new pool configuration lifts the floor at once.
  pool_->set_params(testing::pool_params_v1());
  serve(t);
  loop_->run_pass();
  EXPECT_EQ(coinbasers_.size(), 1u);
  serve(t);
  loop_->run_pass();
  EXPECT_EQ(coinbasers_.size(), 1u);
  EXPECT_EQ(lines_at(Level::Debug, "standard job update for block 460"), 4u);
}

TEST_F(LoopTest, RefreshOnTheSameTipRebuildsWithCleanJobs) {
  const json t = testing::template_json(500, 1);
  serve(t);
  wake_with(TemplateWake::refresh(), 1s);
  loop_->run_pass();
  EXPECT_TRUE(loop_->urgent());
  EXPECT_TRUE(capture_.contains("Urgent work update triggered"));

  serve(t);
  loop_->run_pass();
  EXPECT_FALSE(loop_->urgent());
  EXPECT_EQ(lines_at(Level::Info, "Rebuilding work on block 500 with clean jobs"), 1u);
  auto seen = outlet_->seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[2].clean);
  EXPECT_TRUE(seen[2].job->new_block);
  EXPECT_FALSE(seen[3].clean);

  // The event after a standard publication is pending: re-fetches publish
  // nothing.
  serve(t);
  wake_with(TemplateWake::block_event(std::nullopt), 10s);
  loop_->run_pass();
  ASSERT_TRUE(loop_->notification_pending());
  serve(t);
  EXPECT_EQ(loop_->run_pass(), PassEnd::Deferred);
  EXPECT_EQ(outlet_->seen().size(), 5u);
}

TEST_F(LoopTest, RefreshSurvivesFailedFetchesAndRefusals) {
  const json t = testing::template_json(510, 0);
  serve(t);
  wake_with(TemplateWake::refresh(), 1s);
  loop_->run_pass();
  ASSERT_TRUE(loop_->urgent());
  serve_error(NodeReply::transport("connection refused"));
  EXPECT_EQ(loop_->run_pass(), PassEnd::FetchFailed);
  json bad = t;
  bad.erase("height");
  serve(bad);
  EXPECT_EQ(loop_->run_pass(), PassEnd::Refused);
  EXPECT_TRUE(loop_->urgent());
  serve(t);
  loop_->run_pass();
  EXPECT_EQ(lines_at(Level::Info, "Rebuilding work on block 510 with clean jobs"), 1u);
  auto seen = outlet_->seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[2].clean);
}

TEST_F(LoopTest, TemplateWithoutTheBlake2bRuleIsWarnedOncePerHeightAndNeverPublished) {
  json t = testing::template_json(600, 0);
  t["rules"] = json::array({"csv", "!segwit"});
  for (int i = 0; i < 3; ++i) serve(t);
  json next = testing::template_json(601, 0);
  next["rules"] = json::array({"csv"});
  serve(next);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(loop_->run_pass(), PassEnd::Waited);

  EXPECT_EQ(lines_at(Level::Warn, "Node does not list the !blake2b rule for block 600;"), 1u);
  EXPECT_EQ(lines_at(Level::Warn, "Node does not list the !blake2b rule for block 601;"), 1u);
  EXPECT_TRUE(outlet_->seen().empty());
  EXPECT_EQ(listener_starts_, 0);
  EXPECT_EQ(waits_.size(), 4u);
  EXPECT_FALSE(last_error_->get().has_value());
  // The tip is remembered, so the same tip with the rule is a standard
  // publication.
  serve(testing::template_json(601, 0));
  loop_->run_pass();
  EXPECT_EQ(lines_at(Level::Info, "Updating standard stratum job for block 601"), 1u);
  EXPECT_EQ(listener_starts_, 1);
}

TEST_F(LoopTest, PooledTemplatesGoToACoinbaserEach) {
  pool_->set_params(testing::pool_params_v1());
  const json t = testing::template_json(700, 1);
  serve(t);
  serve(t);
  loop_->run_pass();
  loop_->run_pass();
  EXPECT_TRUE(outlet_->seen().empty());
  ASSERT_EQ(coinbasers_.size(), 2u);
  EXPECT_TRUE(coinbasers_[0].priority);
  EXPECT_FALSE(coinbasers_[1].priority);
  EXPECT_EQ(coinbasers_[0].generation, 1u);
  EXPECT_EQ(coinbasers_[1].generation, 2u);
  EXPECT_EQ(publish_->generation(), 2u);
  EXPECT_EQ(coinbasers_[0].context, publish_);
  EXPECT_EQ(coinbasers_[0].tmpl->height, 700u);
  EXPECT_EQ(listener_starts_, 1);

  coinbaser_error_ = "Resource temporarily unavailable";
  serve(t);
  loop_->run_pass();
  bool logged = false;
  for (const auto& l : capture_.lines()) {
    logged |= l.level == Level::Error && l.target == "kovan_gateway::publish" &&
              l.message == "could not start the coinbaser thread: Resource temporarily unavailable";
  }
  EXPECT_TRUE(logged);
}

// Bytes the allocator has handed out and not got back (glibc's count).
size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST_F(LoopTest, NeitherTheAnswerNorAnUnusedTemplateIsHeldAcrossTheWait) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not counted by mallinfo2";
#endif
  // One transaction of 2 MB: the answer carries it as 4 MB of hexadecimal,
  // the template as 2 MB of bytes.
  constexpr size_t kTxBytes = size_t{2} << 20;
  struct Case {
    const char* name;
    bool pooled;
    bool blake2b;
    size_t kept;  // what published jobs or a coinbaser rightly keep
  };
  const Case cases[] = {
      {"published", false, true, kTxBytes},
      {"to a coinbaser", true, true, kTxBytes},
      {"without the !blake2b rule", false, false, 0},
  };
  uint32_t height = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pooled) pool_->set_params(testing::pool_params_v1());
    json t = testing::template_json(height++, 0);
    t["transactions"] = json::array({testing::template_tx(1, kTxBytes)});
    if (!c.blake2b) t["rules"] = json::array({"csv", "!segwit"});
    const size_t before = heap_in_use();
    serve(t);
    std::optional<size_t> at_wait;
    long coinbaser_refs = 0;
    on_wait_ = [&] {
      at_wait = heap_in_use();
      if (!coinbasers_.empty()) coinbaser_refs = coinbasers_.back().tmpl.use_count();
    };
    EXPECT_EQ(loop_->run_pass(), PassEnd::Waited);
    on_wait_ = nullptr;
    ASSERT_TRUE(at_wait.has_value());
    const size_t grown = *at_wait > before ? *at_wait - before : 0;
    EXPECT_LT(grown, c.kept + kTxBytes / 4);
    if (c.pooled) {
      EXPECT_EQ(coinbaser_refs, 1);
      coinbasers_.clear();
      pool_->set_params(std::nullopt);
    }
  }
  EXPECT_EQ(outlet_->seen().size(), 2u);
}

TEST_F(LoopTest, PooledFetchesUseThePoolsPayoutScript) {
  // The pool's script breaks the reduced_data limit; mining.pool_address's
  // would not.
  auto params = testing::pool_params_v1();
  params.payout_script = kovan::Bytes(35, 0x51);
  pool_->set_params(params);
  json t = testing::template_json(800, 0);
  t["rules"].push_back("reduced_data");
  serve(t);
  EXPECT_EQ(loop_->run_pass(), PassEnd::Refused);
  EXPECT_EQ(last_error_->get(), kReducedDataRefusal);

  pool_->set_params(std::nullopt);
  serve(t);
  EXPECT_EQ(loop_->run_pass(), PassEnd::Waited);
  EXPECT_EQ(outlet_->seen().size(), 2u);
}

}  // namespace
}  // namespace kovan_gateway

/*
 * Checks block assembly and submission against scripted nodes that record every call. The assembly
 * tests build a job, assemble its block and compare the bytes with a block put together by hand.
 * The submission tests read three outputs: the calls a node received, the captured log lines and
 * the wake event left on the template signal. Except where a real thread is wanted, the body meant
 * for the background thread is held back and run by the test, or not run at all, so the order of
 * calls is fixed. A log capture has to exist before the submission whose lines it checks.
 */
#include "work/submit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "chain/serialize.h"
#include "rpc/testing/scripted_node.h"
#include "util/log.h"
#include "work/publish_testing.h"
#include "work/template_reader.h"

namespace kovan_gateway {
namespace {

using kovan::Bytes;
using kovan::rpc::Json;
using kovan::rpc::NodeReply;
using kovan::rpc::ScriptedNode;

constexpr const char* kHash = "00000000000000000000a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6";

// Builds a job whose template holds `tx_count` transactions, so its full block counts one more for
// the coinbase. The checks are EXPECT because the ASSERT macros return without a value and cannot
// be used in a function that returns a job.
JobPtr make_job(size_t tx_count = 3) {
  auto cfg = testing::test_config();
  JobBuilderState state(cfg);
  auto tmpl = testing::parsed_template(testing::template_json(500, tx_count));
  EXPECT_NE(tmpl, nullptr);
  auto job = build_job(state, tmpl, true, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(job.ok());
  return std::move(job).value();
}

std::array<uint8_t, 164> test_header() {
  std::array<uint8_t, 164> h{};
  // Byte i is i * 7 + 1 modulo 256: 1, 8, 15, then 253 at index 36 and 4 at index 37. As 7 is odd,
  // no value repeats within the 164 bytes, so a swapped or shifted header byte changes the result.
  // Nothing here needs a header with valid fields.
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 7 + 1);
  return h;
}

TEST(AssembleBlock, AFullBlockWaitsForTransactionsStillBeingDecoded) {
  // A new tip's first job is published from the fast reader's first step.
  const std::string reply = R"({"result":)" + testing::template_json(500, 3).dump() + R"(,"error":null})";
  // The read returns a usable template before its transactions are decoded; they become available
  // only with `read->finish()` further down. The job is built in between, which is the state this
  // test needs.
  auto read = FastTemplateRead::read(200, std::string_view(reply), testing::p2wpkh_script());
  ASSERT_NE(read, nullptr);
  JobBuilderState state(testing::test_config());
  auto job = build_job(state, read->tmpl(), true, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(job.ok());
  const auto header = test_header();
  // The empty-block variant needs no transaction: at once.
  EXPECT_TRUE(assemble_block(**job, kSelectionEmpty, 0x2A, header).has_value());

  // The flag is atomic because the test thread polls it while the finder thread may write it.
  // `full` needs no such protection: it is read only after the join.
  std::atomic<bool> done{false};
  std::optional<Bytes> full;
  std::thread finder([&] {
    full = assemble_block(**job, 0x01, 0x2A, header);
    done = true;
  });
  // The pause gives a call that wrongly does not wait the time to finish. A slow machine cannot
  // make the check fail by mistake, since a waiting call stays blocked until `finish()` however
  // long this takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  // This must come before the join: the finder waits for the transactions, so joining first would
  // hang the test.
  read->finish();
  finder.join();
  ASSERT_TRUE(full.has_value());
  auto reference = make_job(3);
  // Cuts both blocks down to their transactions, so the two coinbases need not match. Offsets are
  // in hex characters, two per byte: 328 for the 164-byte header, 2 for the count byte, then twice
  // the coinbase size. The count takes one byte because it is 4, three transactions and the
  // coinbase.
  EXPECT_EQ(kovan::to_hex(*full).substr(2 * header.size() + 2 + 2 * assemble_coinbase((*job)->coinbase).size()),
            kovan::to_hex(*assemble_block(*reference, 0x01, 0x2A, header))
                .substr(2 * header.size() + 2 + 2 * assemble_coinbase(reference->coinbase).size()));
}

TEST(AssembleBlock, FullAndEmptyVariantsCarryHeaderCountCoinbaseAndTransactions) {
  JobPtr job = make_job(3);
  const auto header = test_header();
  for (uint8_t selection : {uint8_t{0x01}, kSelectionEmpty}) {
    SCOPED_TRACE(selection);
    const bool empty = selection == kSelectionEmpty;
    auto block = assemble_block(*job, selection, 0x2A, header);
    ASSERT_TRUE(block.has_value());

    Bytes coinbase = assemble_coinbase(empty ? job->coinbase_empty : job->coinbase);
    // The assembled coinbase carries 0xFF as a placeholder at the marker offset. Checking it first
    // proves that the next line patches the right byte, the one the block must carry as 0x2A.
    ASSERT_EQ(coinbase[(empty ? job->coinbase_empty : job->coinbase).marker_offset], 0xFF);
    coinbase[(empty ? job->coinbase_empty : job->coinbase).marker_offset] = 0x2A;
    Bytes expected(header.begin(), header.end());
    // The count includes the coinbase: 1 for the empty variant, 3 + 1 = 4 for the full one. Both
    // are below 0xFD, so the variable-length count is a single byte.
    expected.push_back(empty ? 1 : 4);
    expected.insert(expected.end(), coinbase.begin(), coinbase.end());
    if (!empty) {
      for (const auto& tx : job->tmpl().transactions) expected.insert(expected.end(), tx.data.begin(), tx.data.end());
    }
    EXPECT_EQ(kovan::to_hex(*block), kovan::to_hex(expected));
  }
}

TEST(AssembleBlock, MarkerOutsideTheCoinbaseGivesNoBlock) {
  JobPtr base = make_job(1);
  auto job = std::make_shared<Job>();
  job->template_ = base->template_;
  job->coinbase = base->coinbase;
  // The offset equals the coinbase size, which is the first index past its end. This is the
  // smallest offset that has to be refused, so an off-by-one in the bounds check would show here.
  job->coinbase.marker_offset = assemble_coinbase(job->coinbase).size();
  EXPECT_FALSE(assemble_block(*job, 0x01, 0, test_header()).has_value());

  kovan::log::Capture capture;
  auto node = std::make_shared<ScriptedNode>();
  SubmitRoute route{node->client(), {}, "", TemplateSignal::create()};
  int started = 0;
  // This starter only counts and reports success. Together with the empty call list it shows that
  // a block which cannot be assembled ends the submission before a thread is started or the node
  // is asked anything.
  submit_block(route, *job, 0x01, 0, test_header(), kHash, [&](std::string, kovan::ThreadBody) {
    ++started;
    return std::optional<std::string>();
  });
  EXPECT_TRUE(capture.contains(std::string("could not assemble the block for ") + kHash));
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(node->calls().empty());
}

// Runs the "submitblock" thread body after submit_block returns, so the
// order of every call is fixed.
struct DeferredThread {
  std::optional<kovan::ThreadBody> body;
  std::string name;
  std::function<void()> at_start;  // runs when the thread is started
  // The returned function keeps a pointer to this object, so the object must outlive the
  // `submit_block` call it is passed to. An empty optional tells the caller that the thread
  // started, although the body is only stored.
  ThreadStarter starter() {
    return [this](std::string n, kovan::ThreadBody b) {
      if (at_start) at_start();
      name = std::move(n);
      // The body is kept until the test calls it. A test that never does so sees only the calls
      // made by `submit_block` itself.
      body = std::move(b);
      return std::optional<std::string>();
    };
  }
};

std::vector<std::string> methods(const ScriptedNode& node) {
  std::vector<std::string> out;
  for (const auto& c : node.calls()) out.push_back(c.method);
  return out;
}

TEST(SubmitBlock, UpstreamThenRedundantThenExtraNodesEachFollowedByPreciousblock) {
  JobPtr job = make_job(2);
  auto upstream = std::make_shared<ScriptedNode>();
  auto extra0 = std::make_shared<ScriptedNode>();
  auto extra1 = std::make_shared<ScriptedNode>();
  for (auto* n : {upstream.get(), extra0.get(), extra1.get()}) n->reply("preciousblock", NodeReply::result(nullptr));
  // The pushed answers are used in order: null for the submission made by `submit_block`, then
  // "duplicate" for the redundant one. This mirrors a node that already has the block when the
  // second connection delivers it.
  upstream->push("submitblock", NodeReply::result(nullptr));
  upstream->push("submitblock", NodeReply::result("duplicate"));
  extra0->reply("submitblock", NodeReply::error(-1, "boom"));
  extra1->reply("submitblock", NodeReply::result("inconclusive"));

  auto signal = TemplateSignal::create();
  SubmitRoute route{upstream->client(), {extra0->client(), extra1->client()}, "", signal};
  kovan::log::Capture capture;
  DeferredThread thread;
  // The second road is started before the upstream node is asked anything.
  std::optional<size_t> upstream_calls_at_start;
  thread.at_start = [&] { upstream_calls_at_start = upstream->calls().size(); };
  const auto header = test_header();
  submit_block(route, *job, 0x01, 12, header, kHash, thread.starter());
  EXPECT_EQ(upstream_calls_at_start, 0u);

  // The miner's thread: one submission and its preciousblock, then the event.
  EXPECT_EQ(methods(*upstream), (std::vector<std::string>{"submitblock", "preciousblock"}));
  EXPECT_TRUE(capture.contains(std::string("Block ") + kHash + " submitted to upstream node successfully!"));
  // A zero wait polls without blocking and takes the event off the signal. The later checks in
  // this test therefore see only events raised after this point.
  EXPECT_EQ(signal->wait_for_wake(std::chrono::nanoseconds(0)), TemplateWake::block_event(std::string(kHash)));

  const auto calls = upstream->calls();
  // The expected bytes come from a separate assembly with the same selection, marker and header,
  // so the request must carry exactly that block as its one hex parameter. The following
  // "preciousblock" call carries the hash text instead.
  const Bytes expected = assemble_block(*job, 0x01, 12, header).value();
  EXPECT_EQ(calls[0].params, Json::array({kovan::to_hex(expected)}));
  EXPECT_EQ(calls[1].params, Json::array({kHash}));
  EXPECT_TRUE(extra0->calls().empty());

  ASSERT_TRUE(thread.body.has_value());
  EXPECT_EQ(thread.name, "submitblock");
  (*thread.body)();
  EXPECT_EQ(methods(*upstream),
            (std::vector<std::string>{"submitblock", "preciousblock", "submitblock", "preciousblock"}));
  EXPECT_TRUE(capture.contains(std::string("Block ") + kHash + " already known to upstream node (redundant)"));
  // The redundant answer was "duplicate", which counts as accepted, so the template loop is woken
  // a second time for the same hash.
  EXPECT_EQ(signal->wait_for_wake(std::chrono::nanoseconds(0)), TemplateWake::block_event(std::string(kHash)));
  EXPECT_EQ(methods(*extra0), (std::vector<std::string>{"submitblock", "preciousblock"}));
  EXPECT_EQ(methods(*extra1), (std::vector<std::string>{"submitblock", "preciousblock"}));
  // The extra node receives the same parameters as the upstream node. Its error does not stop the
  // loop either: the second extra node still gets both of its calls.
  EXPECT_EQ(extra0->calls()[0].params, calls[0].params);
  EXPECT_TRUE(capture.contains(std::string("could not submit block ") + kHash + " to extra node 0: rpc error: "));
  EXPECT_TRUE(capture.contains("extra node 1 rejected our block! (inconclusive)"));
  // Extra nodes never wake the template loop.
  EXPECT_EQ(signal->wait_for_wake(std::chrono::nanoseconds(0)), TemplateWake::timeout());
}

TEST(SubmitBlock, OnlyNullAndExactDuplicateCountAsAccepted) {
  struct Case {
    const char* name;
    NodeReply reply;
    bool accepted;
    std::string line;
  };
  // Each row gives the node's answer, whether it counts as accepted and the line that must be
  // logged. "duplicate-invalid" is there to catch a prefix comparison, since it names a rejected
  // block. An answer that is not text is logged as compact JSON.
  const std::vector<Case> cases = {
      {"null", NodeReply::result(nullptr), true,
       std::string("Block ") + kHash + " submitted to upstream node successfully!"},
      {"duplicate", NodeReply::result("duplicate"), true,
       std::string("Block ") + kHash + " already known to upstream node"},
      {"duplicate prefix", NodeReply::result("duplicate-invalid"), false,
       "upstream node rejected our block! (duplicate-invalid)"},
      {"reason", NodeReply::result("bad-txnmrklroot"), false, "upstream node rejected our block! (bad-txnmrklroot)"},
      {"non-text", NodeReply::result(Json{{"x", 1}}), false, "upstream node rejected our block! ({\"x\":1})"},
      {"transport", NodeReply::transport("connection refused"), false,
       std::string("could not submit block ") + kHash + " to upstream node: rpc transport: connection refused"},
  };
  JobPtr job = make_job(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = std::make_shared<ScriptedNode>();
    node->push("submitblock", c.reply);
    node->reply("preciousblock", NodeReply::error(-5, "Block not found"));
    auto signal = TemplateSignal::create();
    kovan::log::Capture capture;
    DeferredThread thread;
    // The stored thread body is never run here, so the single scripted answer is enough and the
    // log and signal show the outcome of the upstream submission alone.
    submit_block(SubmitRoute{node->client(), {}, "", signal}, *job, 0x01, 0, test_header(), kHash, thread.starter());
    EXPECT_TRUE(capture.contains(c.line));
    // preciousblock follows whatever the outcome; its failure is only debug.
    EXPECT_EQ(methods(*node), (std::vector<std::string>{"submitblock", "preciousblock"}));
    EXPECT_TRUE(capture.contains("preciousblock to upstream node failed: rpc error: "));
    // An accepted block leaves an event carrying its hash. Any other outcome leaves nothing, which
    // a zero wait reports as a timeout.
    const TemplateWake expected = c.accepted ? TemplateWake::block_event(std::string(kHash)) : TemplateWake::timeout();
    EXPECT_EQ(signal->wait_for_wake(std::chrono::nanoseconds(0)), expected);
  }
}

TEST(SubmitBlock, UpstreamTransportFailureLeavesTheRedundantAndExtraSubmissions) {
  JobPtr job = make_job(1);
  auto upstream = std::make_shared<ScriptedNode>();
  auto extra = std::make_shared<ScriptedNode>();
  // The first submission fails in transport and the second one, from the thread body, is accepted.
  // The wake-up must therefore come from the redundant connection.
  upstream->push("submitblock", NodeReply::transport("connection reset by peer"));
  upstream->push("submitblock", NodeReply::result(nullptr));
  upstream->reply("preciousblock", NodeReply::result(nullptr));
  extra->reply("submitblock", NodeReply::result(nullptr));
  extra->reply("preciousblock", NodeReply::result(nullptr));
  auto signal = TemplateSignal::create();
  kovan::log::Capture capture;
  DeferredThread thread;
  submit_block(SubmitRoute{upstream->client(), {extra->client()}, "", signal}, *job, 0x01, 0, test_header(), kHash,
               thread.starter());
  EXPECT_TRUE(capture.contains(std::string("could not submit block ") + kHash +
                               " to upstream node: rpc transport: connection reset by peer"));
  // A failed submission must not wake the template loop. This also proves that the signal is
  // empty, so the event found later comes from the thread body.
  EXPECT_EQ(signal->wait_for_wake(std::chrono::nanoseconds(0)), TemplateWake::timeout());

  ASSERT_TRUE(thread.body.has_value());
  (*thread.body)();
  EXPECT_TRUE(
      capture.contains(std::string("Block ") + kHash + " submitted to upstream node (redundant) successfully!"));
  EXPECT_EQ(signal->wait_for_wake(std::chrono::nanoseconds(0)), TemplateWake::block_event(std::string(kHash)));
  EXPECT_EQ(methods(*extra), (std::vector<std::string>{"submitblock", "preciousblock"}));
  EXPECT_TRUE(capture.contains(std::string("Block ") + kHash + " submitted to extra node 0 successfully!"));
}

TEST(SubmitBlock, FailedThreadStartStillSubmitsUpstream) {
  JobPtr job = make_job(1);
  auto node = std::make_shared<ScriptedNode>();
  node->reply("submitblock", NodeReply::result(nullptr));
  node->reply("preciousblock", NodeReply::result(nullptr));
  kovan::log::Capture capture;
  // The starter returns an error text and drops the body, as when the system has no thread to
  // give. The failure is logged, and the single "submitblock" call is the one made on the calling
  // thread.
  submit_block(
      SubmitRoute{node->client(), {}, "", TemplateSignal::create()}, *job, 0x01, 0, test_header(), kHash,
      [](std::string, kovan::ThreadBody) { return std::optional<std::string>("Resource temporarily unavailable"); });
  EXPECT_TRUE(capture.contains("could not start the redundant submitblock thread: Resource temporarily unavailable"));
  EXPECT_EQ(node->count("submitblock"), 1u);
}

TEST(SubmitBlock, RealThreadReachesTheExtraNode) {
  JobPtr job = make_job(1);
  auto node = std::make_shared<ScriptedNode>();
  auto extra = std::make_shared<ScriptedNode>();
  node->reply("submitblock", NodeReply::result(nullptr));
  extra->reply("submitblock", NodeReply::result(nullptr));
  // No starter is passed, so the default one runs the body on a real thread. The route is a
  // temporary that dies at the end of this statement, so the thread can rely only on its own
  // copies.
  submit_block(SubmitRoute{node->client(), {extra->client()}, "", TemplateSignal::create()}, *job, 0xFF, 0,
               test_header(), kHash);
  // Polls for up to 500 * 10 ms = 5 seconds and stops early on success. It waits for
  // "preciousblock" because that call comes after "submitblock", so once it is seen both counts
  // are final.
  for (int i = 0; i < 500 && extra->count("preciousblock") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(extra->count("submitblock"), 1u);
  EXPECT_EQ(extra->count("preciousblock"), 1u);
}

class SavedSubmission : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and neighbouring tests out of each
    // other's directory. A process id can be reused, so leftovers under the same name are removed
    // before the directory is created.
    dir_ = std::filesystem::temp_directory_path() / ("kovan_submit_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SavedSubmission, WritesTheRequestBeforeTheUpstreamSubmission) {
  JobPtr job = make_job(2);
  auto node = std::make_shared<ScriptedNode>();
  const std::string path = dir_.string() + "/orvel_submitblock_" + kHash + ".json";
  bool saved_first = false;
  node->on("submitblock", [&](const kovan::rpc::NodeCall&) {
    saved_first = std::filesystem::exists(path);
    return NodeReply::result(nullptr);
  });
  // An older, longer file is truncated.
  std::ofstream(path) << std::string(1 << 16, 'x');
  DeferredThread thread;
  submit_block(SubmitRoute{node->client(), {}, dir_.string(), TemplateSignal::create()}, *job, 0xFF, 3, test_header(),
               kHash, thread.starter());
  EXPECT_TRUE(saved_first);

  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string block_hex = kovan::to_hex(assemble_block(*job, 0xFF, 3, test_header()).value());
  // The whole file is compared, so added spaces, a different key order or a final newline would
  // fail.
  EXPECT_EQ(text.str(), std::string("{\"jsonrpc\":\"1.0\",\"id\":\"") + kHash +
                            "\",\"method\":\"submitblock\",\"params\":[\"" + block_hex + "\"]}");
}

TEST_F(SavedSubmission, MissingDirectoryWarnsAndStillSubmits) {
  JobPtr job = make_job(1);
  auto node = std::make_shared<ScriptedNode>();
  node->reply("submitblock", NodeReply::result(nullptr));
  // The parent directory exists but this child is never created, so opening the file fails with
  // the system's "No such file or directory". The submission must log that and still reach the
  // node.
  const std::string missing = (dir_ / "nope").string();
  kovan::log::Capture capture;
  DeferredThread thread;
  submit_block(SubmitRoute{node->client(), {}, missing, TemplateSignal::create()}, *job, 0x01, 0, test_header(), kHash,
               thread.starter());
  EXPECT_TRUE(capture.contains("could not save the block submission to " + missing + "/orvel_submitblock_" + kHash +
                               ".json: No such file or directory"));
  EXPECT_EQ(node->count("submitblock"), 1u);
}

}  // namespace
}  // namespace kovan_gateway

/*
 * Drives the Stratum connection code in two ways. Most tests attach a simulated miner to a fixture
 * server whose own thread serves it, send raw request lines and compare the replies, the reported
 * end of the connection and the log. The steps that need exact control of the connection's fields
 * run on a hand-built connection over a local socket pair, which no thread serves. Time comes from
 * the fixture's clock, so a test moves it and then syncs or wakes the connection to make it look.
 * The order of lines matters throughout: a miner reads everything it was sent, so an unexpected
 * line breaks the next comparison.
 */
#include "stratum/connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <utility>
#include <vector>

#include "stratum/connection_testing.h"
#include "stratum/notify.h"
#include "util/hex.h"
#include "util/log.h"

namespace kovan_gateway::stratum {
namespace {

using testing::MinerEnd;
using testing::ServerFixture;
using testing::test_config;
using testing::with_marker_at;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kSubscribe = R"({"id":1,"method":"mining.subscribe","params":["cgminer/4.9"]})"
                                   "\n";

// Builds the expected mining.notify line from the job itself, so the tests check framing and field
// order against a separately assembled string. In the 4-byte mode four zero bytes end the first
// coinbase part and four more begin the second. The miner puts its extranonces between the parts,
// so both modes give the same length: 8 + 8 bytes, or 4 + 4 + 4 + 4.
std::string notify_for(const Job& job, uint8_t selection, uint8_t e, bool sia4, const std::string& id,
                       const char* nbits, bool clean) {
  const auto c = job_header_commitment(job, selection, e).value();
  return R"({"id":null,"method":"mining.notify","params":[")" + id + R"(",")" + job.prev_commitment.to_hex() +
         R"(","000000)" + kovan::to_hex(c.commitment) + (sia4 ? "00000000" : "") + R"(",")" + (sia4 ? "00000000" : "") +
         R"(",[],"",")" + nbits + R"(",")" + job.ntime + R"(",)" + (clean ? "true" : "false") + "]}";
}

TEST(Connection, SubscribeExchangeByteForByte) {
  ServerFixture f;
  auto job = f.jobs.make();
  f.server->broadcast_job(job, false);
  MinerEnd m(f.server);
  m.send(kSubscribe);
  // The reply carries extranonce1 and the size of extranonce2. Here extranonce1 has four leading
  // zero bytes and the size is 8; the 4-byte mode moves those zeros into the notification instead.
  EXPECT_EQ(m.line(), R"({"error":null,"id":1,"result":[[["mining.notify","b10cf00c1"],)"
                      R"(["mining.set_difficulty","b10cf00c2"]],"00000000b10cf00c",8]})");
  EXPECT_EQ(m.line(), R"({"id":null,"method":"mining.set_difficulty","params":[16384]})");
  // The job was published without the clean flag, yet the first job after subscribing is sent
  // clean.
  EXPECT_EQ(m.line(), notify_for(*job, kSelectionFull, 14, false, job->job_id + "01", "1b03ffff", true));

  auto h = m.handle();
  ASSERT_NE(h, nullptr);
  {
    // The block drops the statistics lock before the next exchange. Held across a wait for a
    // reply, it would stall the connection thread as soon as that thread needs its own statistics.
    auto s = kovan::lock_or_recover(h->stats);
    EXPECT_EQ(s->client_id, 1u);
    EXPECT_EQ(s->remote, m.name());
    EXPECT_EQ(s->user_agent, "cgminer/4.9");
    EXPECT_TRUE(s->subscribed);
    EXPECT_FALSE(s->sia4);
    EXPECT_EQ(s->vardiff, 16384u);
    EXPECT_TRUE(s->subscribed_at.has_value());
  }

  // A second subscribe is ignored: the next line is the sync reply.
  m.send(kSubscribe);
  m.sync();

  // A clean publication is sent as the empty-block variant, the following
  // full job of the same block as the full one without clean_jobs.
  auto next = f.jobs.make(101);
  f.server->broadcast_job(next, true);
  EXPECT_EQ(m.line(), notify_for(*next, kSelectionEmpty, 14, false, "N" + next->job_id + "ff", "1b03ffff", true));
  f.server->broadcast_job(next, false);
  EXPECT_EQ(m.line(), notify_for(*next, kSelectionFull, 14, false, next->job_id + "01", "1b03ffff", false));

  m.close_ours();
  // The connection leaves the registry on its own thread, so the client count is read only after
  // its end has been reported.
  auto end = m.wait_end();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind(), ConnectionEnd::Kind::Io);
  EXPECT_EQ(end->display(), "unexpected end of file");
  EXPECT_EQ(f.server->client_count(), 0u);
}

// A miner that stops reading: its connection blocks in a write, ends when
// the write deadline passes, and meanwhile every other miner gets every new
// job (each connection writes its own notifications).
TEST(Connection, MinerThatStopsReadingEndsAtTheWriteDeadlineAndDelaysNoOther) {
  ServerFixture f;
  // Must be shorter than the 20 s bound of the loop below; the usual 30 s would let the loop give
  // up before the deadline passes.
  f.server->write_timeout = 2s;
  f.server->broadcast_job(f.jobs.make(100), false);
  MinerEnd stuck(f.server, 4096);
  stuck.send(kSubscribe);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stuck.line().has_value());  // reply, difficulty, job: then it stops reading
  MinerEnd other(f.server);
  other.send(kSubscribe);
  // Takes the other miner's first three lines too, so that the loop below starts with a new job as
  // its next notification.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(other.line().has_value());

  // New jobs until the stuck miner's connection has ended (bounded).
  auto next_notify_of = [&](const Job& job) {
    // Skips lines that are not notifications, such as a difficulty change, and judges the first
    // notification it meets. A job that was dropped or arrives out of order therefore fails at
    // once instead of being searched for further on.
    for (auto l = other.line(); l.has_value(); l = other.line()) {
      if (l->find("mining.notify") != std::string::npos) return l->find(job.job_id) != std::string::npos;
    }
    return false;
  };
  // Measured on the real clock, because the fixture's clock does not move in this test.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  uint32_t height = 101;
  size_t jobs_after_stuck_ended = 0, jobs_while_stuck_alive = 0;
  // Each round publishes one job and waits until the other miner has it, so the pace is that of
  // the healthy connection. Three more rounds after the stuck one has ended show that its end
  // disturbs nobody either.
  while (jobs_after_stuck_ended < 3 && std::chrono::steady_clock::now() < limit) {
    if (stuck.done()) {
      ++jobs_after_stuck_ended;
    } else {
      ++jobs_while_stuck_alive;
    }
    auto job = f.jobs.make(height++);
    f.server->broadcast_job(job, false);
    // The height was already advanced when the job was made, hence the minus one.
    ASSERT_TRUE(next_notify_of(*job)) << "job " << height - 1;
  }
  ASSERT_TRUE(stuck.done()) << "the stuck miner was never ended";
  auto end = stuck.wait_end();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind(), ConnectionEnd::Kind::Io);
  EXPECT_TRUE(end->io_error().is_timed_out()) << end->display();
  // A few dozen notifications fill the small buffers; the other miner got
  // many more jobs while the stuck connection waited out its deadline.
  EXPECT_GT(jobs_while_stuck_alive, 200u);
  EXPECT_EQ(f.server->client_count(), 1u);
}

TEST(Connection, FourByteExtranonce2Mode) {
  kovan::log::Capture logs;
  ServerFixture f;
  // Set before the miner subscribes, since the subscribe reply already announces the mode.
  f.server->sia4_all = true;
  auto job = f.jobs.make();
  f.server->broadcast_job(job, true);
  MinerEnd m(f.server);
  m.send(kSubscribe);
  // Four bytes of extranonce1 and a size of 4. Together with the zeros at the end of the first
  // coinbase part, the miner hashes the same eight bytes here as in the 8-byte mode.
  EXPECT_EQ(m.line(), R"({"error":null,"id":1,"result":[[["mining.notify","b10cf00c1"],)"
                      R"(["mining.set_difficulty","b10cf00c2"]],"b10cf00c",4]})");
  EXPECT_EQ(m.line(), R"({"id":null,"method":"mining.set_difficulty","params":[16384]})");
  // After subscribing the full job is sent whatever the clean flag says.
  EXPECT_EQ(m.line(), notify_for(*job, kSelectionFull, 14, true, job->job_id + "01", "1b03ffff", true));
  EXPECT_TRUE(logs.contains(m.name() + ": 4-byte extranonce2 (Obelisk SC1 mode: switch on for all miners); "
                                       "\"cgminer/4.9\""));
  EXPECT_TRUE(kovan::lock_or_recover(m.handle()->stats)->sia4);
}

TEST(Connection, MalformedRequestsEndTheConnectionWithoutReply) {
  // Each pair is a request line and the exact reason the connection must end with. A single
  // leading space is enough to be refused as not an object. The 40,000 open brackets must be
  // stopped by the depth limit and not by exhausting the stack. The long id has 63 characters,
  // which with its two quotes makes 65 as compact JSON.
  const std::string cases[][2] = {
      {" {\"id\":1,\"method\":\"mining.subscribe\",\"params\":[]}", kNotAnObject},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 5555 23334", kNotAnObject},
      {"{\"id\":1,\"method\":\"x\",\"params\":" + std::string(40'000, '['), "bad JSON: nesting deeper than 32 levels"},
      {R"({"id":1,"params":[]})", kNoMethod},
      {R"({"id":1,"method":[],"params":[]})", kMethodNotString},
      {R"({"id":1,"method":"","params":[]})", kEmptyMethod},
      {R"({"method":"mining.subscribe","params":[]})", kNoId},
      {R"({"id":")" + std::string(63, 'x') + R"(","method":"mining.subscribe","params":[]})", kIdTooLong},
      {R"({"id":1,"method":"mining.subscribe"})", kNoParams},
      {R"({"id":1,"method":"mining.configure","params":[["version-rolling"]]})", kConfigureNoOptions},
      {R"({"id":1,"method":"mining.configure","params":{}})", kConfigureNoList},
  };
  kovan::log::Capture logs;
  ServerFixture f;
  for (const auto& [line, text] : cases) {
    MinerEnd m(f.server);
    // Ends the line with "\r\n", so the expected reasons also show that the "\r" does not become
    // part of the request.
    m.send(line + "\r\n");
    EXPECT_TRUE(m.closed_silently()) << line.substr(0, 80);
    auto end = m.wait_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->kind(), ConnectionEnd::Kind::Protocol);
    EXPECT_EQ(end->text(), text);
    EXPECT_TRUE(logs.contains("Stratum client connection closed. (Some(Protocol(\"" + text + "\")))")) << text;
  }
  EXPECT_EQ(f.server->client_count(), 0u);
}

TEST(Connection, LinesAcrossReadsAndBlankLines) {
  ServerFixture f;
  MinerEnd m(f.server);
  // Two requests in one write, then one split over two writes, with blank
  // lines and a lone "\r" in between.
  m.send(
      "{\"id\":1,\"method\":\"a\",\"params\":[]}\n\r\n\n{\"id\":null,\"method\":\"b\",\"params\":[]}\r\n\r\n{\"id\":");
  EXPECT_EQ(m.line(), R"({"error":[-3,"Method not found",null],"id":1,"result":null})");
  // An id of null is a valid id and is echoed, whereas a request with no id at all ends the
  // connection.
  EXPECT_EQ(m.line(), R"({"error":[-3,"Method not found",null],"id":null,"result":null})");
  m.send("3,\"method\":\"c\",\"params\":5}\n");
  // The third request arrived in two writes, so its first half had to be kept between reads. Its
  // params are a number, which does not matter for an unknown method: it is still answered.
  EXPECT_EQ(m.line(), R"({"error":[-3,"Method not found",null],"id":3,"result":null})");
}

TEST(Connection, ReadBufferLimit) {
  // A request line whose bytes, "\n" included, number `total`.
  auto request_of = [](size_t total) {
    // The fixed parts take 32 + 4 = 36 bytes and the padding fills the rest, so a total of 100
    // gets 64 letters. A total below 36 would wrap the unsigned subtraction.
    const std::string head = R"({"id":7,"method":"x","params":[")";
    const std::string tail = "\"]}\n";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  ServerFixture f;
  {
    MinerEnd m(f.server);
    m.send(request_of(kMaxPendingInput));
    EXPECT_EQ(m.line(), R"({"error":[-3,"Method not found",null],"id":7,"result":null})");
  }
  {
    MinerEnd m(f.server);
    // One byte over the limit, with the "\n" counted: the line above fills the buffer exactly and
    // is answered, this one ends the connection without a reply.
    m.send(request_of(kMaxPendingInput + 1));
    EXPECT_TRUE(m.closed_silently());
    auto end = m.wait_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->text(), kReadOverrun);
  }
}

TEST(Connection, AuthorizeAndConfigure) {
  kovan::log::Capture logs;
  auto cfg = test_config();
  cfg->stratum.require_address_username = true;
  ServerFixture f(cfg);
  MinerEnd m(f.server);
  m.send("{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"not-an-address\\u0007.w\",\"x\"]}\n");
  EXPECT_EQ(m.line(), R"({"error":[24,"unauthorized-worker",null],"id":2,"result":false})");
  EXPECT_TRUE(logs.contains("Refusing authorization of \"not-an-address?.w\" from " + m.name()));
  // The name is recorded although it was refused, and with its control character intact; only the
  // log line replaces that character with "?".
  EXPECT_EQ(kovan::lock_or_recover(m.handle()->stats)->username, "not-an-address\a.w");

  m.send(R"({"id":3,"method":"mining.configure","params":[["version-rolling","minimum-difficulty","x"],{}]})"
         "\n");
  // Only the known extensions are answered, both declined, and "x" is left out. The reply also
  // shows that a refused authorization does not end the connection.
  EXPECT_EQ(m.line(), R"({"error":null,"id":3,"result":{"version-rolling":false,"minimum-difficulty":false}})");

  // A second server with the default settings accepts a name that is no address. The 300
  // characters are cut to the 191 a connection keeps, and the string id comes back with its
  // quotes.
  ServerFixture open;
  MinerEnd n(open.server);
  const std::string long_name(300, 'n');
  n.send(R"({"id":"a","method":"mining.authorize","params":[")" + long_name + R"(",""]})" + "\n");
  EXPECT_EQ(n.line(), R"({"error":null,"id":"a","result":true})");
  EXPECT_EQ(kovan::lock_or_recover(n.handle()->stats)->username, std::string(191, 'n'));
}

TEST(Connection, Sc1WorkerNameReconnectsOnceIntoFourByteMode) {
  kovan::log::Capture logs;
  ServerFixture f;
  {
    MinerEnd m(f.server);
    m.send(kSubscribe);
    ASSERT_TRUE(m.line().has_value());  // 8-byte mode
    ASSERT_TRUE(m.line().has_value());  // difficulty
    // The prefix is looked for in the part after the dot and regardless of case, so "SC1x"
    // matches.
    m.send(R"({"id":2,"method":"mining.authorize","params":["name.SC1x","x"]})"
           "\n");
    // The authorization is answered before the connection ends, so the miner does not take the
    // disconnect for a refusal.
    EXPECT_EQ(m.line(), R"({"error":null,"id":2,"result":true})");
    EXPECT_TRUE(m.closed_silently());
    auto end = m.wait_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->text(), "reconnecting for the 4-byte extranonce2 (its worker name starts with sc1)");
    EXPECT_TRUE(
        logs.contains(": needs the 4-byte extranonce2 (its worker name starts with sc1); remembered, "
                      "reconnecting it once"));
  }
  // Uses the same server, because the learned address lives there and not in the connection that
  // has ended.
  MinerEnd again(f.server);
  again.send(kSubscribe);
  auto reply = again.line();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->ends_with(R"("b10cf00f",4]})")) << *reply;  // client id 2
  ASSERT_TRUE(again.line().has_value());                         // difficulty, written after the log line
  EXPECT_TRUE(logs.contains("(Obelisk SC1 mode: learned for this address)"));
  again.send(R"({"id":2,"method":"mining.authorize","params":["name.SC1x","x"]})"
             "\n");
  // The same worker name no longer triggers a reconnect once the connection runs in the 4-byte
  // mode. Without that condition the miner would reconnect forever.
  EXPECT_EQ(again.line(), R"({"error":null,"id":2,"result":true})");
  again.sync();  // still connected
}

TEST(Connection, NiceHashFingerprintRaisesTheDifficulty) {
  struct Case {
    const char* agent;
    uint64_t diff;
  } cases[] = {{"NiceHash/1.0", 524288}, {"nicehash/1.0", 16384}};
  // The user agent is matched with its exact case: the first agent starts at 524288, 32 times the
  // usual 16384, and the lower-case one keeps 16384. Each case has its own server, so nothing
  // carries over.
  for (const auto& c : cases) {
    ServerFixture f;
    MinerEnd m(f.server);
    m.send(std::string(R"({"id":1,"method":"mining.subscribe","params":[")") + c.agent + "\"]}\n");
    ASSERT_TRUE(m.line().has_value());
    EXPECT_EQ(m.line(), fmt::format(R"({{"id":null,"method":"mining.set_difficulty","params":[{}]}})", c.diff));
  }
}

TEST(Connection, IdleKickAtTheFirstCheckAfterTheLimit) {
  kovan::log::Capture logs;
  ServerFixture f;  // idle_timeout_no_subscribe = 15
  MinerEnd m(f.server);
  ASSERT_NE(m.handle(), nullptr);
  // Checks run at 10 s, 21.15 s, 32.3 s...: the one at 10 s passes, the
  // one at 21.15 s kicks.
  f.clock.advance(10s);
  m.sync();
  // 10 s + 11.149 s is 1 ms before the second check. The 15 s limit has long passed, but a kick
  // happens only at a check, so the connection must still answer.
  f.clock.advance(11'149ms);
  m.sync();
  f.clock.advance(1ms);
  // Wakes the connection instead of syncing, because the kick leaves no reply to wait for.
  m.handle()->wake();
  EXPECT_TRUE(m.closed_silently());
  auto end = m.wait_end();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->display(), "idle: not subscribing");
  EXPECT_TRUE(logs.contains("Kicking client " + m.name() + " () for not subscribing for more than 15 seconds"));
}

TEST(Connection, IdleKicksOfSubscribedMiners) {
  auto cfg = test_config();
  cfg->stratum.idle_timeout_no_shares = 30;
  ServerFixture f(cfg);
  MinerEnd m(f.server);
  m.send(kSubscribe);
  ASSERT_TRUE(m.line().has_value());
  ASSERT_TRUE(m.line().has_value());
  f.clock.advance(10s);
  // No job was published, so subscribing gave only two lines. The default 15 s limit for not
  // subscribing no longer applies to this miner, which is why the check at 21.15 s passes.
  m.sync();
  f.clock.advance(11'150ms);
  m.sync();  // 21.15 s: fine
  f.clock.advance(11'150ms);
  m.handle()->wake();  // 32.3 s: no accepted share for more than 30 s
  EXPECT_TRUE(m.closed_silently());
  auto end = m.wait_end();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->display(), "idle: submitting no accepted share");
}

TEST(Connection, HashrateSampleEveryMinute) {
  auto cfg = test_config();
  // Turned off because the miner never subscribes and would otherwise be kicked during the 61 s
  // step.
  cfg->stratum.idle_timeout_no_subscribe = 0;
  ServerFixture f(cfg);
  MinerEnd m(f.server);
  auto h = m.handle();
  ASSERT_NE(h, nullptr);
  f.clock.advance(61s);
  m.sync();
  // The lock is held to the end of the test but released before the miner and the server are torn
  // down, since locals are destroyed in reverse order.
  auto s = kovan::lock_or_recover(h->stats);
  ASSERT_TRUE(s->sample_at.has_value());
  // The window has its true length of 61 s, not the nominal 60, so a rate computed from the sample
  // stays right when the loop wakes late.
  EXPECT_EQ(s->sample_window, std::chrono::duration_cast<kovan::SteadyTime::duration>(61s));
  EXPECT_EQ(s->sample_diff, 0u);
}

TEST(Connection, KillRequestEndsTheConnection) {
  ServerFixture f;
  MinerEnd m(f.server);
  auto h = m.handle();
  ASSERT_NE(h, nullptr);
  // The lock is a temporary that ends with this statement, so it is not held while the server
  // looks for the client.
  const uint64_t id = kovan::lock_or_recover(h->stats)->client_id;
  EXPECT_TRUE(f.server->disconnect_client(id));
  EXPECT_TRUE(m.closed_silently());
  auto end = m.wait_end();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind(), ConnectionEnd::Kind::Killed);
  EXPECT_EQ(f.server->client_count(), 0u);
}

TEST(Connection, FailedNotificationEndsTheConnection) {
  ServerFixture f;
  // Publishing this job succeeds; it fails only when the connection builds the notification, so no
  // part of a line reaches the miner.
  auto bad = with_marker_at(f.jobs.make(), 100000);
  MinerEnd m(f.server);
  m.send(kSubscribe);
  ASSERT_TRUE(m.line().has_value());
  ASSERT_TRUE(m.line().has_value());
  f.server->broadcast_job(bad, false);
  EXPECT_TRUE(m.closed_silently());
  auto end = m.wait_end();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->display(), "job has no coinbase for the selection");
}

// A connection built by hand over a local socket pair, for the steps the
// request loop runs: its fields are set directly, nothing serves it.
struct BareConnection {
  // Uses EXPECT throughout, because the ASSERT macros return from the function and cannot be used
  // in a constructor. The handle is made here and never registered with the server, but it must
  // exist: the statistics are reached through it.
  explicit BareConnection(std::shared_ptr<config::Config> cfg = test_config()) : f(std::move(cfg)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    far = kovan::net::OwnedFd(fds[1]);
    auto stream = kovan::net::PolledStream::create(kovan::net::OwnedFd(fds[0]));
    EXPECT_TRUE(stream.ok());
    conn = std::make_unique<StratumConnection>(std::move(stream).value(), f.server);
    conn->handle = std::make_shared<ClientHandle>(nullptr, ClientStats{});
    conn->peer = "127.0.0.9:4000";
    conn->peer_ip = PeerIp::v4({127, 0, 0, 9});
    conn->connected_at = f.clock.steady();
  }
  // Declared first so that it is built before the connection that uses its server, and destroyed
  // after it.
  ServerFixture f;
  kovan::net::OwnedFd far;
  std::unique_ptr<StratumConnection> conn;
};

TEST(SlotDifficulty, EachSlotKeepsItsLastDifficulty) {
  SlotDifficulty slots;
  // Indexing a non-const table gives a proxy that can be assigned, a const one gives the optional
  // value directly. The test reads through both.
  EXPECT_EQ(slots[0], std::nullopt);
  EXPECT_EQ(std::as_const(slots)[255], std::nullopt);
  slots[3] = 16384;
  slots[4] = 16384;
  slots[5] = 0;  // a value like any other
  EXPECT_EQ(slots[3], 16384u);
  EXPECT_EQ(std::as_const(slots)[4], 16384u);
  EXPECT_EQ(std::as_const(slots)[5], 0u);
  EXPECT_EQ(std::as_const(slots)[6], std::nullopt);
  // Slots 3 and 4 share one entry for 16384 and slot 5 holds 0, so two values are stored. The next
  // write must move slot 3 alone and leave the entry that slot 4 still uses.
  EXPECT_EQ(slots.distinct(), 2u);
  slots[3] = 32768;
  EXPECT_EQ(slots[3], 32768u);
  EXPECT_EQ(slots[4], 16384u);

  // Every slot with a difficulty of its own, then overwritten in turn: the
  // table never runs out and never mixes the slots up.
  SlotDifficulty all;
  for (size_t round = 0; round < 3; ++round) {
    // From the second round on, the table is full and each write brings a new value. The entry of
    // the overwritten slot has to be reused, since a one-byte reference can name only 256 entries.
    for (size_t i = 0; i < kJobRingSize; ++i) all[i] = 1000 * round + i + 1;
    for (size_t i = 0; i < kJobRingSize; ++i) ASSERT_EQ(std::as_const(all)[i], 1000 * round + i + 1) << i;
    EXPECT_LE(all.distinct(), kJobRingSize);
  }
  const SlotDifficulty copy = all;
  // Slot 17 in the last round: 1000 * 2 + 17 + 1 = 2018.
  EXPECT_EQ(copy[17], 2018u);
}

// The lines waiting on the far end of a bare connection.
std::vector<std::string> lines_at(const kovan::net::OwnedFd& fd) {
  std::string buf;
  char chunk[4096];
  while (true) {
    pollfd p{fd.get(), POLLIN, 0};
    // Stops once nothing has arrived for 200 ms, so a caller also learns that no further line
    // followed. Text after the last "\n" is dropped.
    if (::poll(&p, 1, 200) != 1) break;
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = buf.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(buf.substr(at, nl - at));
  }
  return out;
}

TEST(Connection, AConnectionThatMissedTheEmptyBlockJobGetsTheFullJobClean) {
  BareConnection b;
  StratumConnection& conn = *b.conn;
  const auto& cfg = b.f.cfg->stratum;
  conn.vardiff = VarDiff::start(16384, cfg.vardiff_target_shares_min, cfg.vardiff_quickdiff_count,
                                cfg.vardiff_quickdiff_delta, b.f.clock.steady());
  // Marks the difficulty as already sent; otherwise a set_difficulty line would come before the
  // job and break the comparison.
  conn.vardiff.sent = conn.vardiff.current;
  conn.subscribed = true;
  auto old_tip = b.f.jobs.make(100);
  b.f.server->broadcast_job(old_tip, false);
  ASSERT_FALSE(notify_current_job(conn).has_value());
  // Not clean, because the connection has notified no job yet and so has no earlier previous block
  // to differ from.
  EXPECT_EQ(lines_at(b.far), std::vector<std::string>{notify_for(*old_tip, kSelectionFull, 14, false,
                                                                 old_tip->job_id + "01", "1b03ffff", false)});

  // A new tip: its empty-block job and then its full job are published
  // before the connection looks.
  auto empty = b.f.jobs.make(101, 2, true);
  auto full = b.f.jobs.make(101, 2, false);
  b.f.server->broadcast_job(empty, true);
  b.f.server->broadcast_job(full, false);
  ASSERT_FALSE(notify_current_job(conn).has_value());
  // One line only: the empty-block job is not replayed. The server's clean flag is false again by
  // now, but the last job this connection sent was on the old tip, so the miner must be told to
  // drop that work.
  EXPECT_EQ(lines_at(b.far), std::vector<std::string>{
                                 notify_for(*full, kSelectionFull, 14, false, full->job_id + "01", "1b03ffff", true)});

  // The next full job on the same tip is not clean.
  auto again = b.f.jobs.make(101, 3, false);
  b.f.server->broadcast_job(again, false);
  ASSERT_FALSE(notify_current_job(conn).has_value());
  EXPECT_EQ(lines_at(b.far), std::vector<std::string>{notify_for(*again, kSelectionFull, 14, false,
                                                                 again->job_id + "01", "1b03ffff", false)});
}

TEST(IdleChecks, KicksInOrderWithStrictLimits) {
  auto cfg = test_config();
  cfg->stratum.idle_timeout_no_subscribe = 15;
  cfg->stratum.idle_timeout_no_shares = 100;
  cfg->stratum.idle_timeout_max_last_work = 50;
  // A limit must be exceeded, not just reached: 15 s passes and 16 s kicks. In the row where the
  // last work kicks, a share at 10 s and a check at 61 s are 51 s apart, over the limit of 50. The
  // row with both due has a last share but an accepted count of 0, so both share checks would fire
  // and the order decides the text.
  struct Case {
    const char* what;
    bool subscribed;
    uint64_t accepted;
    std::optional<int> last_share;  // seconds after connecting
    int now;                        // seconds after connecting
    uint64_t max_last_work;
    std::optional<std::string> kick;
  } cases[] = {
      {"unsubscribed at the limit", false, 0, {}, 15, 50, {}},
      {"unsubscribed past it", false, 0, {}, 16, 50, "not subscribing"},
      {"unsubscribed: share limits do not apply", false, 1, 0, 1000, 50, "not subscribing"},
      {"no share at the limit", true, 0, {}, 100, 50, {}},
      {"no share past it", true, 0, {}, 101, 50, "submitting no accepted share"},
      {"recent share, long connected", true, 1, 60, 110, 50, {}},
      {"last share at the limit", true, 1, 10, 60, 50, {}},
      {"accepted check passes, last work kicks", true, 1, 10, 61, 50, "submitting no share"},
      {"both due: no accepted share first", true, 0, 0, 101, 50, "submitting no accepted share"},
      {"last work off", true, 1, 0, 100'000, 0, {}},
  };
  for (const auto& c : cases) {
    // The server shares this configuration object, so the change reaches the connection built on
    // the next line.
    cfg->stratum.idle_timeout_max_last_work = c.max_last_work;
    BareConnection b(cfg);
    const auto start = b.conn->connected_at;
    b.conn->subscribed = c.subscribed;
    kovan::lock_or_recover(b.conn->handle->stats)->accepted_count = c.accepted;
    if (c.last_share) b.conn->last_share_at = start + std::chrono::seconds(*c.last_share);
    const Flow end = idle_checks(*b.conn, start + std::chrono::seconds(c.now));
    ASSERT_EQ(end.has_value(), c.kick.has_value()) << c.what;
    if (end) {
      EXPECT_EQ(end->kind(), ConnectionEnd::Kind::Idle) << c.what;
      EXPECT_EQ(end->text(), *c.kick) << c.what;
    }
  }
}

TEST(IdleChecks, LastWorkKickIsLogged) {
  kovan::log::Capture logs;
  auto cfg = test_config();
  cfg->stratum.idle_timeout_max_last_work = 50;
  BareConnection b(cfg);
  b.conn->subscribed = true;
  // One character of three bytes that is not ASCII; the log shows it as a single "?".
  b.conn->username = "w\xE2\x80\xAE";
  kovan::lock_or_recover(b.conn->handle->stats)->accepted_count = 3;
  b.conn->last_share_at = b.conn->connected_at;
  const Flow end = idle_checks(*b.conn, b.conn->connected_at + 51s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->display(), "idle: submitting no share");
  EXPECT_TRUE(logs.contains("Kicking client 127.0.0.9:4000 (w?) for submitting no share for more than 50 seconds"));
}

TEST(Reconnect, GoesOnWhenTheAddressCannotBeRemembered) {
  kovan::log::Capture logs;
  {
    // Unknown peer address: nothing to remember, so no reconnect.
    BareConnection b;
    b.conn->peer_ip.reset();
    EXPECT_FALSE(reconnect_for_4byte_extranonce2(*b.conn, "worker name"));
  }
  {
    // A full table of other addresses: the miner would come back in the
    // same mode, so it stays.
    BareConnection b;
    for (size_t i = 0; i < LearnedAddresses::kMaxEntries; ++i) {
      // The index is spread over the last two bytes, so 300 becomes 1 and 44 and every entry is a
      // different address. None of them is the address of the connection under test.
      b.f.server->remember_sia4_address(PeerIp::v4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
    }
    EXPECT_FALSE(reconnect_for_4byte_extranonce2(*b.conn, "worker name"));
    EXPECT_FALSE(b.f.server->recall_sia4_address(*b.conn->peer_ip));
  }
  // Has to come before the last block, which does write this log line.
  EXPECT_FALSE(logs.contains("needs the 4-byte extranonce2"));
  {
    BareConnection b;
    const Flow end = reconnect_for_4byte_extranonce2(*b.conn, "worker name");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->text(), "reconnecting for the 4-byte extranonce2 (worker name)");
    EXPECT_TRUE(b.f.server->recall_sia4_address(*b.conn->peer_ip));
  }
}

TEST(Connection, Sc1WorkerNameStaysWhenTheLearnedTableIsFull) {
  ServerFixture f;
  for (size_t i = 0; i < LearnedAddresses::kMaxEntries; ++i) {
    f.server->remember_sia4_address(PeerIp::v4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
  }
  MinerEnd m(f.server);
  m.send(kSubscribe);
  ASSERT_TRUE(m.line().has_value());
  ASSERT_TRUE(m.line().has_value());
  m.send(R"({"id":2,"method":"mining.authorize","params":["name.sc1","x"]})"
         "\n");
  EXPECT_EQ(m.line(), R"({"error":null,"id":2,"result":true})");
  // The miner matches the prefix but its address found no room, so it stays in the 8-byte mode.
  // Ending the connection here would bring it back in the same mode, again and again.
  m.sync();  // still connected
}

TEST(Connection, NewJobsBeforeSubscribePushNothing) {
  ServerFixture f;
  MinerEnd m(f.server);
  ASSERT_NE(m.handle(), nullptr);
  f.server->broadcast_job(f.jobs.make(), true);
  auto job = f.jobs.make(101);
  f.server->broadcast_job(job, false);
  m.handle()->wake();
  m.sync();  // the reply is the first line: no notification came before it

  // Subscribing sends the current job once; the generations it missed are
  // not replayed.
  m.send(kSubscribe);
  ASSERT_TRUE(m.line().has_value());
  ASSERT_TRUE(m.line().has_value());
  EXPECT_EQ(m.line(), notify_for(*job, kSelectionFull, 14, false, job->job_id + "01", "1b03ffff", true));
  // The sync reply comes directly after the job, so the earlier publications caused no second
  // notification.
  m.sync();
}

}  // namespace
}  // namespace kovan_gateway::stratum

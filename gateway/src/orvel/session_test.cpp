/*
 * Drives pool sessions over loopback sockets against a test pool and checks what reaches the pool,
 * the shared state, the log and the way each session ends. In most tests a session runs on its own
 * thread through SessionRun, while the test thread plays the pool and the Stratum side.
 * Established adds an accepted connection with an installed pool configuration. Because the
 * session works through inbound frames in order, many tests send a probe or a last recognisable
 * message and wait for its effect before they check that earlier frames did nothing. Watchdog
 * tests use a manual clock, so their 30 and 60 second limits take no real time.
 */
#include "orvel/session.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "chain/header.h"
#include "orvel/orvel_thread.h"
#include "orvel/pool_connection.h"
#include "orvel/session_testing.h"
#include "orvel/validation.h"
#include "util/log.h"

namespace kovan_gateway::orvel {
namespace {

using namespace std::chrono_literals;
using kovan::Result;
using kovan::Unit;
using testing::encode_validation_probe;
using testing::make_job;
using testing::make_share;
using testing::PoolFrame;
using testing::PoolHandshake;
using testing::TestPool;
using testing::TestPoolConnection;
using SessionResult = Result<Unit, SessionError>;

// Polls every 2 ms, because the session changes shared state on another thread and gives the test
// no signal. The condition runs many times, so it must not consume anything, such as a pending
// wake. It is tried once more after the limit, so a change during the last sleep still counts.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

OrvelSharedPtr make_shared_state(size_t slots = 8, std::optional<kovan::rpc::RpcClient> node = std::nullopt) {
  return OrvelShared::create(slots, 64, TemplateSignal::create(), std::move(node));
}

// Shortens the waits but keeps the protocol's 30 s and 25 s share limits, which the watchdog test
// relies on. The 20 ms slice matters with a manual clock: advancing it wakes nobody, so the loop
// notices at its next slice.
SessionTiming fast_timing(const kovan::Clock* clock = &kovan::SystemClock::instance()) {
  SessionTiming t;
  t.clock = clock;
  t.max_wait_slice = 20ms;
  t.connect_timeout = 5s;
  t.write_timeout = 5s;
  return t;
}

// One session on its own thread, ended by the test (close the pool side) and
// always joined.
class SessionRun {
 public:
  SessionRun(OrvelSharedPtr shared, SessionSettings settings, SessionTiming timing = fast_timing(),
             Identity identity = Identity::generate())
      : shared_(std::move(shared)), identity_(identity) {
    // Read before the thread starts, so that an increase of the counter after this point counts as
    // new settings for this session, even if it comes while the session is still connecting.
    uint64_t generation = shared_->settings_generation.load();
    // A shared future lets result() and ended() be called repeatedly; a plain future gives its
    // value once.
    future_ = promise_.get_future().share();
    thread_ = std::thread([this, settings, timing, generation] {
      promise_.set_value(connect_pool_session(settings, shared_, identity_, generation, timing));
    });
  }
  // Joining a session that is still running could block for good, so the settings generation is
  // raised first, which makes the loop return Ok. This keeps a test that leaves early through
  // ASSERT from hanging or from destroying a joinable thread.
  ~SessionRun() {
    if (!ended(0ms)) shared_->settings_generation.fetch_add(1);  // ends a loop within one wait slice
    thread_.join();
  }
  bool ended(std::chrono::milliseconds limit = 10s) { return future_.wait_for(limit) == std::future_status::ready; }
  // The result, waiting at most 10 s; the test fails when it does not come.
  SessionResult result() {
    EXPECT_TRUE(ended()) << "the session did not end";
    // Returns an error of its own when the session is still running, because get() would block
    // without limit. The text is unlike the ones the tests expect, so their comparison fails too.
    if (!ended(0ms)) return kovan::Err(SessionError::resolve("session still running"));
    return future_.get();
  }
  const Identity& identity() const { return identity_; }

 private:
  OrvelSharedPtr shared_;
  Identity identity_;
  std::promise<SessionResult> promise_;
  std::shared_future<SessionResult> future_;
  std::thread thread_;
};

std::string error_text(const SessionResult& r) { return r ? std::string("Ok") : r.error().display(); }

// An established session with the pool configuration installed.
struct Established {
  // The long no-message limit of 600 s keeps that watchdog out of tests that are not about it. If
  // the pool never sees a connection, conn stays null, so each test must check it before use.
  explicit Established(bool v3 = false, SessionTiming timing = fast_timing(), size_t slots = 8,
                       std::optional<kovan::rpc::RpcClient> node = std::nullopt, std::chrono::seconds no_message = 600s)
      : shared(make_shared_state(slots, std::move(node))),
        settings(pool.settings(v3, no_message)),
        run(shared, settings, timing) {
    conn = pool.accept();
    EXPECT_TRUE(conn);
    if (!conn) return;
    conn->send_mining(v3 ? testing::pool_config_v3() : testing::pool_config_v1(), true);
    // Waits for the session thread to install the configuration, so a test starts from a known
    // state. That first configuration also leaves a refresh wake pending, which tests that count
    // wakes must take first.
    EXPECT_TRUE(eventually([&] { return shared->pool_params().has_value(); }));
  }
  // The order of these members matters. settings is built from pool, and run from shared and
  // settings, so they are declared in that order. On destruction conn goes first, then run joins
  // its thread, and only then do the shared state and the pool go away.
  TestPool pool;
  OrvelSharedPtr shared;
  SessionSettings settings;
  SessionRun run;
  std::unique_ptr<TestPoolConnection> conn;
};

// ---- Decoding what the gateway sent ----

struct DecodedShare {
  uint8_t slot = 0, selection = 0, flags = 0, exponent = 0;
  std::string username;
  bool job_section = false;
  // Empty optionals mean that the message had no coinbase section, which differs from a section
  // with zero-length halves.
  std::optional<Bytes> coinb1, coinb2;
  uint8_t coinbase_selector = 0;
  std::optional<uint8_t> abw_slot;
  uint32_t height = 0;
};

// Reads a share message as the pool would: a fixed head of 30 bytes, the username up to its NUL, 4
// more bytes, then tagged sections up to the terminator. A message that is too short, has an
// unknown section tag or runs out before the terminator gives nullopt.
std::optional<DecodedShare> decode_share(const Bytes& m) {
  DecodedShare d;
  // 31 bytes are the 30-byte head and at least the NUL of an empty username.
  if (m.size() < 31 || m[0] != kKindShare) return std::nullopt;
  d.slot = m[1];
  d.selection = m[2];
  d.flags = m[3];
  d.exponent = m[4];
  size_t i = 30;
  while (i < m.size() && m[i] != 0) ++i;
  d.username.assign(m.begin() + 30, m.begin() + i);
  // Steps over the username's NUL and the 4 bytes between it and the first section.
  i += 1 + 4;
  while (i < m.size()) {
    uint8_t section = m[i++];
    // Decoding stops here although bytes may follow, since a mining message carries a random tail
    // after its content.
    if (section == kTerminator) return d;
    switch (section) {
      case 0x01: {
        d.job_section = true;
        // The height sits 39 bytes into the section: 32 + 2 + 4 + 1.
        d.height = testing::le32_of(&m[i + 32 + 2 + 4 + 1]);
        // The byte at offset 67 (39 + 4 + 8 + 16) counts the 32-byte entries that close the
        // section. With a count of 2 the section is 68 + 64 = 132 bytes long, and the next line
        // steps over exactly that.
        size_t b = m[i + 32 + 2 + 4 + 1 + 4 + 8 + 4 * 4];
        i += 32 + 2 + 4 + 1 + 4 + 8 + 4 * 4 + 1 + 32 * b;
        break;
      }
      case 0x02: {
        d.coinbase_selector = m[i];
        // Both lengths are 16-bit, low byte first: bytes 2C 01 give 0x2C | 0x100 = 300. The two
        // halves follow the 5 bytes of selector and lengths, back to back.
        size_t l1 = m[i + 1] | m[i + 2] << 8, l2 = m[i + 3] | m[i + 4] << 8;
        d.coinb1 = Bytes(m.begin() + i + 5, m.begin() + i + 5 + l1);
        d.coinb2 = Bytes(m.begin() + i + 5 + l1, m.begin() + i + 5 + l1 + l2);
        i += 5 + l1 + l2;
        break;
      }
      case 0x03:
        i += 17;
        break;
      case 0x04:
        i += 4;
        break;
      case 0x05:
        d.abw_slot = m[i++];
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Gives a default share when nothing arrives or it does not decode, so that the caller's checks
// fail with readable messages instead of reading an empty optional.
DecodedShare next_share(TestPoolConnection& conn) {
  auto f = conn.read_kind(kKindShare);
  EXPECT_TRUE(f) << "no share reached the pool";
  if (!f) return {};
  auto d = decode_share(f->plain);
  EXPECT_TRUE(d) << "share message does not decode";
  return d.value_or(DecodedShare{});
}

// ---- Texts ----

TEST(OrvelSession, DurationAndErrorTexts) {
  // The values sit around the unit changes: 1500 µs is printed in ms, 1500 ns in µs, and zero in
  // ns. 1000000001 ns keeps all nine decimals, so nothing is rounded away.
  struct {
    std::chrono::nanoseconds d;
    const char* text;
  } durations[] = {{60s, "60s"},      {61500ms, "61.5s"},       {30s, "30s"}, {250ms, "250ms"},
                   {1500us, "1.5ms"}, {1500ns, "1.5\xC2\xB5s"}, {0ns, "0ns"}, {1000000001ns, "1.000000001s"}};
  for (auto c : durations) EXPECT_EQ(duration_text(c.d), c.text);

  // The last case has quotes and a newline in the received tag. The tag comes from the pool, so it
  // must appear escaped and cannot start a new log line.
  struct {
    SessionError e;
    const char* text;
  } errors[] = {
      {SessionError::of_io(kovan::IoError::of(kovan::IoKind::TimedOut, "read exceeded its deadline")),
       "io: read exceeded its deadline"},
      {SessionError::of_handshake(ClientError{ClientError::Kind::BadSignature}),
       "handshake: signature verification failed"},
      {SessionError::no_message(60s), "no message from the pool for 60s"},
      {SessionError::no_share_accepted(30s), "no share accepted for 30s"},
      {SessionError::resolve("pool:1: Name or service not known"),
       "could not resolve pool:1: Name or service not known"},
      {SessionError::abw_required(), "ORVEL v3 with anti-block-withholding is required; pool configuration rejected"},
      {SessionError::mode_mismatch("Tovik Pool SOLO", "Evil \"Pool\"\n"),
       "pool mode mismatch: expected \"Tovik Pool SOLO\", received \"Evil \\\"Pool\\\"\\n\""},
  };
  for (const auto& c : errors) EXPECT_EQ(c.e.display(), c.text);
}

TEST(OrvelSession, TimingHook) {
  std::string error;
  SessionTiming t =
      timing_from_env("no_share_accepted=3000,share_run_gap=2500,backoff_base=200,backoff_jitter=0", &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(t.no_share_accepted, 3s);
  EXPECT_EQ(t.share_run_gap, 2500ms);
  EXPECT_EQ(t.backoff_base, 200ms);
  EXPECT_EQ(t.backoff_jitter_ms, 0u);
  EXPECT_EQ(timing_from_env(nullptr).no_share_accepted, 30s);
  // One bad value per rule: a name without '=', an unknown name, a negative number, an exponent
  // form, and digits whose value is too large.
  for (const char* bad :
       {"no_share_accepted", "x=1", "backoff_base=-1", "backoff_base=1e3", "backoff_base=99999999999"}) {
    error.clear();
    SessionTiming d = timing_from_env(bad, &error);
    EXPECT_NE(error, "") << bad;
    EXPECT_EQ(d.backoff_base, 5s) << bad << ": a bad value keeps every default";
  }
}

// ---- Connecting ----

// The pool's host may resolve to several addresses: a refusing first one
// is logged at debug level and the next one is tried.
TEST(OrvelSession, ConnectTriesTheNextAddressWhenOneRefuses) {
  kovan::log::Capture log;
  // A port nothing listens on any more.
  uint16_t closed = 0;
  {
    // Port 0 lets the system pick a free port. The listener closes at the end of this block, so
    // the number is known but connections to it are refused.
    auto l = kovan::net::listen_tcp(kovan::net::SocketAddress::loopback_v4(0));
    ASSERT_TRUE(l.ok());
    closed = kovan::net::local_address(l->get())->port();
  }
  TestPool pool;
  const auto refusing = kovan::net::SocketAddress::loopback_v4(closed);
  const auto accepting = kovan::net::SocketAddress::loopback_v4(pool.port());
  auto connected = connect_first({refusing, accepting}, 2s);
  ASSERT_TRUE(connected.ok()) << connected.error().display();
  // The peer's port shows that the second address was used; success alone would not tell which one
  // answered.
  EXPECT_EQ(kovan::net::peer_address(connected->get())->port(), pool.port());
  EXPECT_EQ(log.count(kovan::log::Level::Debug, "connect to " + refusing.to_string() + " failed: "), 1u);

  // None accepts: the last address's error. No address at all: an error too.
  auto none = connect_first({refusing, refusing}, 2s);
  ASSERT_FALSE(none.ok());
  // The numeric error is checked because callers get the system's own error from the last attempt,
  // not a general "none worked".
  EXPECT_EQ(none.error().os_errno, ECONNREFUSED) << none.error().display();
  EXPECT_FALSE(connect_first({}, 2s).ok());
}

// Each case breaks the handshake at another point. The first two end as I/O errors, the last two
// as handshake errors, so the display text also shows which kind of SessionError was returned.
TEST(OrvelSession, HandshakeFailuresEndTheAttempt) {
  struct {
    PoolHandshake mode;
    const char* text;
  } cases[] = {
      {PoolHandshake::Silent, "io: read exceeded its deadline"},
      {PoolHandshake::CloseAfterHello, "io: connection closed"},
      {PoolHandshake::WrongSigner, "handshake: signature verification failed"},
      {PoolHandshake::NoEcho, "handshake: malformed payload: response does not echo the client's keys"},
  };
  for (const auto& c : cases) {
    TestPool pool;
    auto shared = make_shared_state();
    SessionRun run(shared, pool.settings(false, 1s));
    auto conn = pool.accept(c.mode);
    ASSERT_TRUE(conn);
    EXPECT_EQ(error_text(run.result()), c.text);
  }

  // Nobody listening: the connect error of the only address.
  uint16_t port;
  {
    TestPool gone;
    // The pool's listener goes away with this block, which leaves a port that refuses connections.
    port = gone.port();
  }
  TestPool pool;
  SessionSettings s = pool.settings();
  s.pool_port = port;
  kovan::log::Capture log;
  // Called directly on the test thread, since a refused connection returns without a pool having
  // to act.
  auto r = connect_pool_session(s, make_shared_state(), Identity::generate(), 0, fast_timing());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io: Connection refused (os error 111)");
  EXPECT_TRUE(log.contains(fmt::format("connect to 127.0.0.1:{} failed: Connection refused", port)));
}

TEST(OrvelSession, HelloCarriesAgentIdentityAndResumeRecord) {
  TestPool pool;
  auto shared = make_shared_state();
  ResumeRecord record;
  // Neighbouring bytes differ, so a record sent shifted or in the wrong order would not compare
  // equal.
  for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(i + 7);
  struct {
    bool v3;
    std::optional<ResumeRecord> held;
    // The hello extension goes with protocol version 3, whether or not a resume record is held.
    bool extension;
  } cases[] = {{false, std::nullopt, false}, {true, std::nullopt, true}, {true, record, true}};
  for (const auto& c : cases) {
    *kovan::lock_or_recover(shared->resume_record) = c.held;
    SessionRun run(shared, pool.settings(c.v3));
    auto conn = pool.accept();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->hello().agent, "kovan-gateway/test");
    EXPECT_EQ(conn->hello().identity_sign, run.identity().sign_public);
    EXPECT_EQ(conn->hello().identity_box, run.identity().box_public);
    // The long-term identity keys appear in the hello as they are, while the connection's signing
    // key must be another one.
    EXPECT_NE(conn->hello().connection_sign, run.identity().sign_public) << "a fresh key set per connection";
    EXPECT_EQ(conn->hello().extension, c.extension);
    EXPECT_EQ(conn->hello().resume, c.held);
    // A close between frames of an established session reads as "unexpected end of file". During
    // the handshake the same act gives "connection closed", so the two phases can be told apart by
    // their text.
    conn->close();
    EXPECT_EQ(error_text(run.result()), "io: unexpected end of file");
  }
}

// ---- Pool configuration ----

TEST(OrvelSession, PoolConfigurationInstallsOnlySignedAndChangedParameters) {
  kovan::log::Capture log;
  Established s;
  ASSERT_TRUE(s.conn);
  EXPECT_EQ(s.shared->pool_params()->tag, "Test Pool");
  EXPECT_EQ(s.shared->pool_min_diff.load(), 1024u);
  EXPECT_EQ(kovan::lock_or_recover(s.shared->pool_stats)->motd, "Welcome to the test pool");
  EXPECT_TRUE(log.contains("ORVEL Server MOTD: Welcome to the test pool"));
  EXPECT_TRUE(
      log.contains("ORVEL pool configuration: prime_id 0x00001234, tag Test Pool, min diff 1024, payout "
                   "script 51"));
  auto signal = s.shared->template_signal;
  // Waiting 0 ms takes a pending wake or reports Timeout at once. Taking it here clears the
  // signal, so that the next checks see only later wakes.
  EXPECT_EQ(signal->wait_for_wake(0ms).kind, TemplateWake::Kind::Refresh) << "the first configuration refreshes";

  // The same again: no refresh. A new minimum difficulty: refresh.
  s.conn->send_mining(testing::pool_config_v1(), true);
  // The probe is a barrier. Once its answer is back, the repeated configuration before it has been
  // handled, and the Timeout below really means that no refresh was asked for.
  s.conn->send_mining(encode_validation_probe());
  ASSERT_TRUE(s.conn->read_kind(kKindValidation));
  EXPECT_EQ(signal->wait_for_wake(0ms).kind, TemplateWake::Kind::Timeout);
  s.conn->send_mining(testing::pool_config_v1("Test Pool", 2048), true);
  ASSERT_TRUE(eventually([&] { return s.shared->pool_min_diff.load() == 2048; }));
  EXPECT_EQ(signal->wait_for_wake(0ms).kind, TemplateWake::Kind::Refresh);

  // Unsigned, or of the other version: ignored, the session goes on.
  s.conn->send_mining(testing::pool_config_v1("Unsigned", 4096), false);
  s.conn->send_mining(testing::pool_config_v3("Version 3", 4096), true);
  // This configuration comes last and is the only one of the three that may take effect. When its
  // difficulty shows up, the two before it have been dealt with. 1000 is rounded up to the next
  // power of two, 1024, and differs from the 2048 in force, so a refresh follows.
  s.conn->send_mining(testing::pool_config_v1("Test Pool", 1000), true);
  ASSERT_TRUE(eventually([&] { return s.shared->pool_min_diff.load() == 1024; }));
  EXPECT_TRUE(log.contains("pool configuration was not signed; ignored"));
  EXPECT_TRUE(log.contains("malformed pool configuration; ignored"));
  EXPECT_TRUE(log.contains("pool minimum difficulty 1000 is not a power of two; using 1024"));
  EXPECT_EQ(s.shared->pool_params()->tag, "Test Pool");
  EXPECT_EQ(signal->wait_for_wake(0ms).kind, TemplateWake::Kind::Refresh);
  // The message of the day is logged once, although this session accepted several configurations.
  EXPECT_EQ(log.count("ORVEL Server MOTD"), 1u);
  s.conn->close();
  // A session ended by the pool must return an error; Ok is kept for newly installed settings.
  EXPECT_FALSE(s.run.result());
}

// A payout script no coinbase can pay (the format allows 0 to 83 bytes, a
// coinbase 1 to 64) is refused with an error line; the session goes on and
// mining goes on as without a configuration, also when one was in force.
TEST(OrvelSession, UnpayablePoolConfigurationIsRefused) {
  for (const bool v3 : {false, true}) {
    SCOPED_TRACE(v3 ? "version 3" : "version 1");
    kovan::log::Capture log;
    Established s(v3);
    ASSERT_TRUE(s.conn);
    auto signal = s.shared->template_signal;
    EXPECT_EQ(signal->wait_for_wake(0ms).kind, TemplateWake::Kind::Refresh);
    const std::optional<ResumeRecord> before = *kovan::lock_or_recover(s.shared->resume_record);
    // A record unlike the one held, so that a refused configuration which still stored its record
    // would show up in the comparison with before.
    ResumeRecord other;
    other.fill(0xCD);
    // The lengths are the edges: no script at all, one byte above the 64 that a coinbase can pay,
    // and the format's largest.
    for (size_t length : {size_t{0}, size_t{65}, size_t{83}}) {
      const Bytes script(length, 0x51);
      s.conn->send_mining(v3 ? testing::pool_config_v3("Test Pool", 1024, false, other, 0x1234, script)
                             : testing::pool_config_v1("Test Pool", 1024, 0x1234, script),
                          true);
      const std::string line = fmt::format("pool configuration with a payout script of {} bytes refused", length);
      ASSERT_TRUE(eventually([&] { return log.count(kovan::log::Level::Error, line) == 1; })) << length;
      EXPECT_FALSE(s.shared->pool_params().has_value());
    }
    // The first refusal withdrew the configuration in force and asked for
    // new work; the others had nothing to withdraw. No resume record was
    // taken from them.
    EXPECT_EQ(signal->wait_for_wake(0ms).kind, TemplateWake::Kind::Refresh);
    // Two waits in a row prove a single refresh: the first takes it, the second finds nothing,
    // although three configurations were refused.
    EXPECT_EQ(signal->wait_for_wake(0ms).kind, TemplateWake::Kind::Timeout);
    EXPECT_EQ(*kovan::lock_or_recover(s.shared->resume_record), before);
    // The installed-configuration line was written for the first configuration alone, so the
    // refused ones stop before they are logged as installed.
    EXPECT_EQ(log.count("ORVEL pool configuration: "), 1u);

    // A payable one (64 bytes) is installed again.
    s.conn->send_mining(v3 ? testing::pool_config_v3("Test Pool", 1024, false, other, 0x1234, Bytes(64, 0x51))
                           : testing::pool_config_v1("Test Pool", 1024, 0x1234, Bytes(64, 0x51)),
                        true);
    ASSERT_TRUE(eventually([&] { return s.shared->pool_params().has_value(); }));
    EXPECT_EQ(s.shared->pool_params()->payout_script.size(), 64u);
    s.conn->close();
    EXPECT_EQ(error_text(s.run.result()), "io: unexpected end of file");
  }
}

// In version-3 mode a signed version 1 configuration, or one with anti-block-withholding off, ends
// the session, unlike a version-1 session, which ignores the wrong version and goes on.
TEST(OrvelSession, VersionThreeConfigurations) {
  ResumeRecord record;
  record.fill(0xAB);
  struct {
    const char* name;
    Bytes config;
    std::string end;
  } cases[] = {
      {"version 1 in version-3 mode", testing::pool_config_v1(), SessionError::abw_required().display()},
      {"anti-block-withholding off", testing::pool_config_v3("Test Pool", 1024, true),
       SessionError::abw_required().display()},
      {"accepted", testing::pool_config_v3("Test Pool", 1024, false, record), "io: unexpected end of file"},
  };
  for (const auto& c : cases) {
    kovan::log::Capture log;
    TestPool pool;
    auto shared = make_shared_state();
    SessionRun run(shared, pool.settings(true));
    auto conn = pool.accept();
    ASSERT_TRUE(conn);
    conn->send_mining(c.config, true);
    // The rejected cases end by themselves. An accepted session keeps running, so the test has to
    // close it.
    if (c.end == "io: unexpected end of file") {
      ASSERT_TRUE(eventually([&] { return shared->pool_params().has_value(); }));
      EXPECT_TRUE(shared->pool_params()->v3);
      // The record is kept in the shared state rather than in the session, so that the next
      // connection can put it into its hello.
      EXPECT_EQ(*kovan::lock_or_recover(shared->resume_record), record);
      EXPECT_TRUE(log.contains("ORVEL pool anti-block-withholding: enabled"));
      conn->close();
    }
    EXPECT_EQ(error_text(run.result()), c.end) << c.name;
  }
}

TEST(OrvelSession, ExpectedPoolNameMismatchEndsTheSession) {
  TestPool pool;
  auto shared = make_shared_state();
  SessionSettings settings = pool.settings();
  settings.expected_pool_name = "Tovik Pool SOLO";
  SessionRun run(shared, settings);
  auto conn = pool.accept();
  ASSERT_TRUE(conn);
  // The tag is a prefix of the expected name, so this also shows that the whole name is compared.
  conn->send_mining(testing::pool_config_v1("Tovik Pool"), true);
  EXPECT_EQ(error_text(run.result()), "pool mode mismatch: expected \"Tovik Pool SOLO\", received \"Tovik Pool\"");
  // The received tag stays readable in the shared state after the session has ended, while the
  // configuration itself is not installed.
  EXPECT_EQ(shared->mode_mismatch_text(), "Tovik Pool");
  EXPECT_FALSE(shared->pool_params());
}

// ---- Shares ----

TEST(OrvelSession, ShareSectionsGoOncePerJobSlotAndSelector) {
  kovan::log::Capture log;
  Established s;
  ASSERT_TRUE(s.conn);
  // Both jobs use slot 3 but have different job numbers, 40 and 48, and heights 100 and 101, so
  // the decoded height tells which job's section was sent.
  JobPtr a = make_job(3, 40, 2, std::nullopt, 100);
  JobPtr b = make_job(3, 48, 2, std::nullopt, 101);
  ASSERT_TRUE(a && b);
  s.shared->store_job(a);

  s.shared->queue_pool_share(make_share(a, "rig1"));
  DecodedShare first = next_share(*s.conn);
  EXPECT_EQ(first.slot, 3);
  EXPECT_TRUE(first.job_section);
  EXPECT_EQ(first.height, 100u);
  EXPECT_EQ(first.coinb1, a->coinbase.coinb1);
  EXPECT_EQ(first.coinb2, a->coinbase.coinb2);
  EXPECT_EQ(first.username, "bc1qpayee.rig1");
  EXPECT_EQ(first.flags, 0x08);

  s.shared->queue_pool_share(make_share(a, "rig1"));
  DecodedShare second = next_share(*s.conn);
  EXPECT_FALSE(second.job_section);
  EXPECT_FALSE(second.coinb1);

  // The pool knows the job by now but not this coinbase, so the coinbase section goes without a
  // job section.
  s.shared->queue_pool_share(make_share(a, "rig1", kSelectionEmpty));
  DecodedShare empty = next_share(*s.conn);
  EXPECT_FALSE(empty.job_section);
  EXPECT_EQ(empty.coinbase_selector, kSelectionEmpty);
  EXPECT_EQ(empty.coinb1, a->coinbase_empty.coinb1);

  // The slot now holds job b: a late share of a is dropped, b starts afresh.
  s.shared->store_job(b);
  // This share still points to job a, while slot 3 holds b. The pool would match it to the wrong
  // job, so the session compares the job in the slot before it sends.
  s.shared->queue_pool_share(make_share(a, "late"));
  PoolShare bad_extranonce = make_share(b, "bad");
  // One non-zero byte among the first four of the extranonce is enough for the session to drop the
  // share.
  bad_extranonce.header.extranonce[0] = 1;
  s.shared->queue_pool_share(bad_extranonce);
  s.shared->queue_pool_share(make_share(b, "rig2"));
  // Shares go out in queue order, so if one of the two bad ones had been sent, it would have been
  // read here instead of rig2.
  DecodedShare fresh = next_share(*s.conn);
  EXPECT_EQ(fresh.username, "bc1qpayee.rig2") << "the dropped shares never reached the pool";
  EXPECT_TRUE(fresh.job_section);
  EXPECT_EQ(fresh.height, 101u);
  EXPECT_TRUE(fresh.coinb1);
  EXPECT_TRUE(log.contains("share for job 40 whose ORVEL slot was reused; not sent"));
  EXPECT_TRUE(log.contains("share header extranonce does not begin with four zero bytes; not sent"));
  EXPECT_TRUE(log.contains("ORVEL share: slot 3 coinbase 1 diff 2^10 user rig2"));
  s.conn->close();
  EXPECT_FALSE(s.run.result());
}

// This is a version 1 session, which does not hold shares back for an assignment. The check here
// is per share: a job built on an ABW slot needs the session to hold that slot's commitment.
TEST(OrvelSession, ShareOnAnAbwJobNeedsItsCommitment) {
  kovan::log::Capture log;
  Established s;
  ASSERT_TRUE(s.conn);
  kovan::chain::PowKey key{};
  key.fill(0x5A);
  // The commitment is the hash of the key, so the job and the pool's assignment agree on it while
  // the key itself is not sent.
  AbwActiveSlot abw{2, kovan::chain::pow_key_hash(key)};
  JobPtr job = make_job(1, 9, 2, abw);
  ASSERT_TRUE(job && job->abw_assignment);
  s.shared->store_job(job);

  // Queued while the session holds no commitment for slot 2. It is dropped with a log line, not
  // kept for later, and so is not sent after the assignment arrives.
  s.shared->queue_pool_share(make_share(job, "early"));
  s.conn->send_mining(testing::abw_assignment(2, abw.commitment, true));
  ASSERT_TRUE(eventually([&] { return s.shared->current_abw_assignment() == abw; }));
  s.shared->queue_pool_share(make_share(job, "held", kSelectionFull, 12, 0xAABBCCDD, true));
  // The first share to reach the pool is "held", which confirms that "early" was dropped.
  DecodedShare d = next_share(*s.conn);
  EXPECT_EQ(d.username, "bc1qpayee.held");
  EXPECT_EQ(d.abw_slot, 2);
  EXPECT_EQ(d.flags, 0x09) << "block bit and the always-set bit";
  EXPECT_TRUE(
      log.contains("share on ABW slot 2 whose commitment this session does not hold (revealed, or seeded "
                   "anew after a reconnect); not sent"));
  s.conn->close();
  EXPECT_FALSE(s.run.result());
}

TEST(OrvelSession, ShareResponsesUpdateTheStatistics) {
  kovan::log::Capture log;
  Established s;
  ASSERT_TRUE(s.conn);
  // A minimum difficulty other than 1024 makes the second response below distinct: its exponent
  // 0xFF does not stand for a power of two but takes the pool's minimum, 4096.
  s.conn->send_mining(testing::pool_config_v1("Test Pool", 4096), true);
  ASSERT_TRUE(eventually([&] { return s.shared->pool_min_diff.load() == 4096; }));
  struct {
    Bytes message;
    const char* line;
  } cases[] = {
      {testing::share_response(0x50, 0xab, 7, 10), "ORVEL share accepted: job 7 nonce 000000ab diff 1024"},
      {testing::share_response(0x55, 0x1234, 8, 0xFF),
       "ORVEL share accepted: job 8 nonce 00001234 diff 4096 (tentatively)"},
      {testing::share_response(0x66, 1, 9, 64, 44),
       "ORVEL share rejected: job 9 nonce 00000001 diff 1: BadAbwSlot (44)"},
      {testing::share_response(0x66, 2, 9, 3, 35),
       "ORVEL share rejected: job 9 nonce 00000002 diff 8: reason code 35 (not one this build names)"},
      {Bytes{kKindShareResponse, 0x51, 0, 0, 0, 0, 0, 0, 0, 0}, "malformed share response"},
  };
  for (const auto& c : cases) s.conn->send_mining(c.message);
  // The malformed response is sent last, so once its line is logged the four before it have been
  // counted.
  ASSERT_TRUE(eventually([&] { return log.contains("malformed share response"); }));
  for (const auto& c : cases) EXPECT_TRUE(log.contains(c.line)) << c.line;
  PoolStats stats = *kovan::lock_or_recover(s.shared->pool_stats);
  EXPECT_EQ(stats.accepted_count, 2u);
  // The tentative acceptance counts in full: 1024 from exponent 10 plus 4096 from the pool's
  // minimum gives 5120.
  EXPECT_EQ(stats.accepted_diff, 1024u + 4096u);
  EXPECT_EQ(stats.rejected_count, 2u);
  // Exponent 64 gives 2^0 = 1 and exponent 3 gives 2^3 = 8, so the sum is 9. The malformed
  // response adds to neither count.
  EXPECT_EQ(stats.rejected_diff, 1u + 8u) << "exponent 64 is taken modulo 64";
  s.conn->close();
  EXPECT_FALSE(s.run.result());
}

// Shares sent on a manual clock; each send is confirmed by the pool reading
// it, so the clock moves between sends only.
TEST(OrvelSession, NoShareAcceptedWatchdog) {
  struct Step {
    std::chrono::seconds advance;
    bool accept_after = false;
  };
  // Share times by case: 0, 10, 20, 30 s ends at 30. With an accepted share after each of 0, 20
  // and 40 s, the share at 60 s is harmless. For 0, 10, 20, 46, 56, 66 s the 26 s gap exceeds 25 s
  // and starts a run at 46, only 20 s old at the end. For 0, 26, 36, 46, 56 s the new run starts
  // at 26 and reaches 30 s at 56.
  struct {
    const char* name;
    std::vector<Step> steps;
    bool ends;
  } cases[] = {
      {"a share every 10 s, none accepted", {{0s}, {10s}, {10s}, {10s}}, true},
      {"one accepted every 20 s", {{0s, true}, {20s, true}, {20s, true}, {20s}}, false},
      {"a 26 s pause starts a new run", {{0s}, {10s}, {10s}, {26s}, {10s}, {10s}}, false},
      {"the new run also ends after 30 s", {{0s}, {26s}, {10s}, {10s}, {10s}}, true},
  };
  for (const auto& c : cases) {
    // Declared before the session, which holds a pointer to it, so the clock outlives the
    // session's thread.
    kovan::ManualClock clock;
    Established s(false, fast_timing(&clock));
    ASSERT_TRUE(s.conn);
    JobPtr job = make_job(0, 1);
    s.shared->store_job(job);
    for (const auto& step : c.steps) {
      clock.advance(step.advance);
      s.shared->queue_pool_share(make_share(job));
      auto f = s.conn->read_kind(kKindShare);
      ASSERT_TRUE(f) << c.name;
      if (step.accept_after) {
        s.conn->send_mining(testing::share_response(0x50, 1, 0, 10));
        ASSERT_TRUE(eventually([&] { return kovan::lock_or_recover(s.shared->pool_stats)->accepted_count > 0; }));
        // Set back to zero so that the next accepted share can be waited for in the same way.
        // Without this the next wait would pass at once on the old count, and the clock could move
        // before the response was handled.
        kovan::lock_or_recover(s.shared->pool_stats)->accepted_count = 0;
      }
    }
    if (c.ends) {
      EXPECT_EQ(error_text(s.run.result()), "no share accepted for 30s") << c.name;
    } else {
      // Still running: one more message round trip answers.
      s.conn->send_mining(encode_validation_probe());
      EXPECT_TRUE(s.conn->read_kind(kKindValidation)) << c.name;
      s.conn->close();
      EXPECT_EQ(error_text(s.run.result()), "io: unexpected end of file") << c.name;
    }
  }
}

// Sending shares must not count as hearing from the pool. The share at 59 s goes out, yet the
// session ends at exactly 60 s after the configuration, the last message received. The share
// watchdog cannot be the cause, as its run is only 1 s old.
TEST(OrvelSession, NoMessageWatchdogEvenWhileSharesFlow) {
  kovan::ManualClock clock;
  Established s(false, fast_timing(&clock), 8, std::nullopt, 60s);
  ASSERT_TRUE(s.conn);
  JobPtr job = make_job(0, 1);
  s.shared->store_job(job);
  clock.advance(59s);
  s.shared->queue_pool_share(make_share(job));
  ASSERT_TRUE(s.conn->read_kind(kKindShare));
  // 50 ms covers more than two wait slices, so the loop has looked at the clock again at 59 s and
  // gone on.
  EXPECT_FALSE(s.run.ended(50ms));
  clock.advance(1s);
  // Moving a manual clock wakes nobody; the explicit wake makes the loop check its deadline now
  // rather than at the end of the slice.
  s.shared->wake_session();
  EXPECT_EQ(error_text(s.run.result()), "no message from the pool for 60s");
}

// Connects step by step instead of through Established, because the shares must be queued before
// the pool configuration arrives.
TEST(OrvelSession, VersionThreeHoldsSharesUntilAnActiveAssignment) {
  TestPool pool;
  auto shared = make_shared_state();
  SessionRun run(shared, pool.settings(true));
  auto conn = pool.accept();
  ASSERT_TRUE(conn);
  JobPtr job = make_job(2, 5);
  shared->store_job(job);
  shared->queue_pool_share(make_share(job, "first"));
  shared->queue_pool_share(make_share(job, "second"));
  conn->send_mining(testing::pool_config_v3(), true);
  ASSERT_TRUE(eventually([&] { return shared->pool_params().has_value(); }));
  // The session answers a probe, and has sent no share before it.
  conn->send_mining(encode_validation_probe());
  // Reads the next frame of whatever kind. Asking for a validation frame by kind would not show
  // whether a share came before it.
  auto reply = conn->read_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind(), kKindValidation) << "no share goes before an active assignment";
  // Both shares are still in the queue, so the gate holds them back before they are taken and does
  // not drop them.
  EXPECT_EQ(shared->queued_shares(), 2u);

  kovan::chain::Hash32 commitment{};
  commitment.fill(3);
  // The assignment is sent as active, which opens the gate. Both shares then go in their original
  // order.
  conn->send_mining(testing::abw_assignment(4, commitment, true));
  EXPECT_EQ(next_share(*conn).username, "bc1qpayee.first");
  EXPECT_EQ(next_share(*conn).username, "bc1qpayee.second");
  conn->close();
  EXPECT_FALSE(run.result());
}

// ---- Coinbaser ----

TEST(OrvelSession, CoinbaserRequestIsSentOnceAndAnswered) {
  kovan::log::Capture log;
  Established s;
  ASSERT_TRUE(s.conn);
  kovan::chain::BlockHash prev;
  prev.bytes.fill(0x42);
  // The request blocks its caller until the pool answers, so it needs its own thread while the
  // test thread plays the pool.
  auto waiting = std::async(std::launch::async, [&] { return request_coinbaser_split(s.shared, 312'500'000, prev); });
  auto request = s.conn->read_kind(kKindCoinbaserRequest);
  ASSERT_TRUE(request);
  // Only the first 42 bytes are compared, because a random tail follows the request in the sealed
  // message.
  EXPECT_EQ(Bytes(request->plain.begin(), request->plain.begin() + 42), encode_coinbaser_request(312'500'000, prev));
  Bytes response{kKindCoinbaserResponse};
  testing::put_u64(response, 312'500'000);
  // The length counts what follows it: the id (1), the output's value (8), the script length (1)
  // and the script (22), 32 bytes in all.
  testing::put_u32(response, 1 + 8 + 1 + 22);
  response.push_back(7);
  testing::put_u64(response, 1000);
  Bytes script = kovan_gateway::testing::p2wpkh_script(0x33);
  response.push_back(uint8_t(script.size()));
  response.insert(response.end(), script.begin(), script.end());
  s.conn->send_mining(response);
  auto split = waiting.get();
  ASSERT_TRUE(split);
  EXPECT_EQ(split->id, 7);
  ASSERT_EQ(split->outputs.size(), 1u);
  EXPECT_EQ(split->outputs[0].value, 1000u);
  EXPECT_TRUE(log.contains("coinbaser request: 312500000 sats"));
  EXPECT_TRUE(log.contains("coinbaser response: 312500000 sats, id 7, 1 outputs"));

  // A malformed answer still wakes the waiting thread, with an empty split.
  auto second = std::async(std::launch::async, [&] { return request_coinbaser_split(s.shared, 400'000'000, prev); });
  ASSERT_TRUE(s.conn->read_kind(kKindCoinbaserRequest));
  // Too short to hold a total. The waiting thread still gets a split, with the total it asked for
  // and no outputs, so a bad answer cannot leave it blocked.
  s.conn->send_mining(Bytes{kKindCoinbaserResponse, 1, 2});
  auto empty = second.get();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 400'000'000u);
  EXPECT_TRUE(empty->outputs.empty());
  EXPECT_TRUE(log.contains("malformed coinbaser response; the job pays the pool script alone"));

  // No request waiting.
  s.conn->send_mining(response);
  EXPECT_TRUE(eventually([&] { return log.contains("coinbaser response with no request waiting"); }));
  EXPECT_EQ(log.count("coinbaser request: 312500000 sats"), 1u) << "a request goes once per session";
  s.conn->close();
  EXPECT_FALSE(s.run.result());
}

// ---- Anti-block-withholding ----

TEST(OrvelSession, AbwAssignmentsActivationsAndReveals) {
  kovan::log::Capture log;
  Established s;
  ASSERT_TRUE(s.conn);
  kovan::chain::PowKey key{};
  key.fill(0x11);
  kovan::chain::PowKey other{};
  other.fill(0x22);
  const auto commitment = kovan::chain::pow_key_hash(key);
  auto signal = s.shared->template_signal;
  (void)signal->wait_for_wake(0ms);

  s.conn->send_mining(testing::abw_assignment(5, commitment, false));
  // Slot 6 has no commitment yet, so activating it would leave jobs with nothing to commit to. The
  // message is logged and ignored, and slot 5 becomes the current one.
  s.conn->send_mining(Bytes{kKindAbwActivation, 0x00, 6, kTerminator});  // not seeded
  s.conn->send_mining(Bytes{kKindAbwActivation, 0x00, 5, kTerminator});
  ASSERT_TRUE(eventually([&] { return s.shared->current_abw_assignment().has_value(); }));
  EXPECT_EQ(s.shared->current_abw_assignment(), (AbwActiveSlot{5, commitment}));
  // A new current assignment changes what a job has to contain, so it asks for fresh work.
  EXPECT_EQ(signal->wait_for_wake(0ms).kind, TemplateWake::Kind::Refresh);

  // The other key does not hash to the commitment of slot 5, so the slot stays current. The
  // matching key three messages later is what clears it.
  s.conn->send_mining(testing::abw_reveal(5, other));
  s.conn->send_mining(Bytes{kKindAbwReveal, 0x00, 5});  // truncated
  s.conn->send_mining(Bytes{kKindAbwActivation, 0x00, 0x10, kTerminator});
  s.conn->send_mining(testing::abw_reveal(5, key));
  // The valid reveal is sent last, so its effect shows that the three bad messages before it have
  // been handled.
  ASSERT_TRUE(eventually([&] { return !s.shared->current_abw_assignment().has_value(); }));
  for (const char* line : {"ABW assignment for slot 5 (active false)", "ABW activation for slot 6 that was not seeded",
                           "ABW slot 5 activated", "ABW reveal for slot 5 does not match its commitment; ignored",
                           "malformed ABW reveal: truncated ABW message: xor key",
                           "malformed ABW activation: ABW slot 16 out of range", "ABW slot 5 revealed"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  s.conn->close();
  EXPECT_FALSE(s.run.result());
}

// ---- Other inbound frames ----

TEST(OrvelSession, InboundFramesOfEveryOtherKind) {
  kovan::log::Capture log;
  Established s;
  ASSERT_TRUE(s.conn);
  auto signal = s.shared->template_signal;
  (void)signal->wait_for_wake(0ms);
  // The second line imitates a log entry. The pool chooses this text, so the newline must be
  // logged as the two characters \n and the message must stay on one line.
  std::string text = "maintenance\n2025-01-01 INFO forged line";
  s.conn->send(kovan::orvel::kFrameServerMessage, Bytes(text.begin(), text.end()), true);
  s.conn->send_mining(Bytes{kKindBlocknotify});
  // 0x42 is printed in decimal as Some(66), while the empty message on the next line has no
  // sub-command at all and gives None.
  s.conn->send_mining(Bytes{0x42, 1, 2});
  s.conn->send_mining(Bytes{});
  s.conn->send(9, Bytes{1});
  s.conn->send(kovan::orvel::kFrameHello, Bytes{1});
  // A migration target: a 16-bit length of 4 with "host", the port low byte first, 64 key bytes
  // and the terminator. The key bytes repeat A0 to AF, and the log shows the first eight as
  // a0a1a2a3a4a5a6a7.
  Bytes target{kKindMigration, 0x00, 0x00, 4, 0, 'h', 'o', 's', 't'};
  testing::put_u16(target, 28915);
  for (int i = 0; i < 64; ++i) target.push_back(uint8_t(0xA0 + (i % 16)));
  target.push_back(kTerminator);
  // The same bytes go unsigned and then signed, so the signature alone decides between "ignored"
  // and the migration line.
  s.conn->send_mining(target, false);
  s.conn->send_mining(target, true);
  s.conn->send_mining(Bytes{kKindMigration, 0x00, 0x01, kTerminator}, true);
  // One byte after the terminator makes a signed migration request malformed.
  s.conn->send_mining(Bytes{kKindMigration, 0x00, 0x01, kTerminator, 0}, true);
  Bytes receipt{kKindAbwReceipt, 0x00, 9};
  receipt.resize(receipt.size() + 32, 0x77);
  receipt.push_back(kTerminator);
  s.conn->send_mining(receipt);
  s.conn->send_mining(Bytes{kKindAbwIgnored});
  // The receipt is sent after every message whose line is checked below, so all of them have been
  // handled when it appears.
  ASSERT_TRUE(eventually([&] { return log.contains("ABW candidate receipt for slot 9"); }));
  for (const char* line : {
           "ORVEL Server message: maintenance\\n2025-01-01 INFO forged line",
           "pool blocknotify",
           "unknown ORVEL mining sub-command Some(66)",
           "unknown ORVEL mining sub-command None",
           "unknown ORVEL command 9",
           "migration request was not signed; ignored",
           "pool requested migration to host port 28915 (pool key a0a1a2a3a4a5a6a7); not supported, staying on the "
           "configured pool",
           "pool requested a return to the configured pool; this gateway is on it",
           "malformed migration request; ignored",
       }) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  // The blocknotify message carries no block hash, so the wake is a block event with an empty
  // value. The refresh of the first configuration was taken at the start and cannot be mistaken
  // for it.
  EXPECT_EQ(signal->wait_for_wake(0ms), TemplateWake::block_event(std::nullopt));
  s.conn->close();
  EXPECT_FALSE(s.run.result());
}

// Damage to the stream ends the session, unlike an unknown or malformed message inside an intact
// frame. Each case therefore starts a new session.
TEST(OrvelSession, BrokenFramesEndTheSession) {
  struct {
    const char* name;
    std::function<void(TestPoolConnection&)> act;
    const char* end;
  } cases[] = {
      {"garbage in a channel frame",
       [](TestPoolConnection& c) {
         Bytes junk(40, 0x5C);
         // The header is correct and matches the junk's length, so the frame is read in full and
         // fails only when it is opened.
         c.send_raw(c.framed(kovan::orvel::Header{uint32_t(junk.size()), 0, false, false, true, 5}, junk));
       },
       "io: could not decrypt cmd 5: could not decrypt channel message"},
      {"bad signature",
       [](TestPoolConnection& c) {
         auto other = Identity::generate();
         // The content is a valid configuration, but another identity signed it. A wrong signature
         // ends the session, while a missing one only gets the configuration ignored.
         c.send_raw(c.channel_frame(kovan::orvel::kFrameMining, testing::pool_config_v1(), true, &other));
       },
       "io: could not decrypt cmd 5: signature verification failed"},
      {"closed mid-frame",
       [](TestPoolConnection& c) {
         Bytes frame = c.channel_frame(kovan::orvel::kFrameMining, Bytes(100, 1));
         // 50 bytes hold the whole 4-byte header and part of the body, so the close falls inside a
         // frame the session is waiting for.
         frame.resize(50);
         c.send_raw(frame);
         c.close();
       },
       "io: connection closed mid-read"},
      {"closed mid-header",
       [](TestPoolConnection& c) {
         Bytes frame = c.channel_frame(kovan::orvel::kFrameMining, Bytes(100, 1));
         // Two of the four header bytes. A close here gives the same text as one between frames,
         // unlike a close in the body.
         frame.resize(2);
         c.send_raw(frame);
         c.close();
       },
       "io: unexpected end of file"},
  };
  for (const auto& c : cases) {
    Established s;
    ASSERT_TRUE(s.conn);
    c.act(*s.conn);
    EXPECT_EQ(error_text(s.run.result()), c.end) << c.name;
  }
}

// The job must be stored in slot 4 first, because the request names just the slot and the answer
// is made from the job found there.
TEST(OrvelSession, ValidationRequestsAreAnsweredOverTheChannel) {
  Established s;
  ASSERT_TRUE(s.conn);
  JobPtr job = make_job(4, 2, 3);
  s.shared->store_job(job);
  s.conn->send_mining(Bytes{kKindValidation, kRequestAllTransactions, 4});
  auto reply = s.conn->read_kind(kKindValidation);
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->plain.size(), 6u);
  // The head of the reply carries the requested slot 4 and then 3 as two bytes, low byte first.
  // What follows it is not compared.
  EXPECT_EQ(Bytes(reply->plain.begin(), reply->plain.begin() + 6), (Bytes{0x50, 0x92, 4, 0x01, 3, 0}));
  s.conn->close();
  EXPECT_FALSE(s.run.result());
}

// ---- The thread's loop ----

TEST(OrvelSession, ReconnectLoopCountsFailuresAndBacksOff) {
  kovan::log::Capture log;
  kovan::ManualClock clock;
  TestPool pool;
  auto shared = make_shared_state();
  shared->install_settings(pool.settings());
  SessionTiming timing = fast_timing(&clock);
  timing.backoff_base = 5s;
  timing.backoff_jitter_ms = 0;
  std::thread loop([&] { run_orvel_connections(shared, Identity::generate(), timing, 3); });
  {
    auto conn = pool.accept();
    ASSERT_TRUE(conn);
    conn->send_mining(testing::pool_config_v1(), true);
    ASSERT_TRUE(eventually([&] { return shared->pool_params().has_value(); }));
    (void)shared->template_signal->wait_for_wake(0ms);
    // Any value other than 0 would do. It makes the reset visible, since counting on from 7 would
    // give 8 instead of the expected 1.
    shared->failure_count = 7;
  }  // the pool drops the established session
  ASSERT_TRUE(eventually([&] { return log.contains("reconnecting to the pool in 5.0s"); }));
  EXPECT_EQ(shared->failure_count.load(), 1u) << "an established session resets the counter to 1";
  // The end of a session withdraws the pool's configuration, so work built on it must be replaced.
  // The wake of the first configuration was taken above, which makes this a new one.
  EXPECT_EQ(shared->template_signal->wait_for_wake(0ms).kind, TemplateWake::Kind::Refresh);
  EXPECT_FALSE(shared->pool_params());
  // The attempts that fail in the handshake do not reset the counter, so it goes from 1 to 3.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.accept(PoolHandshake::CloseAfterHello));
  loop.join();
  EXPECT_EQ(shared->failure_count.load(), 3u);
  EXPECT_EQ(log.count("connecting to ORVEL pool 127.0.0.1:" + std::to_string(pool.port())), 3u);
  EXPECT_EQ(log.count("ORVEL connection ended: io: unexpected end of file"), 1u);
  EXPECT_EQ(log.count("ORVEL connection ended: io: connection closed"), 2u);
}

// The first session ends because of new settings, which returns Ok, so the loop connects again
// without an error line. The limit of 2 lets it finish after the second connection.
TEST(OrvelSession, NewSettingsReconnectAtOnceWithoutAnErrorLine) {
  kovan::log::Capture log;
  TestPool first, second;
  auto shared = make_shared_state();
  shared->install_settings(first.settings());
  SessionTiming timing = fast_timing();
  timing.backoff_base = 0ms;
  timing.backoff_jitter_ms = 0;
  std::thread loop([&] { run_orvel_connections(shared, Identity::generate(), timing, 2); });
  auto a = first.accept();
  ASSERT_TRUE(a);
  a->send_mining(testing::pool_config_v1(), true);
  ASSERT_TRUE(eventually([&] { return shared->pool_params().has_value(); }));
  // Installed while the first session is running and its pool is still connected, so the settings
  // are the only reason for it to end.
  shared->install_settings(second.settings());
  auto b = second.accept();
  ASSERT_TRUE(b) << "the loop reconnects to the new pool";
  b->close();
  loop.join();
  EXPECT_EQ(log.count("ORVEL connection ended"), 1u) << "only the second connection ends with an error";
  EXPECT_EQ(log.count("reconnecting to the pool in"), 1u);
  EXPECT_TRUE(log.contains("connecting to ORVEL pool 127.0.0.1:" + std::to_string(second.port())));
}

// ---- The message sender ----

TEST(OrvelSession, MessageTooLargeForAFrameIsDroppedAndTheSessionGoesOn) {
  auto listener = kovan::net::listen_tcp(kovan::net::SocketAddress::loopback_v4(0));
  ASSERT_TRUE(listener);
  auto client = kovan::net::connect_tcp(*kovan::net::local_address(listener->get()), 5000ms);
  ASSERT_TRUE(client);
  auto peer = kovan::net::accept_tcp(listener->get());
  ASSERT_TRUE(peer);
  auto stream = kovan::net::PolledStream::create(std::move(client.value()));
  ASSERT_TRUE(stream);
  ClientState state(Identity::generate(), Identity::generate());
  state.established = true;
  PoolSession session(std::move(stream.value()), state, 8, kovan::SystemClock::instance().steady(), SessionSettings{},
                      make_shared_state(), Identity::generate(), 0, fast_timing());
  kovan::log::Capture log;
  // The payload alone fills the plaintext limit, which leaves no room for what a mining message
  // adds to it.
  Bytes huge(kovan::orvel::kMaxChannelPlaintext, 0x01);
  // Dropping the message returns Ok, since an error from the sender would end the session.
  EXPECT_TRUE(session.send_mining_message(huge));
  EXPECT_TRUE(log.contains("exceeds the protocol limit; not sent"));
  EXPECT_TRUE(session.send_mining_message(Bytes{0x42}));
  // Four bytes are one frame header, enough to show that the sender still writes after the drop.
  auto head = testing::recv_exact(peer->get(), 4, 5000ms);
  EXPECT_TRUE(head) << "the small message was written";
}

}  // namespace
}  // namespace kovan_gateway::orvel

/*
 * Exercises the state that a pool session shares with the rest of the gateway: the share queue,
 * job slots, pool parameters, session settings, ABW slots and the coinbaser request. Cases that
 * need this state build their own, so nothing carries over between tests. Where the real session
 * would install parameters, store jobs or answer a request, the test thread does it directly
 * through the public members and their locks. The coinbaser cases run the blocking requester on a
 * second thread and answer or withdraw its request from the first. The last case ties a queued
 * share to its exact encoded bytes.
 */
#include "orvel/shared.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "chain/hash.h"
#include "config/builtin_pool.h"
#include "orvel/known_answers_test.inc"
#include "util/hex.h"
#include "util/log.h"

namespace kovan_gateway::orvel {
namespace {

using namespace std::chrono_literals;

// The default capacity of 64 is also the smallest one that `create` accepts unchanged, so a test
// asking for less still gets 64.
std::shared_ptr<OrvelShared> make_shared_state(size_t slots = 10, uint64_t capacity = 64) {
  return OrvelShared::create(slots, capacity, TemplateSignal::create(), std::nullopt);
}

// Only the slot, number and id are filled in; the template stays unset, so these jobs suit slot
// bookkeeping but not code that reads the template.
JobPtr make_job(uint8_t slot, uint64_t number) {
  auto job = std::make_shared<Job>();
  job->slot = slot;
  job->job_number = number;
  job->job_id = "job" + std::to_string(number);
  return job;
}

// Calls with the same `min_diff` give equal values, which lets tests compare stored parameters
// with a freshly built set.
PoolParams params(uint64_t min_diff = 1024) {
  PoolParams p;
  p.payout_script = {0x51};
  p.tag = "Pool";
  p.min_diff = min_diff;
  return p;
}

// Waits (bounded) until `cond` holds.
template <class F>
bool eventually(F cond) {
  // The sleeps add up to at least 2 s before giving up. The check after the loop catches a
  // condition that became true during the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(OrvelShared, ShareQueueCapacity) {
  EXPECT_EQ(share_queue_capacity(128, 8, 120), 32768u);  // the defaults
  EXPECT_EQ(share_queue_capacity(1, 1, 119), 64u);       // under a minute of staleness: the floor
  // The result saturates: a product too large for 64 bits must give the maximum, not wrap round to
  // a small queue.
  EXPECT_EQ(share_queue_capacity(4096, UINT64_MAX, 150), UINT64_MAX);
  // A requested capacity of 10 is raised to the floor of 64, while 32768 is kept as it is.
  EXPECT_EQ(make_shared_state(10, 10)->share_queue_capacity(), 64u);
  EXPECT_EQ(make_shared_state(10, 32768)->share_queue_capacity(), 32768u);
}

// Fills the queue exactly, then drives the throttle with a manual clock, so that the 300 s
// interval is tested without waiting.
TEST(OrvelShared, FullQueueDropsTheShareWithAThrottledErrorLine) {
  const kovan::ManualClock clock;
  auto s = OrvelShared::create(10, 64, TemplateSignal::create(), std::nullopt, clock);
  for (int i = 0; i < 64; ++i) s->queue_pool_share(PoolShare{.username = "rig" + std::to_string(i)});
  kovan::log::Capture log;
  // Each call must log exactly one line, at whichever level. Clearing the capture first keeps
  // earlier drops out of that count.
  auto drop = [&](std::string username) {
    log.clear();
    s->queue_pool_share(PoolShare{.username = std::move(username)});
    std::vector<kovan::log::Capture::Line> lines = log.lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? kovan::log::Capture::Line{} : lines.front();
  };
  // The username holds a real newline, but the expected text holds a backslash and an n: the name
  // is escaped, so it cannot break the log line in two.
  const std::string line = "share queue full (64 shares waiting for the pool); share from late\\nrig not queued";

  // The first drop is an error; repeats within the interval go to debug.
  auto first = drop("late\nrig");
  EXPECT_EQ(first.level, kovan::log::Level::Error);
  EXPECT_EQ(first.message, line);
  // The steps put the repeats at 1 s and 299 s after the error, the second being just inside the
  // 300 s interval.
  for (auto step : {1s, 298s}) {
    clock.advance(step);
    auto quiet = drop("late\nrig");
    EXPECT_EQ(quiet.level, kovan::log::Level::Debug);
    EXPECT_EQ(quiet.message, line);
  }
  // 300 s after the last error line: an error again, counting the drops
  // logged at debug level in between; then quiet again.
  clock.advance(1s);
  auto again = drop("late\nrig");
  EXPECT_EQ(again.level, kovan::log::Level::Error);
  EXPECT_EQ(again.message, line + " (2 more dropped since the last such line)");
  // The throttle covers the queue as a whole, not each username: another rig's drop straight after
  // an error line is still quiet, and is the one counted in the next error.
  EXPECT_EQ(drop("other").level, kovan::log::Level::Debug);
  clock.advance(kShareQueueFullRepeat);
  EXPECT_EQ(drop("other").message,
            "share queue full (64 shares waiting for the pool); share from other not queued (1 more dropped since the "
            "last such line)");

  // A full queue refuses the newcomer and keeps what it holds, so the first share queued is still
  // at the front. Taking the shares empties the queue.
  EXPECT_EQ(s->queued_shares(), 64u);
  auto taken = s->take_shares();
  EXPECT_EQ(taken.size(), 64u);
  EXPECT_EQ(taken.front().username, "rig0");
  EXPECT_EQ(s->queued_shares(), 0u);
}

// With full users passed, a name starting with a dot is appended to the payee and an empty one
// becomes the payee. With only workers passed, the payee always comes first, joined by a single
// dot whether or not the name brings its own. The NUL cases give the string length explicitly,
// since a plain literal would end at the NUL.
TEST(OrvelShared, PoolUsername) {
  SessionSettings s;
  s.payee = "bc1qpayee";
  struct Case {
    bool full, workers;
    std::string in, out;
  } cases[] = {
      {true, false, ".rig1", "bc1qpayee.rig1"},
      {true, false, "bc1qother.rig", "bc1qother.rig"},
      {true, true, "", "bc1qpayee"},
      {false, true, "rig1", "bc1qpayee.rig1"},
      {false, true, ".rig1", "bc1qpayee.rig1"},
      {false, false, "anything", "bc1qpayee"},
      // The share message ends the name at a NUL: nothing after it counts.
      {true, false, std::string("alice\0bob", 9), "alice"},
      {false, true, std::string("\0x", 2), "bc1qpayee"},
  };
  for (const auto& c : cases) {
    s.pass_full_users = c.full;
    s.pass_workers = c.workers;
    EXPECT_EQ(pool_username(s, c.in), c.out) << c.in;
  }
  // Cut to 384 bytes without splitting a character.
  s.pass_full_users = true;
  // The last character takes two bytes, so the name is 385 bytes long. A plain cut at 384 would
  // leave half of that character; the whole character goes instead, leaving 383.
  std::string long_name = std::string(383, 'a') + "\xC3\xA9";
  EXPECT_EQ(pool_username(s, long_name), std::string(383, 'a'));
  EXPECT_EQ(pool_username(s, std::string(500, 'b')).size(), 384u);
}

// Outer spaces are trimmed and other unsuitable characters become dashes, one per character rather
// than per byte: the two-byte letter and the space in the last case give two dashes. The name is
// cut to 24 characters, and a dash left at the end by the cut is dropped, which leaves 23 letters
// in the "-x" case. A name with nothing usable, or the pool's own, gives no tag.
TEST(OrvelShared, AgentNameTag) {
  struct {
    const char* primary;
    const char* tag;
  } cases[] = {
      {"  My Farm #1 ", " tovik-name=My-Farm--1"},
      {"Tovik Pool", ""},
      {"---", ""},
      {"", ""},
      {"abcdefghijklmnopqrstuvwxyz0123456789ABCD", " tovik-name=abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvw -x", " tovik-name=abcdefghijklmnopqrstuvw"},
      {"caf\xC3\xA9 bar", " tovik-name=caf--bar"},
  };
  for (auto c : cases) EXPECT_EQ(agent_name_tag(c.primary), c.tag) << c.primary;
}

TEST(OrvelShared, SessionSettingsFromTheConfiguration) {
  config::Config cfg = config::config_default();
  cfg.mining.pool_address = "bc1qpayee";
  cfg.mining.coinbase_tag_primary = "Farm";
  cfg.orvel.protocol_global_timeout = 75;

  // The built-in host is what turns on the mode handling: the agent then carries the mode, and the
  // mode decides the other settings.
  cfg.orvel.pool_host = config::kBuiltinPoolHost;
  cfg.orvel.tovik_mode = "pplns";
  SessionSettings pplns = orvel_session_settings(cfg);
  EXPECT_TRUE(pplns.user_agent.starts_with("kovan-gateway/0.1.29/")) << pplns.user_agent;
  EXPECT_TRUE(pplns.user_agent.ends_with(" tovik-mode=pplns tovik-name=Farm")) << pplns.user_agent;
  EXPECT_TRUE(pplns.pass_full_users);
  EXPECT_FALSE(pplns.expected_pool_name);
  EXPECT_EQ(pplns.no_message_timeout, 75s);
  auto keys = config::parse_pool_pubkey(cfg.orvel.pool_pubkey);
  EXPECT_EQ(pplns.pool_sign_key, keys->sign_key);
  EXPECT_EQ(pplns.pool_box_key, keys->box_key);

  // Solo differs from pplns in three ways here: the payee joins the agent string, full usernames
  // are no longer passed, and the pool must announce a particular name.
  cfg.orvel.tovik_mode = "solo";
  SessionSettings solo = orvel_session_settings(cfg);
  EXPECT_TRUE(solo.user_agent.ends_with(" tovik-mode=solo tovik-payee=bc1qpayee tovik-name=Farm"));
  EXPECT_FALSE(solo.pass_full_users);
  EXPECT_EQ(solo.expected_pool_name, "Tovik Pool SOLO");

  // For any other host the mode is carried along but has no effect: the agent has no suffix, hence
  // no space, and full usernames pass again.
  cfg.orvel.pool_host = "pool.example";
  cfg.orvel.tovik_mode = "anything";
  SessionSettings other = orvel_session_settings(cfg);
  EXPECT_EQ(other.user_agent.find(' '), std::string::npos);
  EXPECT_TRUE(other.pass_full_users);
  EXPECT_EQ(other.mode, "anything");

  cfg.orvel.protocol_global_timeout = UINT64_MAX;  // would overflow the session's deadlines
  EXPECT_EQ(orvel_session_settings(cfg).no_message_timeout, std::chrono::seconds(kMaxNoMessageTimeoutSeconds));
}

TEST(OrvelShared, InstallSettingsMovesTheGenerationAndRefreshes) {
  auto s = make_shared_state();
  EXPECT_EQ(s->mode_text(), "pplns");
  EXPECT_FALSE(s->pool_endpoint());
  // Parameters and a share are put in place first, so that the later checks show the install
  // really cleared them.
  s->install_pool_params(params());
  s->queue_pool_share(PoolShare{.username = "x"});
  // The running session's waker must be woken before the reset drops it, or
  // the session would run on with the old settings until its next frame.
  auto waker = kovan::net::Waker::create().value();
  *kovan::lock_or_recover(s->session_waker) = waker;
  SessionSettings settings;
  settings.pool_host = "pool.example";
  settings.pool_port = 28915;
  settings.mode = "solo";
  s->install_settings(settings);
  EXPECT_EQ(s->settings_generation.load(), 1u);
  EXPECT_EQ(s->mode_text(), "solo");
  EXPECT_EQ(s->pool_endpoint(), "pool.example:28915");
  EXPECT_FALSE(s->pool_params());
  EXPECT_EQ(s->queued_shares(), 0u);
  EXPECT_EQ(s->template_signal->wait_for_wake(0ms), TemplateWake::refresh());
  // Reading the descriptor gives its 8-byte wake counter, which is at least 1 once woken. The
  // local `waker` keeps the descriptor open after the shared one has been dropped.
  uint64_t woken = 0;
  EXPECT_EQ(::read(waker->fd(), &woken, sizeof woken), static_cast<ssize_t>(sizeof woken));
  EXPECT_GE(woken, 1u);
  EXPECT_FALSE(*kovan::lock_or_recover(s->session_waker));
}

TEST(OrvelShared, PoolParamsAndModeMismatch) {
  auto s = make_shared_state();
  // A mismatch asks for a template refresh but leaves the settings generation alone, since the
  // settings themselves have not changed.
  s->record_mode_mismatch("Tovik Pool");
  EXPECT_EQ(s->mode_mismatch_text(), "Tovik Pool");
  EXPECT_EQ(s->template_signal->wait_for_wake(0ms), TemplateWake::refresh());
  EXPECT_EQ(s->settings_generation.load(), 0u);
  // The return value is the set that was replaced, so the first install gives none. Installing
  // parameters also clears the recorded mismatch.
  EXPECT_FALSE(s->install_pool_params(params(1024)));
  EXPECT_FALSE(s->mode_mismatch_text());
  EXPECT_EQ(s->pool_min_diff.load(), 1024u);
  EXPECT_EQ(s->install_pool_params(params(2048)), params(1024));
  EXPECT_EQ(s->pool_params(), params(2048));
}

// Parameters, queued shares and ABW slots belong to one session and go; the minimum difficulty,
// jobs, resume record and statistics stay. The return value is false on a fresh state and true
// once there was session state to drop.
TEST(OrvelShared, ResetKeepsWhatOutlivesASession) {
  auto s = make_shared_state();
  EXPECT_FALSE(s->reset_session_state());
  s->install_pool_params(params(4096));
  s->queue_pool_share(PoolShare{.username = "x"});
  s->store_job(make_job(2, 7));
  {
    // The inner block releases the lock before the reset, which has to clear this same table.
    auto g = kovan::lock_or_recover(s->abw_slots);
    g->slots[1] = kovan::chain::Hash32{};
    g->current = 1;
  }
  *kovan::lock_or_recover(s->resume_record) = ResumeRecord{};
  kovan::lock_or_recover(s->pool_stats)->accepted_count = 3;
  EXPECT_TRUE(s->reset_session_state());
  EXPECT_FALSE(s->pool_params());
  EXPECT_EQ(s->queued_shares(), 0u);
  EXPECT_FALSE(s->current_abw_assignment());
  EXPECT_FALSE(kovan::lock_or_recover(s->abw_slots)->slots[1]);
  EXPECT_EQ(s->pool_min_diff.load(), 4096u);
  EXPECT_TRUE(s->job_slot(2));
  EXPECT_TRUE(kovan::lock_or_recover(s->resume_record)->has_value());
  EXPECT_EQ(kovan::lock_or_recover(s->pool_stats)->accepted_count, 3u);
}

TEST(OrvelShared, JobSlots) {
  auto s = make_shared_state(10);
  EXPECT_EQ(s->job_slot_count(), 10u);
  // Ten slots are numbered 0 to 9, so 10 is the first one outside. The error then carries 0xFF as
  // its slot byte, while an empty slot's error carries the slot's own number.
  auto beyond = s->job_slot(10);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), (JobSlotError{JobSlotError::Reason::BeyondTable, 0xFF}));
  auto empty = s->job_slot(3);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), (JobSlotError{JobSlotError::Reason::Empty, 3}));
  auto job = make_job(3, 1);
  s->store_job(job);
  EXPECT_EQ(*s->job_slot(3), job);
  s->store_job(make_job(3, 11));  // a newer job takes the slot over
  EXPECT_EQ((*s->job_slot(3))->job_number, 11u);
  kovan::log::Capture log;
  // A job for a slot outside the table is logged and discarded; the table does not grow to take
  // it.
  s->store_job(make_job(12, 2));
  EXPECT_TRUE(log.contains("beyond the 10-slot table"));
  EXPECT_EQ(s->job_slot_count(), 10u);
}

TEST(OrvelShared, AbwRelease) {
  std::array<uint8_t, 16> key{};
  // Distinct key bytes, with a single bit flipped for the wrong key, show that the whole
  // commitment must match.
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
  kovan::chain::Hash32 commitment = kovan::chain::pow_key_hash(key);
  std::array<uint8_t, 16> wrong = key;
  wrong[0] ^= 1;

  auto s = make_shared_state();
  {
    auto g = kovan::lock_or_recover(s->abw_slots);
    // Releasing a slot that holds nothing counts as success, whatever the key.
    EXPECT_TRUE(OrvelShared::release_abw_slot(*g, 4, key));  // empty slot
    g->slots[4] = commitment;
    g->current = 4;
  }
  // This call needs the table's lock itself, so it has to come after the block above and before
  // the lock is taken again below.
  EXPECT_EQ(s->current_abw_assignment(), (AbwActiveSlot{4, commitment}));
  auto g = kovan::lock_or_recover(s->abw_slots);
  EXPECT_FALSE(OrvelShared::release_abw_slot(*g, 4, wrong));
  EXPECT_TRUE(g->slots[4]);
  EXPECT_EQ(g->current, 4);
  // Slot 16 is outside the table and is refused even with the right key.
  EXPECT_FALSE(OrvelShared::release_abw_slot(*g, 16, key));
  // Releasing the slot that is current also clears `current`, so no assignment can point to an
  // emptied slot.
  EXPECT_TRUE(OrvelShared::release_abw_slot(*g, 4, key));
  EXPECT_FALSE(g->slots[4]);
  EXPECT_FALSE(g->current);
}

// The session's side of a coinbaser request: waits for the request and
// answers it.
CoinbaserRequestPtr pending_request(OrvelShared& s) {
  // Stays null if no request appears before the polling ends, so callers must check it before use.
  CoinbaserRequestPtr out;
  eventually([&] {
    out = *kovan::lock_or_recover(s.coinbaser_request);
    return out != nullptr;
  });
  return out;
}

TEST(OrvelShared, CoinbaserNoRequestWithoutParamsOrBelowTheMinimum) {
  auto s = make_shared_state();
  kovan::chain::BlockHash prev;
  EXPECT_FALSE(request_coinbaser_split(s, 625'000'000, prev));
  s->install_pool_params(params());
  // Parameters are now present, so only the amount, one sat below 31'250'000, can be the reason
  // for the refusal.
  EXPECT_FALSE(request_coinbaser_split(s, 31'249'999, prev));
  EXPECT_FALSE(*kovan::lock_or_recover(s->coinbaser_request));
}

TEST(OrvelShared, CoinbaserAnswers) {
  struct Case {
    const char* name;
    uint64_t total;
    bool expect_split;
    const char* log;
  } cases[] = {
      {"matching total", 625'000'000, true, nullptr},
      {"another total", 1, false, "coinbaser responded for 1 sats, not the 625000000 requested"},
  };
  for (const auto& c : cases) {
    auto s = make_shared_state();
    s->install_pool_params(params());
    kovan::log::Capture log;
    kovan::chain::BlockHash prev;
    prev.bytes[0] = 9;
    // The call blocks until it is answered, hence the second thread. `result` is declared after
    // the objects it captures by reference, and its destructor waits for the thread, so an early
    // return from a failed assertion leaves no dangling references.
    auto result = std::async(std::launch::async, [&] { return request_coinbaser_split(s, 625'000'000, prev); });
    auto request = pending_request(*s);
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->prev_hash, prev);
    EXPECT_EQ(request->sats, 625'000'000u);
    CoinbaserSplit split;
    // The answer's total must equal the sats requested. With 1 instead of 625000000 the split is
    // thrown away and the requester gets nothing.
    split.total = c.total;
    split.id = 4;
    request->set_answer(split);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto got = result.get();
    EXPECT_EQ(got.has_value(), c.expect_split) << c.name;
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << c.name;
    }
    EXPECT_FALSE(*kovan::lock_or_recover(s->coinbaser_request)) << c.name;
  }
}

TEST(OrvelShared, CoinbaserSupersededAndTimedOut) {
  auto s = make_shared_state();
  s->install_pool_params(params());
  // With 10 s allowed, the first request can finish within the 5 s wait below only by being
  // superseded, not by timing out.
  s->coinbaser_timeout = 10s;
  kovan::log::Capture log;
  kovan::chain::BlockHash prev;
  auto first = std::async(std::launch::async, [&] { return request_coinbaser_split(s, 625'000'000, prev); });
  auto first_request = pending_request(*s);
  ASSERT_TRUE(first_request);
  // A second template's request replaces the first at once; then a reset
  // withdraws it without superseding, so it waits out its (short) time-out.
  s->coinbaser_timeout = 200ms;
  auto second = std::async(std::launch::async, [&] { return request_coinbaser_split(s, 625'000'000, prev); });
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_TRUE(log.contains("coinbaser request superseded by a newer template's"));
  // The second request must be the one in place before the reset; otherwise the reset would not be
  // withdrawing it.
  ASSERT_TRUE(eventually([&] {
    auto r = *kovan::lock_or_recover(s->coinbaser_request);
    return r && r != first_request;
  }));
  s->reset_session_state();
  // Still waiting just after the reset: withdrawal alone does not release the requester, only its
  // own time-out does.
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(log.contains("coinbaser request timed out after 0.2s"));
}

TEST(OrvelShared, ShareMessageFromAQueuedShare) {
  // The share of the model's known answer, as the share path queues it.
  auto tmpl = std::make_shared<BlockTemplate>();
  // Bytes that differ by position make a reversed or shifted hash show up in the encoded result.
  for (size_t i = 0; i < 32; ++i) tmpl->prev_hash.bytes[i] = uint8_t(i + 1);
  tmpl->bits = 0x1703a30c;
  tmpl->height = 840000;
  tmpl->coinbasevalue = 312500000;
  tmpl->transactions.resize(2);
  tmpl->total_weight = 4000;
  tmpl->total_bytes = 1000;
  tmpl->total_sigops = 8;
  tmpl->version = 0x20000000;
  auto job = std::make_shared<Job>();
  job->template_ = tmpl;
  job->slot = 3;
  job->split_id = 7;
  // The two coinbases differ in every part, so the test can tell which one a submission took.
  job->coinbase = CoinbaseParts{{1, 2, 3}, {4, 5}, 45, {}};
  job->coinbase_empty = CoinbaseParts{{9}, {8}, 40, {}};
  kovan::chain::Hash32 a, b;
  a.fill(0xAA);
  b.fill(0xBB);
  job->merkle_branch = {a, b};
  job->abw_assignment = AbwActiveSlot{9, {}};
  PoolShare share;
  share.job = job;
  share.block = true;
  share.q_job = true;
  share.selection = 0x01;
  share.exponent = 17;
  share.header.version = 0x20000000;
  share.header.time = 0x66554433;
  share.header.ntime_lo = 0x04030201;
  share.header.ntime_hi = 0x08070605;
  share.header.nonce = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
  std::array<uint8_t, 12> tail{0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 9};

  ShareSubmission full = share_submission_for(share, "bc1qexample.rig1", tail, true, true);
  EXPECT_EQ(kovan::to_hex(encode_share_submission(full)), kat::kShareFull);

  // The empty selection must take `coinbase_empty`, whose first part is the single byte 9. With
  // the flags false and true, the job part is left out but the coinbase is still sent.
  share.selection = kSelectionEmpty;
  ShareSubmission empty = share_submission_for(share, "u", tail, false, true);
  EXPECT_FALSE(empty.job);
  ASSERT_TRUE(empty.coinbase);
  EXPECT_EQ(empty.coinbase->coinb1, kovan::Bytes{9});
  // The share points to this same job, so clearing the assignment here is seen through the share,
  // and the submission then names no slot.
  job->abw_assignment.reset();
  EXPECT_FALSE(share_submission_for(share, "u", tail, false, false).abw_slot);
}

}  // namespace
}  // namespace kovan_gateway::orvel

/*
 * Checks the helpers that the wallet operations share: how replies are shaped, how node errors
 * become operator texts, the lockout after wrong passphrases, the slot of a prepared send, and
 * secrets taken out of request bodies. The error and lockout tests work on plain values, and the
 * tests that need wallet state use WalletFixture, whose scripted node records each call and whose
 * clock moves only when a test advances it. The order within a test matters, because later checks
 * build on the failures counted, the time passed and the slot contents left by earlier ones.
 */
#include "api/wallet/wallet_state.h"

#include <gtest/gtest.h>

#include "api/wallet/node_errors.h"
#include "api/wallet/wallet_testing.h"
#include "util/log.h"

namespace kovan_gateway::api::wallet {
namespace {

using namespace std::chrono_literals;
using kovan::rpc::RpcError;
using testing::NodeReply;
using testing::WalletFixture;

// Comparing the dumped text also pins the key order: "ok" comes before "address" because keys keep
// their insertion order, where a sorted object would print "address" first.
TEST(WalletReplyShape, SuccessAndFailure) {
  WalletReply ok = wallet_reply(Json{{"ok", true}, {"address", "bc1q"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.dump(), R"({"ok":true,"address":"bc1q"})");
  EXPECT_FALSE(ok.secret);

  // A WalletError passes its status through and its text becomes "error" beside "ok": false.
  WalletReply failed = wallet_reply(kovan::Err(WalletError{429, "Too many"}));
  EXPECT_EQ(failed.status, 429);
  EXPECT_EQ(failed.body.dump(), R"({"ok":false,"error":"Too many"})");
}

TEST(WalletReplyShape, NoWalletSelected) {
  WalletFixture f("");
  // The failure is already a complete reply with status and body, so a route can send it on
  // unchanged.
  auto r = selected_wallet(f.state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().body.dump(), R"({"ok":false,"error":"No wallet selected (bitcoind.wallet_name is empty)."})");
  *kovan::lock_or_recover(f.state.selected_wallet) = "w";
  // The name is read from the shared slot at each call, so a newly selected wallet takes effect
  // without rebuilding the state.
  EXPECT_EQ(*selected_wallet(f.state), "w");
}

TEST(NodeErrors, MappedForTheOperator) {
  const std::string not_enough =
      "Not enough spendable coins for that amount plus the fee (mining rewards still unlocking don't count).";
  // The rows go by code first and wording second. Code -6 means too few coins whatever the message
  // says, while -4 does so only with "Insufficient funds" in that exact case; the lower-case row
  // falls through to 500. A code counts only as an integer that fits int64_t, so -6.0, "-6" and
  // 9223372036854775808 (one past the maximum) give none. An empty message stays empty, but a
  // missing or non-text one is replaced by the whole error text.
  struct Case {
    RpcError error;
    std::optional<int64_t> code;
    std::string message;
    uint16_t status;
    std::string text;
  } cases[] = {
      {RpcError::node(R"({"code":-6,"message":"x"})"), -6, "x", 400, not_enough},
      {RpcError::node(R"({"code":-4,"message":"Fee estimation failed. Insufficient funds"})"), -4,
       "Fee estimation failed. Insufficient funds", 400, not_enough},
      {RpcError::node(R"({"code":-4,"message":"insufficient funds"})"), -4, "insufficient funds", 500,
       "The node refused: insufficient funds"},
      {RpcError::node(R"({"code":-10,"message":"Loading"})"), -10, "Loading", 500,
       "The node is still syncing -- try again once it has caught up."},
      {RpcError::node(R"({"code":-18,"message":"Requested wallet does not exist or is not loaded"})"), -18,
       "Requested wallet does not exist or is not loaded", 500,
       "The node refused: Requested wallet does not exist or is not loaded"},
      {RpcError::node(R"({"code":-1,"message":""})"), -1, "", 500, "The node refused: "},
      {RpcError::node(R"({"code":-1})"), -1, R"({"code":-1})", 500, R"(The node refused: {"code":-1})"},
      {RpcError::node(R"({"code":-6.0,"message":"m"})"), std::nullopt, "m", 500, "The node refused: m"},
      {RpcError::node(R"({"code":-10.5,"message":"m"})"), std::nullopt, "m", 500, "The node refused: m"},
      {RpcError::node(R"({"code":9223372036854775808,"message":"m"})"), std::nullopt, "m", 500, "The node refused: m"},
      {RpcError::node(R"({"code":"-6","message":7})"), std::nullopt, R"({"code":"-6","message":7})", 500,
       R"(The node refused: {"code":"-6","message":7})"},
      {RpcError::node("not json"), std::nullopt, "not json", 500, "The node refused: not json"},
      {RpcError::transport("Connection refused"), std::nullopt, "rpc transport: Connection refused", 500,
       "The node refused: rpc transport: Connection refused"},
      // Only a node error has a code; a transport text still counts for the
      // words it holds.
      {RpcError::http(500, R"({"code":-10})"), std::nullopt, R"(rpc http 500: {"code":-10})", 500,
       R"(The node refused: rpc http 500: {"code":-10})"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the four checks below are the same lines for each case.
    SCOPED_TRACE(c.error.display());
    EXPECT_EQ(rpc_error_code(c.error), c.code);
    EXPECT_EQ(rpc_error_message(c.error), c.message);
    EXPECT_EQ(node_error_text(c.error), c.text);
    // The parentheses around WalletError keep the comma inside its braces from splitting the
    // macro's arguments.
    EXPECT_EQ(node_error_reply(c.error), (WalletError{c.status, c.text}));
  }
}

TEST(Lockout, LengthsByWrongPassphrasesInARow) {
  // From the fifth failure on the length is 60 s doubled per further failure: the eighth gives 60
  // x 8 = 480. The eleventh would give 60 x 64 = 3840 and is cut to 3600. The last two counts show
  // that the cap still holds where plain doubling would have overflowed.
  const std::pair<uint32_t, int64_t> lengths[] = {{1, 0},     {4, 0},     {5, 60},     {6, 120},
                                                  {7, 240},   {8, 480},   {9, 960},    {10, 1920},
                                                  {11, 3600}, {12, 3600}, {200, 3600}, {UINT32_MAX, 3600}};
  for (auto [n, seconds] : lengths) EXPECT_EQ(PassphraseLockout::lock_length(n).count(), seconds) << n;
}

TEST(Lockout, CountsLocksAndClears) {
  kovan::ManualClock clock;
  PassphraseLockout lockout;
  // Four failures are the most that pass without a lock.
  for (int i = 0; i < 4; ++i) lockout.record_failure(clock.steady());
  EXPECT_FALSE(lockout.refusal(clock.steady()));
  // Clearing resets both the count and the lock, so the next five failures start again from zero.
  lockout.clear();
  EXPECT_EQ(lockout.failures, 0u);
  EXPECT_FALSE(lockout.locked_until);

  // The fifth failure sets a lock of 60 s, measured from the time passed in.
  for (int i = 0; i < 5; ++i) lockout.record_failure(clock.steady());
  clock.advance(10400ms);
  // 10.4 s have passed and 49.6 s remain; the message drops the fraction and says 49.
  EXPECT_EQ(lockout.refusal(clock.steady()), (WalletError{429, "Too many wrong passwords. Try again in 49 seconds."}));
  clock.advance(49300ms);  // 0.3 s left
  // Dropping the fraction would give 0 here, so the message shows at least 1 for as long as the
  // lock holds.
  EXPECT_EQ(lockout.refusal(clock.steady())->message, "Too many wrong passwords. Try again in 1 seconds.");
  clock.advance(300ms);  // the lock's last instant has passed
  // Exactly 60 s after the failure the lock is over, so its end instant no longer refuses.
  EXPECT_FALSE(lockout.refusal(clock.steady()));
  EXPECT_EQ(lockout.failures, 5u) << "an expired lock keeps the count";

  // Armed: the next wrong one locks at once, for longer.
  lockout.record_failure(clock.steady());
  // This is the sixth failure in a row, hence 60 x 2 = 120 s from now.
  EXPECT_EQ(*lockout.locked_until - clock.steady(), 120s);
  while (lockout.failures < 11) lockout.record_failure(clock.steady());
  // The clock stands still during the loop, so the difference is the full capped length of the
  // eleventh failure.
  EXPECT_EQ(*lockout.locked_until - clock.steady(), 3600s);
  EXPECT_EQ(lockout.refusal(clock.steady())->message, "Too many wrong passwords. Try again in 3600 seconds.");
}

TEST(PendingSendId, ConstantTimeMatch) {
  WalletFixture f;
  const std::string id = "0123456789abcdef0123456789abcdef";
  std::optional<PendingSend> pending = f.pending(id, Json::array());
  // A match returns a pointer into the caller's optional, which is valid only while that optional
  // keeps its value.
  EXPECT_EQ(pending_send_id_matches(pending, Json{{"id", id}}), &*pending);
  // The misses are an id of the wrong kind, no id, one character short, one too many, empty, equal
  // length with a different first character, and a body that is no object.
  const Json misses[] = {Json{{"id", 12345}},    Json::object(),   Json{{"id", id.substr(1)}},
                         Json{{"id", id + "0"}}, Json{{"id", ""}}, Json{{"id", "1" + id.substr(1)}},
                         Json::array({id})};
  for (const auto& body : misses) EXPECT_EQ(pending_send_id_matches(pending, body), nullptr) << body.dump();
  EXPECT_EQ(pending_send_id_matches(std::nullopt, Json{{"id", id}}), nullptr);
}

// Walks one slot through its ways out: kept at the limit, dropped just past it, dropped regardless
// of age, and dropped with nothing to release.
TEST(PendingSendExpiry, AgeLimitAndRelease) {
  WalletFixture f;
  const Json inputs = Json::parse(R"([{"txid":"aa","vout":0},{"txid":"bb","vout":3}])");
  f.node->reply("lockunspent", NodeReply::result(true));
  *kovan::lock_or_recover(f.state.pending_send) = f.pending("id", inputs);

  f.clock.advance(300s);
  expire_pending_send(f.client, f.state, true);
  EXPECT_TRUE(kovan::lock_or_recover(f.state.pending_send)->has_value()) << "exactly 300 s is still young";
  EXPECT_TRUE(f.node->calls().empty());

  // One nanosecond more crosses the limit, which shows that the age must exceed 300 s and not just
  // reach it.
  f.clock.advance(1ns);
  expire_pending_send(f.client, f.state, true);
  EXPECT_FALSE(kovan::lock_or_recover(f.state.pending_send)->has_value());
  ASSERT_EQ(f.trail(), std::vector<std::string>{"lockunspent@main"});
  // The leading true asks the node to unlock, and the inputs are passed on exactly as stored.
  EXPECT_EQ(f.node->calls()[0].params, Json::array({true, inputs}));

  // Without the age limit a young send goes too; a failed release is only
  // logged and the slot is cleared all the same.
  kovan::log::Capture cap;
  // This replaces the successful reply scripted above for the same method.
  f.node->reply("lockunspent", NodeReply::error(-8, "Invalid parameter, expected locked output"));
  *kovan::lock_or_recover(f.state.pending_send) = f.pending("id2", inputs);
  expire_pending_send(f.client, f.state, false);
  EXPECT_FALSE(kovan::lock_or_recover(f.state.pending_send)->has_value());
  EXPECT_EQ(cap.count(kovan::log::Level::Warn,
                      R"(could not release coins reserved for a cancelled send: rpc error: {"code":-8,)"),
            1u);

  // No inputs: nothing to release.
  f.node->clear_calls();
  *kovan::lock_or_recover(f.state.pending_send) = f.pending("id3", Json::array());
  expire_pending_send(f.client, f.state, false);
  EXPECT_FALSE(kovan::lock_or_recover(f.state.pending_send)->has_value());
  EXPECT_TRUE(f.node->calls().empty());
}

TEST(Outpoints, OfADecodedTransaction) {
  // A missing "vin", or one that is no array, gives an empty list and no error.
  EXPECT_EQ(outpoints_of(Json::object()), Json::array());
  EXPECT_EQ(outpoints_of(Json{{"vin", "x"}}), Json::array());
  const Json tx = Json::parse(R"({"vin":[{"vout":1,"txid":"aa","scriptSig":{}},{"coinbase":"03"},7]})");
  // Each "vin" entry yields one outpoint, even a coinbase or the number 7, whose fields become
  // null. Other members are dropped, and "txid" comes first although the input has "vout" first.
  EXPECT_EQ(outpoints_of(tx).dump(), R"([{"txid":"aa","vout":1},{"txid":null,"vout":null},{"txid":null,"vout":null}])");
}

TEST(Secrets, TakenOutOfTheBody) {
  Json body = Json::parse(R"({"password":"correct horse battery staple","n":5})");
  Secret pw = take_secret(body, "password");
  EXPECT_EQ(pw.text(), "correct horse battery staple");
  // The key stays in the body with an empty text, so only the value has moved out.
  EXPECT_EQ(body["password"], "") << "the body no longer holds it";
  // A value that is no text gives an empty secret, the same result as a missing key.
  EXPECT_TRUE(take_secret(body, "n").empty());
  EXPECT_TRUE(take_secret(body, "missing").empty());
  Secret moved = std::move(pw);
  EXPECT_EQ(moved.text(), "correct horse battery staple");
  EXPECT_TRUE(pw.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret is wiped
}

}  // namespace
}  // namespace kovan_gateway::api::wallet

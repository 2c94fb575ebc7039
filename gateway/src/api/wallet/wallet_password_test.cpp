/*
 * Checks the passphrase rules and both password operations against a scripted node, with a clock
 * the tests move by hand. PasswordFixture supplies the node's answers and short wrappers around
 * the two operations. Besides the replies, the tests look at which node calls were made and in
 * what order, at the lock-out counter and at the captured log, since a refusal must come before
 * the call it is meant to prevent.
 */
#include "api/wallet/wallet_password.h"

#include <gtest/gtest.h>

#include "api/wallet/wallet_testing.h"
#include "util/log.h"

namespace kovan_gateway::api::wallet {
namespace {

using namespace std::chrono_literals;
using testing::NodeReply;
using testing::WalletFixture;

const char* kOld = "old passphrase";
const char* kNew = "new passphrase";

// The cases sit on both sides of each limit: 7 and 8 characters, 1024 and 1025 bytes. The
// multi-byte cases would give other results if the minimum were counted in bytes.
TEST(PasswordRule, LengthInCharactersAndBytes) {
  struct Case {
    std::string passphrase;
    std::string error;  // empty: accepted
  } cases[] = {
      {"1234567", "Use at least 8 characters."},
      {"12345678", ""},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "Use at least 8 characters."},  // 7 characters, 14 bytes
      {[] {
         std::string s;
         for (int i = 0; i < 8; ++i) s += "\xf0\x9f\x94\x91";  // 8 characters, 32 bytes
         return s;
       }(),
       ""},
      {std::string(1024, 'a'), ""},
      {std::string(1025, 'a'), "That password is too long."},
      {"        ", ""},  // blanks count: nothing is trimmed
  };
  for (const auto& c : cases) {
    auto refused = check_password_length(c.passphrase);
    if (c.error.empty()) {
      EXPECT_FALSE(refused) << c.passphrase;
    } else {
      ASSERT_TRUE(refused) << c.passphrase;
      EXPECT_EQ(*refused, (WalletError{400, c.error}));
    }
  }
}

// The scripted node accepts kNew for unlocking and kOld as the passphrase to be changed. Any other
// value gets code -14, so a test chooses between success and a wrong guess just by what it passes
// in.
struct PasswordFixture : WalletFixture {
  PasswordFixture() {
    node->reply("encryptwallet", NodeReply::result(nullptr));
    node->reply("walletlock", NodeReply::result(nullptr));
    node->reply(
        "listdescriptors",
        NodeReply::result(Json{{"descriptors", Json::array({Json{{"desc", "wpkh(xprvNEW/84h/0h/0h/0/*)#aaaaaaaa"},
                                                                 {"active", true},
                                                                 {"internal", false}}})}}));
    node->on("walletpassphrase", [](const kovan::rpc::NodeCall& c) {
      if (c.params.at(0) == kNew) return NodeReply::result(nullptr);
      return NodeReply::error(-14, "Error: The wallet passphrase entered was incorrect.");
    });
    node->on("walletpassphrasechange", [](const kovan::rpc::NodeCall& c) {
      if (c.params.at(0) == kOld) return NodeReply::result(nullptr);
      return NodeReply::error(-14, "Error: The wallet passphrase entered was incorrect.");
    });
  }
  void encrypted(bool on) {
    // The presence of "unlocked_until" marks a wallet that has a passphrase; the value 0 only
    // means it is locked at the moment.
    node->reply("getwalletinfo", NodeReply::result(on ? Json{{"unlocked_until", 0}} : Json{{"walletname", "main"}}));
  }
  WalletReply set(std::string_view passphrase) {
    return set_spending_password(client, "main", "bc1qpayout", Secret(passphrase), lockout, clock);
  }
  WalletReply change(std::string_view old_passphrase, std::string_view new_passphrase) {
    return change_spending_password(client, "main", Secret(old_passphrase), Secret(new_passphrase), lockout, clock);
  }
  PassphraseLockout lockout;
};

TEST(SetPassword, EncryptsThenHandsOutTheFreshBackup) {
  PasswordFixture f;
  f.encrypted(false);
  kovan::log::Capture cap;
  // Starts above zero so that the check for 0 further down proves a reset and not just an
  // untouched counter.
  f.lockout.failures = 3;
  WalletReply r = f.set(kNew);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_TRUE(r.secret);
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_NE(r.body["backup"].get<std::string>().find("# active receive\nwpkh(xprvNEW/84h/0h/0h/0/*)#aaaaaaaa\n"),
            std::string::npos);
  // The order is the point: encrypt first, then unlock with the new passphrase, read the keys and
  // lock again. Listing before encrypting would back up the old keys.
  EXPECT_EQ(f.trail(), (std::vector<std::string>{"getwalletinfo@main", "encryptwallet@main", "walletpassphrase@main",
                                                 "listdescriptors@main", "walletlock@main"}));
  const auto calls = f.node->calls();
  EXPECT_EQ(calls[1].params, Json::array({kNew}));
  EXPECT_EQ(calls[1].timeout_seconds, 180);
  // The long timeout belongs to the encrypting call alone; the unlock that follows runs with 10
  // seconds.
  EXPECT_EQ(calls[2].timeout_seconds, 10);
  EXPECT_EQ(f.lockout.failures, 0u) << "the backup's unlock was accepted";
  EXPECT_EQ(cap.count(kovan::log::Level::Info, "Wallet main: spending password set (new seed, new backup issued)"), 1u);
  EXPECT_FALSE(cap.contains(kNew));
}

TEST(SetPassword, Refusals) {
  PasswordFixture f;
  f.encrypted(false);
  EXPECT_EQ(f.set("short").body["error"], "Use at least 8 characters.");
  // The length rule is decided locally, so the node is not even asked whether the wallet has a
  // password.
  EXPECT_TRUE(f.node->calls().empty());

  f.encrypted(true);
  WalletReply r = f.set(kNew);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"], "This wallet already has a password. Use Change password instead.");
  EXPECT_EQ(f.trail(), std::vector<std::string>{"getwalletinfo@main"});

  // During a lock-out the wallet is not encrypted at all: its new keys
  // would come without a backup.
  f.encrypted(false);
  f.node->clear_calls();
  // Five failures start a 60 second lock-out. Moving the clock by 30 leaves the 30 seconds named
  // in the message.
  for (int i = 0; i < 5; ++i) f.lockout.record_failure(f.clock.steady());
  f.clock.advance(30s);
  r = f.set(kNew);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body["error"], "Too many wrong passwords. Try again in 30 seconds.");
  EXPECT_EQ(f.node->count("encryptwallet"), 0u);

  f.lockout.clear();
  // Encryption itself fails here, so no unlock may follow: there are no new keys to back up.
  f.node->push("encryptwallet", NodeReply::error(-16, "Error: Failed to encrypt the wallet."));
  r = f.set(kNew);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "The node refused: Error: Failed to encrypt the wallet.");
  EXPECT_EQ(f.node->count("walletpassphrase"), 0u);
}

TEST(ChangePassword, CountsWrongOldPassphrasesTowardsTheOneLockOut) {
  PasswordFixture f;
  kovan::log::Capture cap;
  // The fifth wrong guess is still answered with 401. The lock-out shows from the next attempt on,
  // even when that one carries the right passphrase.
  for (int i = 1; i <= 5; ++i) {
    WalletReply r = f.change("guess", kNew);
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.body["error"], "The current password is wrong.");
  }
  // Drops the five recorded guesses, so the check for no calls below speaks only of the refused
  // attempt.
  f.node->clear_calls();
  WalletReply r = f.change(kOld, kNew);
  EXPECT_EQ(r.status, 429);
  EXPECT_TRUE(f.node->calls().empty()) << "refused before the wallet client is even used";
  EXPECT_EQ(f.change(kOld, "short").body["error"], "Use at least 8 characters.") << "the rule comes first";

  // The full 60 seconds have passed, and the same passphrases that were refused before are now
  // accepted.
  f.clock.advance(60s);
  r = f.change(kOld, kNew);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.dump(), R"({"ok":true})");
  EXPECT_FALSE(r.secret);
  EXPECT_EQ(f.lockout.failures, 0u);
  const auto call = f.node->calls().back();
  EXPECT_EQ(call.method, "walletpassphrasechange");
  EXPECT_EQ(call.params, Json::array({kOld, kNew}));
  EXPECT_EQ(call.timeout_seconds, 180);
  EXPECT_EQ(cap.count(kovan::log::Level::Info, "Wallet main: spending password changed"), 1u);
  EXPECT_FALSE(cap.contains(kOld));
  EXPECT_FALSE(cap.contains(kNew));

  // Any other failure is the node's, worded, and not counted.
  f.node->push("walletpassphrasechange", NodeReply::error(-15,
                                                          "Error: running with an unencrypted wallet, but "
                                                          "walletpassphrasechange was called."));
  r = f.change(kOld, kNew);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"],
            "The node refused: Error: running with an unencrypted wallet, but walletpassphrasechange was called.");
  // Would be 1 if the operation counted every node error as a wrong passphrase.
  EXPECT_EQ(f.lockout.failures, 0u);
}

}  // namespace
}  // namespace kovan_gateway::api::wallet

/*
 * Tests the backup text and the whole backup operation against a scripted node. BackupFixture sets
 * standing answers for the wallet calls; a test then overrides or queues single answers, runs
 * backup() and compares the reply, the recorded trail of node calls, the lock-out count or the
 * captured log. The trail is what proves the order of unlock, read and relock, and that refused
 * requests did not get as far as the descriptors.
 */
#include "api/wallet/wallet_backup.h"

#include <gtest/gtest.h>

#include "api/wallet/wallet_testing.h"
#include "util/log.h"

namespace kovan_gateway::api::wallet {
namespace {

using namespace std::chrono_literals;
using testing::NodeReply;
using testing::WalletFixture;

const char* kReceive = "wpkh(xprv9s21ZrQH143K/84h/0h/0h/0/*)#abcdefgh";
const char* kChange = "wpkh(xprv9s21ZrQH143K/84h/0h/0h/1/*)#hgfedcba";
const char* kPassphrase = "correct horse battery staple";

// One active receive and one active change descriptor, in the shape of the node's listdescriptors
// result; extra fields such as `timestamp` must not reach the text.
Json two_descriptors() {
  return Json{
      {"wallet_name", "main"},
      {"descriptors", Json::array({Json{{"desc", kReceive}, {"timestamp", 1}, {"active", true}, {"internal", false}},
                                   Json{{"desc", kChange}, {"active", true}, {"internal", true}}})}};
}

// Written out in full rather than built from the constants of the code under test, so that a
// changed line makes the comparison fail.
const std::string kHead =
    "############################################################\n"
    "#  TOVIK QEN WALLET BACKUP -- KEEP THIS SECRET AND SAFE.     #\n"
    "#  Anyone who sees the lines below can take your coins.     #\n"
    "#  Nobody can recover them for you if you lose this.        #\n"
    "############################################################\n"
    "\n";
const std::string kHint =
    "To restore: paste this whole file into the Wallet tab's Import box on any Tovik QEN node.\n\n";

TEST(BackupText, Format) {
  EXPECT_EQ(render_backup_text("main", "bc1qpayout", two_descriptors(), 1700000000),
            kHead + "Wallet: main\nMining payout address: bc1qpayout\nMade: 1700000000\n\n" + kHint +
                "# active receive\n" + kReceive + "\n# active change\n" + kChange + "\n");
  // No payout address line, no descriptors array.
  EXPECT_EQ(render_backup_text("w", "", Json::object(), 5), kHead + "Wallet: w\nMade: 5\n\n" + kHint);

  // Flags count only as booleans, so "true" leaves d labelled older and "yes" leaves the fifth
  // entry a receive descriptor. A `desc` of 7 and the bare "e" each give a blank line under their
  // label.
  const Json labels = Json::parse(R"({"descriptors":[
      {"desc":"a","active":true},
      {"desc":"b","active":false,"internal":true},
      {"desc":"c","internal":true},
      {"desc":"d","active":"true","internal":true},
      {"desc":7,"active":true,"internal":"yes"},
      "e"]})");
  EXPECT_EQ(render_backup_text("w", "", labels, 5),
            kHead + "Wallet: w\nMade: 5\n\n" + kHint +
                "# active receive\na\n# older (still watched)\nb\n# older (still watched)\nc\n"
                "# older (still watched)\nd\n# active receive\n\n# older (still watched)\n\n");
}

struct BackupFixture : WalletFixture {
  BackupFixture() {
    node->reply("listdescriptors", NodeReply::result(two_descriptors()));
    node->reply("walletlock", NodeReply::result(nullptr));
    // Answers by comparing the passphrase it is sent, with -14 for a wrong one, so the lock-out is
    // driven as by a real node.
    node->on("walletpassphrase", [](const kovan::rpc::NodeCall& c) {
      if (c.params.at(0) == kPassphrase) return NodeReply::result(nullptr);
      return NodeReply::error(-14, "Error: The wallet passphrase entered was incorrect.");
    });
  }
  // The presence of `unlocked_until` marks a wallet with a passphrase; 0 means it is locked at
  // present.
  void encrypted(bool on) {
    node->reply("getwalletinfo", NodeReply::result(on ? Json{{"walletname", "main"}, {"unlocked_until", 0}}
                                                      : Json{{"walletname", "main"}}));
  }
  WalletReply backup(std::string_view password, const AccessCheck& access = nullptr) {
    Secret pw(password);
    return make_wallet_backup(client, "main", "bc1qpayout", pw, lockout, clock, access);
  }
  // Kept across backup() calls, so failures add up within one test.
  PassphraseLockout lockout;
};

TEST(Backup, WalletWithoutPassphrase) {
  BackupFixture f;
  f.encrypted(false);
  WalletReply r = f.backup("");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.secret);
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["backup"], render_backup_text("main", "bc1qpayout", two_descriptors(), f.clock.unix()));
  EXPECT_EQ(f.trail(), (std::vector<std::string>{"getwalletinfo@main", "listdescriptors@main"}));
  // The argument true is what makes the node return private descriptors instead of public ones.
  EXPECT_EQ(f.node->calls()[1].params.dump(), "[true]");

  // A typed password is not needed here: the caller must pass the check.
  int checks = 0;
  const AccessCheck refuse = [&]() -> std::optional<WalletReply> {
    ++checks;
    return WalletReply{401, Json{{"ok", false}, {"error", "refused"}, {"needs_admin", true}}};
  };
  f.node->clear_calls();
  r = f.backup("anything", refuse);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body.dump(), R"({"ok":false,"error":"refused","needs_admin":true})");
  // The refusal came before listdescriptors, so no key was read.
  EXPECT_EQ(f.trail(), std::vector<std::string>{"getwalletinfo@main"});
  EXPECT_EQ(f.backup("", refuse).status, 200) << "without a password the router has checked already";
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(f.backup("anything", [] { return std::optional<WalletReply>(); }).status, 200);
}

TEST(Backup, PassphraseWallet) {
  BackupFixture f;
  f.encrypted(true);
  WalletReply r = f.backup("");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "Type the wallet password to make a backup.");
  EXPECT_EQ(f.trail(), std::vector<std::string>{"getwalletinfo@main"});

  f.node->clear_calls();
  // Starts above zero, so the final 0 shows that the accepted passphrase cleared the count.
  f.lockout.failures = 3;
  r = f.backup(kPassphrase);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.secret);
  EXPECT_EQ(f.trail(), (std::vector<std::string>{"getwalletinfo@main", "walletpassphrase@main", "listdescriptors@main",
                                                 "walletlock@main"}));
  EXPECT_EQ(f.node->calls()[1].params, Json::array({kPassphrase, 20}));
  EXPECT_EQ(f.lockout.failures, 0u);
}

TEST(Backup, RelockedWhateverTheReadGave) {
  BackupFixture f;
  f.encrypted(true);
  // Queued for one call; the standing answer of the fixture serves the next backup below.
  f.node->push("listdescriptors", NodeReply::error(-4, "Can't get descriptor string."));
  WalletReply r = f.backup(kPassphrase);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "The node refused: Can't get descriptor string.");
  EXPECT_EQ(f.node->count("walletlock"), 1u);

  kovan::log::Capture cap;
  f.node->push("walletlock", NodeReply::transport("Connection reset"));
  r = f.backup(kPassphrase);
  EXPECT_EQ(r.status, 200) << "a failed relock only warns";
  EXPECT_EQ(cap.count(kovan::log::Level::Warn,
                      "walletlock failed after a signing step (rpc transport: Connection reset); the node relocks "
                      "by itself in 20s"),
            1u);
}

TEST(Backup, WrongPassphrasesLockOut) {
  BackupFixture f;
  f.encrypted(true);
  for (int i = 1; i <= 5; ++i) {
    WalletReply r = f.backup("wrong");
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.body["error"], "Wrong wallet password.");
  }
  f.node->clear_calls();
  // 10.4 s after the fifth failure, 49.6 s of a 60 s lock remain, and the message gives the whole
  // seconds, 49.
  f.clock.advance(10400ms);
  WalletReply r = f.backup(kPassphrase);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body["error"], "Too many wrong passwords. Try again in 49 seconds.");
  EXPECT_EQ(f.trail(), std::vector<std::string>{"getwalletinfo@main"}) << "nothing reaches the node while locked";

  // Not the passphrase's fault: not counted, nothing cleared.
  f.clock.advance(60s);
  f.node->push("walletpassphrase", NodeReply::transport("timed out"));
  r = f.backup(kPassphrase);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "The node refused: rpc transport: timed out");
  EXPECT_EQ(f.lockout.failures, 5u);
  // -15 is an error code other than -14, so it neither adds to the five failures nor clears them.
  f.node->push("walletpassphrase", NodeReply::error(-15, "Error: running with an unencrypted wallet"));
  EXPECT_EQ(f.backup(kPassphrase).status, 500);
  EXPECT_EQ(f.lockout.failures, 5u);

  // Armed: one more wrong passphrase locks at once for 120 s.
  EXPECT_EQ(f.backup("wrong").status, 401);
  f.clock.advance(119s);
  EXPECT_EQ(f.backup(kPassphrase).body["error"], "Too many wrong passwords. Try again in 1 seconds.");
  // At exactly 120 s the lock has ended, and the accepted passphrase resets the count.
  f.clock.advance(1s);
  EXPECT_EQ(f.backup(kPassphrase).status, 200);
  EXPECT_EQ(f.lockout.failures, 0u);
}

TEST(Backup, SecretsStayOutOfLogsAndErrors) {
  BackupFixture f;
  kovan::log::Capture cap;
  f.encrypted(true);
  // Makes the relock fail after each unlock, so that the warning path is searched for secrets as
  // well.
  f.node->reply("walletlock", NodeReply::error(-1, "lock failed"));
  std::vector<WalletReply> replies;
  replies.push_back(f.backup(kPassphrase));
  replies.push_back(f.backup("hunter2-wrong"));
  // The body breaks off inside a string that holds a key, so the resulting error must not quote
  // it; the next one is a failed HTTP status with a key in its body.
  f.node->reply("listdescriptors",
                NodeReply::raw_body(200, std::string("{\"result\":{\"descriptors\":[\"") + kReceive));
  replies.push_back(f.backup(kPassphrase));
  f.node->reply("listdescriptors", NodeReply::raw_body(500, std::string("{\"result\":\"") + kReceive + "\"}"));
  replies.push_back(f.backup(kPassphrase));
  EXPECT_EQ(replies[0].status, 200);
  // Starts at 1 because reply 0 is the successful backup, which holds the keys by design.
  for (size_t i = 1; i < replies.size(); ++i) {
    const std::string text = replies[i].body.dump();
    EXPECT_EQ(text.find("xprv"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
  EXPECT_FALSE(cap.contains("xprv"));
  EXPECT_FALSE(cap.contains(kPassphrase));
  EXPECT_FALSE(cap.contains("hunter2"));
  // Shows that the capture did record warnings, so the absence checks above had something to
  // search.
  EXPECT_GE(cap.count("walletlock failed"), 1u);
}

}  // namespace
}  // namespace kovan_gateway::api::wallet

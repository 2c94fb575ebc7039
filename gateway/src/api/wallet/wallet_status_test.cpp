/*
 * Checks the wallet status, its transaction rows, the fee rate and the encryption test against a
 * scripted node. script_healthy_wallet prepares a good answer for the calls that wallet_status
 * makes, and tests then replace single answers to see which keys change. The fixture's call trail
 * shows the order of the calls and whether each went to the wallet's endpoint or the node's own.
 * The table tests at the end call wallet_tx_row and estimate_fee_rate directly with one input per
 * row.
 */
#include "api/wallet/wallet_status.h"

#include <gtest/gtest.h>

#include "api/wallet/wallet_testing.h"

namespace kovan_gateway::api::wallet {
namespace {

using namespace std::chrono_literals;
using testing::NodeReply;
using testing::WalletFixture;

// A later reply for the same method replaces the one set here, so a test calls this first and
// overrides what it needs afterwards.
void script_healthy_wallet(WalletFixture& f) {
  f.node->reply(
      "getbalances",
      NodeReply::result(Json::parse(R"({"mine":{"trusted":1.5,"untrusted_pending":0,"immature":50.00000001}})")));
  // The wallet is encrypted but locked, as "unlocked_until" is 0; that must still be reported as
  // encrypted.
  f.node->reply("getwalletinfo",
                NodeReply::result(Json::parse(R"({"walletname":"main","unlocked_until":0,"private_keys_enabled":false,)"
                                              R"("scanning":{"duration":3,"progress":0.25}})")));
  // The entries are in the node's order, oldest first, and neither has all the fields, so the rows
  // must fill the gaps with null.
  f.node->reply("listtransactions",
                NodeReply::result(Json::parse(R"([{"txid":"old","category":"receive","amount":1,"confirmations":7},)"
                                              R"({"txid":"new","category":"send","amount":-0.5,"fee":-0.0000141}])")));
  // The unnamed wallet and the one whose name is a number are there to be left out of "wallets".
  f.node->reply("listwalletdir", NodeReply::result(Json::parse(R"({"wallets":[{"name":""},{"name":"main"},)"
                                                               R"({"name":7},{"name":"cold"}]})")));
  // 0.00002 coins per kvB is 2000 sat/kvB, above the floor of 1000, so the status shows 2.0.
  f.node->reply("estimatesmartfee", NodeReply::result(Json::parse(R"({"feerate":0.00002,"blocks":6})")));
  f.node->reply("getmempoolinfo",
                NodeReply::result(Json::parse(R"({"mempoolminfee":0.00001,"minrelaytxfee":0.00001})")));
}

TEST(WalletStatus, NoWalletConfigured) {
  WalletFixture f("");
  // The "import" key is there even without a wallet, and is null because no restore has been
  // started.
  EXPECT_EQ(wallet_status_reply(f.client, f.state, "bc1qpayout").dump(), R"({"configured":false,"import":null})");
  // Neither the expiry of an empty slot nor the status of an empty name may reach the node.
  EXPECT_TRUE(f.node->calls().empty());
}

TEST(WalletStatus, WholeObjectAndItsCalls) {
  WalletFixture f;
  script_healthy_wallet(f);
  *kovan::lock_or_recover(*f.state.import_job) = Json{{"wallet", "restored"}, {"state", "running"}};
  const Json status = wallet_status_reply(f.client, f.state, "bc1qpayout");
  // The full text pins the key order as well as the values, so a reordered assignment in
  // wallet_status or wallet_tx_row fails here. "new" comes before "old", the reverse of the
  // scripted list.
  EXPECT_EQ(status.dump(),
            R"({"configured":true,"reachable":true,"name":"main","wallets":["main","cold"],"encrypted":true,)"
            R"("private_keys":false,"scanning":{"duration":3,"progress":0.25},"receive_address":"bc1qpayout",)"
            R"("balances":{"spendable":1.5,"pending":0,"immature":50.00000001},"fee_rate":2.0,"transactions":[)"
            R"({"txid":"new","category":"send","amount":-0.5,"fee":-1.41e-05,"address":null,"confirmations":0,)"
            R"("time":null,"blockheight":null,"coinbase":false,"blocks_to_unlock":0},)"
            R"({"txid":"old","category":"receive","amount":1,"fee":null,"address":null,"confirmations":7,)"
            R"("time":null,"blockheight":null,"coinbase":false,"blocks_to_unlock":0}],)"
            R"("import":{"wallet":"restored","state":"running"}})");
  // The first three calls go to the wallet's endpoint; the last three concern the node as a whole
  // and carry no wallet name.
  EXPECT_EQ(f.trail(), (std::vector<std::string>{"getbalances@main", "getwalletinfo@main", "listtransactions@main",
                                                 "listwalletdir", "estimatesmartfee", "getmempoolinfo"}));
  // The indexes follow the trail above: 2 is "listtransactions" and 4 is "estimatesmartfee".
  EXPECT_EQ(f.node->calls()[2].params.dump(), R"(["*",50,0,true])");
  EXPECT_EQ(f.node->calls()[4].params.dump(), "[6]");
}

TEST(WalletStatus, LaterFailuresOnlyChangeTheirOwnKeys) {
  WalletFixture f;
  script_healthy_wallet(f);
  // "getbalances" keeps its good answer, so the wallet stays reachable, and "estimatesmartfee"
  // keeps its own, so the missing fee rate comes from "getmempoolinfo" alone.
  for (const char* method : {"getwalletinfo", "listtransactions", "listwalletdir", "getmempoolinfo"}) {
    f.node->reply(method, NodeReply::error(-1, "boom"));
  }
  const Json status = wallet_status(f.client, "main", "");
  EXPECT_EQ(status["reachable"], true);
  EXPECT_EQ(status["encrypted"], false);
  // With no wallet info private keys are taken as enabled, while encryption is taken as absent.
  EXPECT_EQ(status["private_keys"], true);
  EXPECT_EQ(status["scanning"], nullptr);
  EXPECT_EQ(status["wallets"], Json::array());
  EXPECT_EQ(status["transactions"], Json::array());
  EXPECT_EQ(status["fee_rate"], nullptr) << "a failed getmempoolinfo drops the estimate too";
  EXPECT_EQ(status["receive_address"], "");
}

TEST(WalletStatus, Unreachable) {
  WalletFixture f;
  f.node->reply("getbalances", NodeReply::error(-18, "Requested wallet does not exist or is not loaded"));
  // The unreachable object has no balances or transactions, but the route still appends "import".
  EXPECT_EQ(wallet_status_reply(f.client, f.state, "").dump(),
            R"({"configured":true,"reachable":false,"name":"main",)"
            R"("error":"The node refused: Requested wallet does not exist or is not loaded","import":null})");
  // The failed first call ends the status, so none of the other five follows.
  EXPECT_EQ(f.trail(), std::vector<std::string>{"getbalances@main"});

  // Code -10 gets its own text, and the node's message is not shown.
  f.node->reply("getbalances", NodeReply::error(-10, "Loading block index..."));
  EXPECT_EQ(wallet_status(f.client, "main", "")["error"],
            "The node is still syncing -- try again once it has caught up.");
  // A transport failure has no code, so its text is shown after the general prefix.
  f.node->reply("getbalances", NodeReply::transport("Connection refused"));
  EXPECT_EQ(wallet_status(f.client, "main", "")["error"], "The node refused: rpc transport: Connection refused");
}

TEST(WalletStatus, OldPendingSendIsDroppedFirst) {
  WalletFixture f;
  script_healthy_wallet(f);
  f.node->reply("lockunspent", NodeReply::result(true));
  *kovan::lock_or_recover(f.state.pending_send) = f.pending("id", Json::parse(R"([{"txid":"aa","vout":0}])"));
  // One second past the limit of 300 s is enough for the release.
  f.clock.advance(301s);
  (void)wallet_status_reply(f.client, f.state, "");
  EXPECT_FALSE(kovan::lock_or_recover(f.state.pending_send)->has_value());
  // The release must come before "getbalances", so that the balances are read after the reserved
  // coins have been freed.
  EXPECT_EQ(f.trail().front(), "lockunspent@main");
}

TEST(WalletStatus, NewestFiftyFirst) {
  WalletFixture f;
  script_healthy_wallet(f);
  Json listed = Json::array();
  // Entries with only a "txid" are enough here; their numbers rise from oldest to newest.
  for (int i = 0; i < 50; ++i) listed.push_back(Json{{"txid", std::to_string(i)}});
  f.node->reply("listtransactions", NodeReply::result(listed));
  const Json rows = wallet_status(f.client, "main", "")["transactions"];
  ASSERT_EQ(rows.size(), 50u);
  // The last entry pushed is the newest, so "49" has to lead and "0" has to close the list.
  EXPECT_EQ(rows.front()["txid"], "49");
  EXPECT_EQ(rows.back()["txid"], "0");
}

TEST(WalletTxRow, MaturityCountdown) {
  // The first two rows stand on either side of the fork height: 979918 leaves 6381 blocks and
  // 979919 leaves 25821. A missing, fractional or text height falls back to 6481, and
  // confirmations that are missing, fractional or beyond int64_t count as 0. A count of -3
  // lengthens the wait to 25924, and one at or past the maturity leaves 0. Only the exact words
  // "generate" and "immature" mark a coinbase, so "Generate" and "orphan" do not.
  struct Case {
    const char* entry;
    bool coinbase;
    uint64_t to_unlock;
    int64_t confirmations;
  } cases[] = {
      {R"({"category":"immature","blockheight":979918,"confirmations":100})", true, 6481 - 100, 100},
      {R"({"category":"immature","blockheight":979919,"confirmations":100})", true, 25921 - 100, 100},
      {R"({"category":"generate","blockheight":979919,"confirmations":25921})", true, 0, 25921},
      {R"({"category":"generate","blockheight":979919,"confirmations":30000})", true, 0, 30000},
      {R"({"category":"immature","confirmations":1})", true, 6480, 1},
      {R"({"category":"immature","blockheight":979919.5,"confirmations":1})", true, 6480, 1},
      {R"({"category":"immature","blockheight":"1000000","confirmations":1})", true, 6480, 1},
      {R"({"category":"immature","blockheight":1000000})", true, 25921, 0},
      {R"({"category":"immature","blockheight":1000000,"confirmations":2.5})", true, 25921, 0},
      {R"({"category":"immature","blockheight":1000000,"confirmations":-3})", true, 25924, -3},
      {R"({"category":"immature","confirmations":18446744073709551615})", true, 6481, 0},
      {R"({"category":"receive","blockheight":1000000,"confirmations":1})", false, 0, 1},
      {R"({"category":"send","confirmations":1})", false, 0, 1},
      {R"({"category":"orphan","confirmations":0})", false, 0, 0},
      {R"({"category":"Generate","confirmations":0})", false, 0, 0},
      {R"({"category":5})", false, 0, 0},
  };
  for (const auto& c : cases) {
    const Json row = wallet_tx_row(Json::parse(c.entry));
    EXPECT_EQ(row["coinbase"], c.coinbase) << c.entry;
    EXPECT_EQ(row["blocks_to_unlock"], c.to_unlock) << c.entry;
    // The row shows the count as it was read, so a negative one stays visible.
    EXPECT_EQ(row["confirmations"], c.confirmations) << c.entry;
  }
  // Values keep their JSON kind; a category that is no text shows empty.
  EXPECT_EQ(wallet_tx_row(Json::parse(R"({"category":5,"amount":12345678901234567890,"time":1.5})")).dump(),
            R"({"txid":null,"category":"","amount":12345678901234567890,"fee":null,"address":null,)"
            R"("confirmations":0,"time":1.5,"blockheight":null,"coinbase":false,"blocks_to_unlock":0})");
}

TEST(FeeRate, EstimateAndFloor) {
  // The higher of estimate and floor wins: 0.00003 against a minimum of 0.00005 gives 5.0. A
  // minimum of 0.000005 is only 500 sat/kvB, so the fixed 1000 applies and gives 1.0. A text or
  // negative "feerate" leaves the floor, and 1e300 stops at the largest uint64_t, divided by 1000.
  struct Case {
    const char* smart;    // estimatesmartfee's result, or nullptr for a failure
    const char* mempool;  // getmempoolinfo's result
    double rate;
  } cases[] = {
      // 0.00002 x 1e8 lies a hair above 2000 in floating point.
      {R"({"feerate":0.00002})", R"({"mempoolminfee":0.00001,"minrelaytxfee":0.00001})", 2.0},
      {R"({"errors":["Insufficient data or no feerate found"],"blocks":0})",
       R"({"mempoolminfee":0.00001,"minrelaytxfee":0.00001})", 1.0},
      {R"({"errors":[]})", R"({"mempoolminfee":0.000015,"minrelaytxfee":0.00001})", 1.5},
      {R"({"feerate":0.00001234})", R"({"mempoolminfee":0.00001,"minrelaytxfee":0.00001})", 1.234},
      {R"({"feerate":0.00000001})", R"({"mempoolminfee":0.000005,"minrelaytxfee":"x"})", 1.0},
      {R"({"feerate":0.00003})", R"({"mempoolminfee":0.00005,"minrelaytxfee":0.00001})", 5.0},
      {R"({"feerate":-1})", R"({})", 1.0},
      {R"({"feerate":"0.001"})", R"({})", 1.0},
      {nullptr, R"({"mempoolminfee":0.00002,"minrelaytxfee":0.00001})", 2.0},
      {R"({"feerate":1e300})", R"({})", 18446744073709551.615},
  };
  for (const auto& c : cases) {
    // Each row gets its own fixture, so no scripted answer carries over to the next.
    WalletFixture f;
    f.node->reply("estimatesmartfee",
                  c.smart ? NodeReply::result(Json::parse(c.smart)) : NodeReply::error(-32603, "no estimate"));
    f.node->reply("getmempoolinfo", NodeReply::result(Json::parse(c.mempool)));
    auto rate = estimate_fee_rate(f.client);
    ASSERT_TRUE(rate.ok()) << c.smart;
    EXPECT_DOUBLE_EQ(*rate, c.rate) << (c.smart ? c.smart : "failed") << " " << c.mempool;
  }
  WalletFixture f;
  // The estimate succeeds, yet the failed mempool call decides the result.
  f.node->reply("estimatesmartfee", NodeReply::result(Json::parse(R"({"feerate":0.0001})")));
  f.node->reply("getmempoolinfo", NodeReply::error(-1, "down"));
  auto rate = estimate_fee_rate(f.client);
  ASSERT_FALSE(rate.ok());
  // The error is handed back as the node gave it; turning it into an operator text is left to the
  // caller.
  EXPECT_EQ(rate.error().display(), R"(rpc error: {"code":-1,"message":"down"})");
}

TEST(WalletPassword, FromWalletInfo) {
  WalletFixture f;
  // Pushed replies are used up in order, one per call, so the four calls below see four different
  // wallets' answers.
  f.node->push("getwalletinfo", NodeReply::result(Json{{"unlocked_until", 0}}));
  // A null value still counts as encrypted, because only the presence of the key is tested.
  f.node->push("getwalletinfo", NodeReply::result(Json{{"unlocked_until", nullptr}}));
  f.node->push("getwalletinfo", NodeReply::result(Json{{"walletname", "main"}}));
  f.node->push("getwalletinfo", NodeReply::error(-6, "x"));
  auto wallet = *f.client.for_wallet("main");
  EXPECT_EQ(*wallet_has_password(wallet), true);
  EXPECT_EQ(*wallet_has_password(wallet), true);
  EXPECT_EQ(*wallet_has_password(wallet), false);
  auto failed = wallet_has_password(wallet);
  ASSERT_FALSE(failed.ok());
  // Code -6 is mapped by node_error_reply, whose status for it is 400.
  EXPECT_EQ(failed.error().status, 400);
}

}  // namespace
}  // namespace kovan_gateway::api::wallet

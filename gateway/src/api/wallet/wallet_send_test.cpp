/*
 * Runs the two-step wallet send, prepare then confirm, against a scripted node and checks the
 * replies, the node calls in order and what becomes of the reserved coins. The fixture answers the
 * RPCs with one consistent story: a single 1.5 coin is funded, signed and sent. A test bends that
 * story by changing the funded or the signed transaction, or by replacing one node answer, and
 * then looks at the error text, the release calls and whether a send is still pending. Smaller
 * tests cover the request parser, the transaction readers and the lifetime switch without a node.
 */
#include "api/wallet/wallet_send.h"

#include <gtest/gtest.h>

#include "api/wallet/wallet_testing.h"
#include "util/log.h"

namespace kovan_gateway::api::wallet {
namespace {

using namespace std::chrono_literals;
using testing::NodeReply;
using testing::WalletFixture;

const char* kPassphrase = "right passphrase";
const char* kDest = "bc1qdest";
const char* kChange = "bc1qchange";
// Transaction ids are 64 hexadecimal characters, so these have the real length. They must stay
// above kReleaseA, which copies kTxidA while the file's constants are being initialised.
const std::string kTxidA(64, 'a');
const std::string kTxidB(64, 'b');

// A null address leaves the key out altogether, which is how the tests build an output that pays
// no address.
Json output(double value, Json address) {
  Json spk = Json::object();
  spk["hex"] = "0014";
  if (!address.is_null()) spk["address"] = std::move(address);
  return Json{{"value", value}, {"scriptPubKey", std::move(spk)}};
}

// One coin of 1.5 in, 1 to the destination, the rest less 141 sat of fee
// back to change.
Json funded_tx() {
  // The input carries a sequence, but outpoints_of copies only txid and vout, so the reserved
  // inputs compare equal to kReleaseA without it.
  return Json{{"txid", "f0"},
              {"vin", Json::array({Json{{"txid", kTxidA}, {"vout", 0}, {"sequence", 4294967293u}}})},
              {"vout", Json::array({output(1.0, kDest), output(0.49999859, kChange)})}};
}

// The scripted node with the answers for a send that succeeds. Handlers that capture this read
// funded and signed_tx at call time, so a test may change either one after construction and the
// next call sees it.
struct SendFixture : WalletFixture {
  SendFixture() {
    // The unlocked_until key tells that the wallet has a passphrase; its value may be 0. The
    // Refusals test leaves the key out and gets a 403.
    node->reply("getwalletinfo", NodeReply::result(Json{{"walletname", "main"}, {"unlocked_until", 0}}));
    node->on("validateaddress", [](const kovan::rpc::NodeCall& c) {
      return NodeReply::result(Json{{"isvalid", c.params.at(0) == kDest}});
    });
    // The estimate is in coins per 1000 virtual bytes: 0.00002 is 2000 sat per 1000, hence the 2
    // sat/vB that the max test expects when the request names no rate.
    node->reply("estimatesmartfee", NodeReply::result(Json{{"feerate", 0.00002}, {"blocks", 6}}));
    node->reply("getmempoolinfo", NodeReply::result(Json{{"mempoolminfee", 0.00001}, {"minrelaytxfee", 0.00001}}));
    // Equals the one coin in funded_tx, so a max send asks for 1.5 in full.
    node->reply("getbalances", NodeReply::result(Json{{"mine", {{"trusted", 1.5}}}}));
    node->reply("walletcreatefundedpsbt", NodeReply::result(Json{{"psbt", "FUNDED"}, {"fee", 0.00000141}}));
    // Prepare learns inputs, outputs and fee from this answer, not from the text "FUNDED", which
    // is no decodable PSBT.
    node->on("decodepsbt", [this](const kovan::rpc::NodeCall&) {
      return NodeReply::result(Json{{"tx", funded}, {"fee", 0.00000141}});
    });
    // Code -14 is the node's answer to a wrong passphrase; confirm turns it into a 401 and counts
    // it towards the lock-out.
    node->on("walletpassphrase", [](const kovan::rpc::NodeCall& c) {
      if (c.params.at(0) == kPassphrase) return NodeReply::result(nullptr);
      return NodeReply::error(-14, "Error: The wallet passphrase entered was incorrect.");
    });
    node->reply("walletprocesspsbt", NodeReply::result(Json{{"psbt", "SIGNED"}, {"complete", true}}));
    node->reply("walletlock", NodeReply::result(nullptr));
    node->reply("finalizepsbt", NodeReply::result(Json{{"hex", "0200beef"}, {"complete", true}}));
    // Kept apart from funded so that a test can make the signed transaction differ from the one
    // that was prepared.
    node->on("decoderawtransaction", [this](const kovan::rpc::NodeCall&) { return NodeReply::result(signed_tx); });
    // Only the two change addresses belong to the wallet; an output to another address, apart from
    // the destination, counts as foreign.
    node->on("getaddressinfo", [](const kovan::rpc::NodeCall& c) {
      const std::string a = c.params.at(0);
      return NodeReply::result(Json{{"address", a}, {"ismine", a == kChange || a == "bc1qchange2"}});
    });
    node->reply("testmempoolaccept", NodeReply::result(Json::array({Json{{"txid", "t"}, {"allowed", true}}})));
    node->reply("sendrawtransaction", NodeReply::result("txid123"));
    node->reply("lockunspent", NodeReply::result(true));
  }

  // The caller supplies the id, so tests can name it in confirm and tell two prepared sends apart.
  WalletReply prepare(Json body, std::string id = "id-1") { return send_prepare(client, state, body, std::move(id)); }
  // Names its own fee rate and a plain amount, so prepare needs neither the estimate nor the
  // balance from the node.
  WalletReply prepare_one() { return prepare(Json{{"amount", "1"}, {"address", kDest}, {"fee_rate", 2}}); }
  // Takes the id as Json rather than text so that numbers and null can be tried as well.
  WalletReply confirm(Json id, std::string_view passphrase) {
    Json body = Json{{"id", std::move(id)}, {"password", passphrase}};
    return send_confirm(client, state, body);
  }
  // The guard is a temporary, so the lock is already released when this returns.
  bool pending() { return kovan::lock_or_recover(state.pending_send)->has_value(); }
  // Parameters of the lockunspent calls in call order. Funding reserves coins through its own
  // lockUnspents option, so what shows up here are the releases. The list grows until clear_calls.
  std::vector<Json> released() const {
    std::vector<Json> out;
    for (const auto& c : node->calls())
      if (c.method == "lockunspent") out.push_back(c.params);
    return out;
  }

  // Both members are initialised before the constructor body installs the handlers, and they start
  // out equal: by default the signed transaction is the one that was funded.
  Json funded = funded_tx();
  Json signed_tx = funded_tx();
};

// The leading true means unlock. Element 1 is the bare input list, which is also compared with the
// inputs kept in the pending send.
const Json kReleaseA = Json::array({true, Json::array({Json{{"txid", kTxidA}, {"vout", 0}}})});

// Only the amount can make the parser fail. An address that is no text becomes empty, and a rate
// that is no number counts as not given.
TEST(SendRequest, FromThePrepareBody) {
  auto r = send_request_of(Json{{"amount", "1.5"}, {"address", "  bc1qx \t"}, {"fee_rate", 3}});
  ASSERT_TRUE(r.ok());
  // 1.5 coins x 100,000,000 sat.
  EXPECT_EQ(r->amount, 150'000'000);
  EXPECT_EQ(r->address, "bc1qx");
  EXPECT_EQ(r->fee_rate, 3.0);
  r = send_request_of(Json{{"amount", "max"}, {"address", 7}, {"fee_rate", "3"}});
  ASSERT_TRUE(r.ok());
  // No amount stands for max, so the caller has to tell this apart from a failed parse.
  EXPECT_EQ(r->amount, std::nullopt);
  EXPECT_EQ(r->address, "");
  EXPECT_EQ(r->fee_rate, std::nullopt);
  // The amount must be text: the JSON number 2.5 is refused although "2.5" has the right form.
  EXPECT_EQ(send_request_of(Json{{"amount", 2.5}, {"fee_rate", 1.25}}).error(),
            (WalletError{400, "Type an amount like 1.5 (up to 8 decimals), or use Max."}));
  // The word max is matched exactly, without trimming or folding case, unlike the address, which
  // is trimmed.
  for (const Json& amount : {Json("MAX"), Json(" max"), Json("0"), Json(nullptr), Json(1)}) {
    EXPECT_FALSE(send_request_of(Json{{"amount", amount}}).ok()) << amount.dump();
  }
  EXPECT_FALSE(send_request_of(Json::object()).ok());
}

TEST(SendReaders, AmountPaidAndPsbtInputs) {
  const Json tx = Json{
      {"vout", Json::array({output(1.0, kDest), output(0.5, kChange), output(0.25, kDest), output(0.1, nullptr)})}};
  // Outputs to the same address add up: 1.0 + 0.25 = 1.25 coins. The output without an address is
  // passed over.
  EXPECT_EQ(amount_paid_to(tx, kDest), 125'000'000);
  EXPECT_EQ(amount_paid_to(tx, "bc1qother"), std::nullopt);
  EXPECT_EQ(amount_paid_to(Json{{"vout", "x"}}, kDest), std::nullopt);
  // One unreadable value among the matching outputs voids the whole sum; returning the 1.0 that
  // could be read would understate the payment.
  EXPECT_EQ(amount_paid_to(Json{{"vout", Json::array({output(1.0, kDest),
                                                      Json{{"value", "?"}, {"scriptPubKey", {{"address", kDest}}}}})}},
                           kDest),
            std::nullopt);

  // A PSBT with two inputs, written by the functional tests' chain module.
  const char* psbt =
      "cHNidP8BAHsCAAAAAiIRERERERERERERERERERERERERERERERERERERERERAQAAAAD9////MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMz"
      "MzMzMAAAAAAP3///8BAOH1BQAAAAAWABSrq6urq6urq6urq6urq6urq6urqwAAAAAAAQEKAIeTAwAAAAABAAABAQqA8PoCAAAAAAEAAAA=";
  auto inputs = psbt_outpoints(psbt);
  ASSERT_TRUE(inputs);
  // Txids are printed in the reverse of their stored byte order. The odd 22 at one end shows that
  // the reversal takes place, which an id made of one repeated byte could not.
  EXPECT_EQ(*inputs, Json::array({Json{{"txid", std::string(62, '1') + "22"}, {"vout", 1}},
                                  Json{{"txid", std::string(64, '3')}, {"vout", 0}}}));
  // Text that is not a whole PSBT yields no list at all, never a partial one.
  for (const char* bad : {"", "FUNDED", "cHNidP8A", "cHNidP8BAHsCAAAA", "aGVsbG8="}) EXPECT_FALSE(psbt_outpoints(bad));
}

// The plain case: prepare checks the wallet and the address, funds, decodes the result and keeps
// it for confirm.
TEST(SendPrepare, FundsReadsBackAndKeepsTheSend) {
  SendFixture f;
  WalletReply r = f.prepare_one();
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // Comparing the dump pins key order and number format too. The total is 1.00000000 + 0.00000141.
  EXPECT_EQ(r.body.dump(), R"({"ok":true,"id":"id-1","address":"bc1qdest","amount":"1.00000000","fee":"0.00000141",)"
                           R"("total":"1.00000141","fee_rate":2.0,"send_max":false,"expires_in":300})");
  EXPECT_EQ(f.trail(), (std::vector<std::string>{"getwalletinfo@main", "validateaddress", "walletcreatefundedpsbt@main",
                                                 "decodepsbt"}));
  // Index 2 is the funding call in the trail above. Its lockUnspents option reserves the chosen
  // coins in the node, which is why a later failure has to release them.
  const auto funding = f.node->calls()[2].params;
  EXPECT_EQ(funding.dump(), R"([[],[{"bc1qdest":"1.00000000"}],0,)"
                            R"({"fee_rate":2.0,"lockUnspents":true,"change_type":"bech32"},true])");
  // This guard lives until the test ends, so nothing that takes the same lock, such as pending(),
  // may be called after it.
  auto pending = kovan::lock_or_recover(f.state.pending_send);
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ((*pending)->psbt, "FUNDED");
  EXPECT_EQ((*pending)->inputs, kReleaseA[1]);
  EXPECT_EQ(((*pending)->amount_sats), 100'000'000);
  EXPECT_EQ(((*pending)->fee_sats), 141);
  EXPECT_EQ((*pending)->created, f.clock.steady());
}

// With max, the whole spendable balance is requested as the output and the node takes the fee out
// of it.
TEST(SendPrepare, MaxFeeRatesAndTheEstimate) {
  SendFixture f;
  // There is no change output: 1.5 - 0.00000141 = 1.49999859 reaches the destination.
  f.funded["vout"] = Json::array({output(1.49999859, kDest)});
  WalletReply r = f.prepare(Json{{"amount", "max"}, {"address", kDest}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["amount"], "1.49999859");
  EXPECT_EQ(r.body["total"], "1.50000000");
  EXPECT_EQ(r.body["send_max"], true);
  EXPECT_EQ(r.body["fee_rate"], 2.0) << "the node's estimate";
  const auto calls = f.node->calls();
  const auto funding =
      std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.method == "walletcreatefundedpsbt"; });
  // The request names the full 1.5; the smaller amount in the reply is read back from the funded
  // transaction.
  EXPECT_EQ(funding->params[1].dump(), R"([{"bc1qdest":"1.50000000"}])");
  // Output 0 is the only output requested, so the recipient's share bears the fee.
  EXPECT_EQ(funding->params[3]["subtractFeeFromOutputs"], Json::array({0}));

  // Rates are rounded up to a thousandth, so 1.0001 becomes 1.001 while 2.5 stays. Both limits, 1
  // and 500, are accepted.
  struct Case {
    Json rate;
    double used;  // 0: refused
  } cases[] = {{1.0001, 1.001}, {2.5, 2.5}, {1, 1.0}, {500, 500.0}, {0.5, 0}, {501, 0}, {-3, 0}};
  for (const auto& c : cases) {
    r = f.prepare(Json{{"amount", "0.1"}, {"address", kDest}, {"fee_rate", c.rate}});
    if (c.used == 0) {
      EXPECT_EQ(r.status, 400) << c.rate;
      EXPECT_EQ(r.body["error"], "Fee rate must be between 1 and 500 sat/vB.");
    } else {
      EXPECT_EQ(r.body["fee_rate"], c.used) << c.rate;
    }
  }
}

// Refusals before or during funding. At that point no coins are reserved, so no release may be
// sent either.
TEST(SendPrepare, Refusals) {
  SendFixture f;
  // A pushed answer serves one call and then the fixture's standing answer applies again, as the
  // next prepare shows by getting as far as the address check.
  f.node->push("getwalletinfo", NodeReply::result(Json{{"walletname", "main"}}));
  WalletReply r = f.prepare_one();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["error"], "Set a spending password on this wallet first -- Send stays off until it has one.");
  // A wallet without a passphrase is turned away after the first call, before the address is even
  // looked at.
  EXPECT_EQ(f.trail(), std::vector<std::string>{"getwalletinfo@main"});

  r = f.prepare(Json{{"amount", "1"}, {"address", "nonsense"}});
  EXPECT_EQ(r.body["error"], "That is not a valid QEN address.");
  // A max send of nothing is refused from the balance.
  f.node->push("getbalances", NodeReply::result(Json{{"mine", {{"trusted", 0.0}}}}));
  r = f.prepare(Json{{"amount", "max"}, {"address", kDest}});
  EXPECT_EQ(r.body["error"], "Nothing is spendable yet (mining rewards still unlocking don't count).");
  // The node's own wording is replaced by a text for the operator, with a 400 because the request
  // can be changed to fit.
  f.node->push("walletcreatefundedpsbt", NodeReply::error(-4, "Insufficient funds"));
  r = f.prepare_one();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"],
            "Not enough spendable coins for that amount plus the fee (mining rewards still unlocking don't count).");
  EXPECT_TRUE(f.released().empty()) << "nothing was reserved so far";
  EXPECT_FALSE(f.pending());
}

// Once funding has succeeded the coins are locked in the node, so each way of failing to read the
// result back must release them and keep no pending send.
TEST(SendPrepare, CoinsReservedByAFundingThatCannotBeReadAreFreed) {
  SendFixture f;
  f.funded["vout"] = Json::array({output(1.0, "bc1qsomeoneelse"), output(0.49999859, kChange)});
  WalletReply r = f.prepare_one();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "The node built a transaction that does not pay that address. Nothing was sent.");
  EXPECT_EQ(f.released(), std::vector<Json>{kReleaseA});
  // The release must go to the wallet that holds the reservation, as coin locks belong to a
  // wallet.
  EXPECT_EQ(f.node->calls().back().wallet, "main");

  f.funded = funded_tx();
  // The answer lacks the fee but still has the transaction, so the inputs to free come from it.
  // The released list now holds two entries, one per failed prepare.
  f.node->on("decodepsbt", [](const kovan::rpc::NodeCall&) { return NodeReply::result(Json{{"tx", funded_tx()}}); });
  r = f.prepare_one();
  EXPECT_EQ(r.body["error"], "Could not read the fee back from the node. Nothing was sent.");
  EXPECT_EQ(f.released().size(), 2u);

  // The node cannot decode its own PSBT: its inputs are read here instead.
  f.node->push(
      "walletcreatefundedpsbt",
      NodeReply::result(Json{{"psbt",
                              "cHNidP8BAHsCAAAAAiIRERERERERERERERERERERERERERERERERERERERERAQAAAAD9////MzMzMzMz"
                              "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMAAAAAAP3///8BAOH1BQAAAAAWABSrq6urq6urq6ur"
                              "q6urq6urq6urqwAAAAAAAQEKAIeTAwAAAAABAAABAQqA8PoCAAAAAAEAAAA="}}));
  // Without a decoded transaction, psbt_outpoints is the remaining source for the inputs.
  f.node->push("decodepsbt", NodeReply::error(-22, "TX decode failed"));
  r = f.prepare_one();
  EXPECT_EQ(r.body["error"], "The node refused: TX decode failed");
  ASSERT_EQ(f.released().size(), 3u);
  // Two inputs prove that the list was read from the PSBT text: the fixture's funded transaction
  // has only one.
  EXPECT_EQ(f.released()[2][1].size(), 2u);
  EXPECT_FALSE(f.pending());
}

TEST(SendRoutes, PrepareConfirmAndTheLog) {
  SendFixture f;
  kovan::log::Capture cap;
  ASSERT_EQ(f.prepare_one().status, 200);
  // Drops the calls made by prepare, so the indexes below count from the start of confirm.
  f.node->clear_calls();
  WalletReply r = f.confirm("id-1", kPassphrase);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body.dump(), R"({"ok":true,"txid":"txid123","amount":"1.00000000","fee":"0.00000141"})");
  // The order matters. The wallet is locked again straight after signing, before the result is
  // examined, and the broadcast comes last, after the checks on the signed transaction and the
  // mempool test.
  EXPECT_EQ(f.trail(), (std::vector<std::string>{"walletpassphrase@main", "walletprocesspsbt@main", "walletlock@main",
                                                 "finalizepsbt", "decoderawtransaction", "getaddressinfo@main",
                                                 "testmempoolaccept", "sendrawtransaction"}));
  const auto calls = f.node->calls();
  // The second parameter is the unlock time in seconds, so the node relocks by itself even if
  // walletlock does not get through.
  EXPECT_EQ(calls[0].params, Json::array({kPassphrase, 20}));
  EXPECT_EQ(calls[1].params, Json::array({"FUNDED", true}));
  EXPECT_EQ(calls[3].params, Json::array({"SIGNED"}));
  // Only the change address is looked up; the destination is known from the prepared send and
  // needs no ownership check.
  EXPECT_EQ(calls[5].params, Json::array({kChange}));
  EXPECT_EQ(calls[6].params.dump(), R"([["0200beef"]])");
  EXPECT_FALSE(f.pending());
  EXPECT_TRUE(f.released().empty()) << "spent coins are not released";
  EXPECT_EQ(
      cap.count(kovan::log::Level::Info, "Wallet main: sent 1.00000000 QEN to bc1qdest (fee 0.00000141), txid txid123"),
      1u);
  EXPECT_FALSE(cap.contains(kPassphrase));
  EXPECT_EQ(f.confirm("id-1", kPassphrase).status, 410) << "the send is gone";
}

TEST(SendRoutes, IdsWrongPassphrasesAndTheLockOut) {
  SendFixture f;
  ASSERT_EQ(f.prepare_one().status, 200);
  const std::string expired = "That send expired or was replaced. Nothing was sent -- start again.";
  // A shorter and a longer neighbour of the real id are tried because the comparison also covers
  // the length. A number and null count as an empty id.
  for (const Json& id : {Json("id-2"), Json("id-"), Json("id-11"), Json(1), Json(nullptr)}) {
    WalletReply r = f.confirm(id, kPassphrase);
    EXPECT_EQ(r.status, 410) << id;
    EXPECT_EQ(r.body["error"], expired);
  }
  EXPECT_TRUE(f.pending()) << "a wrong id leaves the send alone";

  EXPECT_EQ(f.confirm("id-1", "wrong").status, 401);
  EXPECT_TRUE(f.pending());
  // Acceptance also clears the count of one, so the loop below needs five new failures to reach
  // the lock.
  EXPECT_EQ(f.confirm("id-1", kPassphrase).status, 200) << "the right passphrase within the window sends it";

  // The fifth wrong one locks; the send stays for a later try, and nothing
  // reaches the node while the lock runs.
  ASSERT_EQ(f.prepare_one().status, 200);
  // The fifth failure is still answered with 401, although it starts the lock; the first 429 goes
  // to the attempt after it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.confirm("id-1", "wrong").status, 401);
  const size_t unlocks = f.node->count("walletpassphrase");
  WalletReply r = f.confirm("id-1", kPassphrase);
  EXPECT_EQ(r.status, 429);
  // lock_length(5) is 60 s x 2^0, and the test clock has not moved since, so the full 60 seconds
  // are left.
  EXPECT_EQ(r.body["error"], "Too many wrong passwords. Try again in 60 seconds.");
  // Even the right passphrase is not passed on during the lock, so the reply gives no hint that it
  // was right.
  EXPECT_EQ(f.node->count("walletpassphrase"), unlocks);
  EXPECT_TRUE(f.pending());
  EXPECT_TRUE(f.released().empty());
}

// Three ways for a prepared send to end without being sent: age, replacement and cancelling. Each
// of them releases the coins.
TEST(SendRoutes, ExpiryCancelAndASecondPrepare) {
  SendFixture f;
  ASSERT_EQ(f.prepare_one().status, 200);
  f.clock.advance(300s);
  f.node->push("walletpassphrase", NodeReply::error(-14, "wrong"));
  EXPECT_EQ(f.confirm("id-1", "x").status, 401) << "exactly 300 s old is still young";
  // 300.5 s is past the lifetime. The comparison keeps fractions of a second, so this is not cut
  // down to 300.
  f.clock.advance(500ms);
  EXPECT_EQ(f.confirm("id-1", kPassphrase).status, 410);
  EXPECT_EQ(f.released(), std::vector<Json>{kReleaseA});

  ASSERT_EQ(f.prepare_one().status, 200);
  // Restarts the call list, so the first entry of the trail belongs to the second prepare.
  f.node->clear_calls();
  ASSERT_EQ(f.prepare(Json{{"amount", "1"}, {"address", kDest}, {"fee_rate", 2}}, "id-2").status, 200);
  EXPECT_EQ(f.trail()[0], "lockunspent@main") << "the first send's coins are freed before the next is funded";
  EXPECT_EQ(f.confirm("id-1", kPassphrase).status, 410);

  f.node->clear_calls();
  EXPECT_EQ(send_cancel(f.client, f.state).body.dump(), R"({"ok":true})");
  // This is the release for id-2. It names the same coin because the fixture funds each send from
  // kTxidA.
  EXPECT_EQ(f.released(), std::vector<Json>{kReleaseA});
  EXPECT_FALSE(f.pending());
  // Cancelling with nothing pending succeeds as well, so a repeated cancel does no harm.
  EXPECT_EQ(send_cancel(f.client, f.state).body.dump(), R"({"ok":true})");
}

// Signs something other than what was reviewed, or fails after signing, and expects no broadcast.
// Most cases keep the output total so that the fee stays 141 sat and the intended check is the one
// that answers.
TEST(SendRoutes, ATamperedSignatureIsNeverBroadcast) {
  struct Case {
    const char* what;
    // Null for the cases that change a node answer instead of the signed transaction; those are
    // told apart by name in the loop.
    std::function<void(Json&)> tamper;
    std::string error;
  } cases[] = {
      {"foreign output",
       [](Json& tx) {
         // 10 x 100 sat move from change to the foreign output: 0.49998859 + 0.00001 = 0.49999859,
         // so the fee does not give it away.
         tx["vout"][1]["value"] = 0.49998859;
         tx["vout"].push_back(output(0.00001, "bc1qthief"));
       },
       "Refused to broadcast: an extra output pays an address outside this wallet. Nothing was sent."},
      {"output without address", [](Json& tx) { tx["vout"].push_back(output(0.0, nullptr)); },
       "Refused to broadcast: an output has no address. Nothing was sent."},
      {"wrong amount",
       [](Json& tx) {
         // The 1000 sat missing from the payment go to change: 0.99999 + 0.50000859 = 1.49999859,
         // the same total as before.
         tx["vout"][0]["value"] = 0.99999;
         tx["vout"][1]["value"] = 0.50000859;
       },
       "Refused to broadcast: the signed transaction does not pay the amount you reviewed. Nothing was sent."},
      {"swapped inputs", [](Json& tx) { tx["vin"][0]["txid"] = kTxidB; },
       "Refused to broadcast: the signed transaction spends different coins than the ones prepared. Nothing was "
       "sent."},
      {"extra input",
       [](Json& tx) {
         tx["vin"].push_back(Json{{"txid", kTxidB}, {"vout", 3}});
       },
       "Refused to broadcast: the signed transaction spends different coins than the ones prepared. Nothing was "
       "sent."},
      {"wrong fee", [](Json& tx) { tx["vout"][1]["value"] = 0.49998859; },
       "Refused to broadcast: the signed transaction pays a different fee than the one you reviewed. Nothing was "
       "sent."},
      {"change moved within the wallet",
       [](Json& tx) {
         // 0.4 + 0.09999859 is the old change, and both addresses are the wallet's. Amount, fee
         // and ownership all hold, so only the comparison with the prepared outputs can catch it.
         tx["vout"][1]["value"] = 0.4;
         tx["vout"].push_back(output(0.09999859, "bc1qchange2"));
       },
       "Refused to broadcast: the signed transaction's outputs differ from the ones prepared. Nothing was sent."},
      {"incomplete signing", nullptr, "The wallet could not sign every input. Nothing was sent."},
      {"mempool refusal", nullptr,
       "The network would reject this transaction (min relay fee not met). Nothing was sent."},
      {"mempool refusal without a reason", nullptr,
       "The network would reject this transaction (unknown reason). Nothing was sent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case keeps calls, tampering and replaced answers from reaching the
    // next one.
    SendFixture f;
    ASSERT_EQ(f.prepare_one().status, 200);
    // A std::function built from nullptr tests as false, and calling it would throw.
    if (c.tamper) c.tamper(f.signed_tx);
    const std::string what = c.what;
    if (what == "incomplete signing") {
      f.node->reply("finalizepsbt", NodeReply::result(Json{{"psbt", "SIGNED"}, {"complete", false}}));
    } else if (what == "mempool refusal") {
      f.node->reply(
          "testmempoolaccept",
          NodeReply::result(Json::array({Json{{"allowed", false}, {"reject-reason", "min relay fee not met"}}})));
    } else if (what == "mempool refusal without a reason") {
      // An empty list has no entry that says allowed, so it counts as a refusal rather than as
      // consent.
      f.node->reply("testmempoolaccept", NodeReply::result(Json::array()));
    }
    WalletReply r = f.confirm("id-1", kPassphrase);
    EXPECT_EQ(r.body["error"], c.error);
    // A refusal by the mempool is a 400; a signed transaction that is incomplete or differs from
    // the prepared one is a 500.
    EXPECT_EQ(r.status, what.starts_with("mempool") ? 400 : 500);
    EXPECT_EQ(f.node->count("sendrawtransaction"), 0u);
    EXPECT_EQ(f.released(), std::vector<Json>{kReleaseA}) << "the send ended: its coins are free again";
    EXPECT_FALSE(f.pending());
  }
}

// When signing fails after the unlock, the wallet must still be locked again and the coins
// released.
TEST(SendRoutes, SigningFailuresStillRelock) {
  SendFixture f;
  ASSERT_EQ(f.prepare_one().status, 200);
  f.node->push("walletprocesspsbt", NodeReply::error(-13,
                                                     "Error: Please enter the wallet passphrase with "
                                                     "walletpassphrase first."));
  kovan::log::Capture cap;
  // Locking fails too. That is only logged, and the reply keeps the signing error, which is what
  // the operator needs to see.
  f.node->push("walletlock", NodeReply::error(-1, "lock trouble"));
  WalletReply r = f.confirm("id-1", kPassphrase);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"],
            "The node refused: Error: Please enter the wallet passphrase with walletpassphrase first.");
  EXPECT_EQ(f.node->count("walletlock"), 1u);
  EXPECT_EQ(cap.count(kovan::log::Level::Warn, "walletlock failed after a signing step (rpc error: "), 1u);
  EXPECT_EQ(f.released(), std::vector<Json>{kReleaseA});

  // A txid that is no text is logged as "?" and handed on as it came.
  ASSERT_EQ(f.prepare_one().status, 200);
  f.node->reply("sendrawtransaction", NodeReply::result(Json{{"odd", 1}}));
  r = f.confirm("id-1", kPassphrase);
  EXPECT_EQ(r.body["txid"], (Json{{"odd", 1}}));
  EXPECT_EQ(cap.count("txid ?"), 1u);
}

// The switch takes whole milliseconds from 1 to 300000, digits only. The upper end equals
// kPendingSendLifetime, so it can shorten the lifetime but not extend it.
TEST(SendLifetime, TestSwitch) {
  EXPECT_EQ(send_lifetime_from_env(nullptr), std::nullopt);
  EXPECT_EQ(send_lifetime_from_env("3000"), 3000ms);
  EXPECT_EQ(send_lifetime_from_env("300000"), 300000ms);
  for (const char* bad : {"", "0", "-1", "3s", "300001", " 30"}) EXPECT_EQ(send_lifetime_from_env(bad), std::nullopt);
}

}  // namespace
}  // namespace kovan_gateway::api::wallet

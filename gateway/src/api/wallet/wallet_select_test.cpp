/*
 * Exercises wallet selection and the spare address against a scripted node that records each call
 * it gets. The tests pin the order of the steps as well as the replies: directory check, load,
 * save, release of the prepared send, then the switch. Failure cases are read through what did not
 * happen, so they check the recorded calls, the saved names and the state next to the status.
 */
#include "api/wallet/wallet_select.h"

#include <gtest/gtest.h>

#include "api/wallet/wallet_testing.h"
#include "util/log.h"

namespace kovan_gateway::api::wallet {
namespace {

using testing::NodeReply;
using testing::WalletFixture;

// Starts with "main" selected and lets a test look at the three things a selection may change: the
// saved names, the pending send and the selected name.
struct SelectFixture : WalletFixture {
  SelectFixture() {
    // Only "main", "Cold" and "new wallet/1" can be selected here; the other entries have an
    // empty, missing or null "name".
    node->reply("listwalletdir",
                NodeReply::result(Json::parse(R"({"wallets":[{"name":""},{"name":"main"},{"name":"Cold"},)"
                                              R"({"nom":"x"},{"name":null},{"name":"new wallet/1"}]})")));
    // "main" is already loaded while "Cold" is not, so the two names take the two branches around
    // loadwallet.
    node->reply("listwallets", NodeReply::result(Json::parse(R"(["","main"])")));
    node->reply("loadwallet", NodeReply::result(Json{{"name", "Cold"}, {"warning", ""}}));
    node->reply("lockunspent", NodeReply::result(true));
  }
  // The closure keeps a pointer to this fixture, so it must not outlive it. The name is recorded
  // even when a refusal is returned, so an entry in `saved` means the save was attempted.
  WalletNameWriter writer() {
    return [this](const std::string& name) -> std::optional<WalletError> {
      saved.push_back(name);
      return save_refusal;
    };
  }
  // The text is copied out while the temporary guard still holds the lock.
  std::string selected() { return *kovan::lock_or_recover(state.selected_wallet); }

  std::vector<std::string> saved;
  // Empty lets the save succeed; a value is what the writer answers with.
  std::optional<WalletError> save_refusal;
};

TEST(WalletNames, OfTheWalletDirectory) {
  // An empty name, a number, a missing key and an entry that is no object are skipped, and the
  // rest keep their order.
  EXPECT_EQ(wallet_names_of(Json::parse(R"([{"name":"a"},{"name":""},{"name":1},{},"b",{"name":"c"}])")),
            (std::vector<std::string>{"a", "c"}));
  WalletFixture f;
  // Three replies that must give no names: "wallets" as an object, an RPC error, and a bare array
  // without the "wallets" key.
  f.node->push("listwalletdir", NodeReply::result(Json::parse(R"({"wallets":{"name":"a"}})")));
  f.node->push("listwalletdir", NodeReply::error(-1, "down"));
  f.node->push("listwalletdir", NodeReply::result(Json::parse(R"([{"name":"a"}])")));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(list_wallets(f.client).empty());
}

TEST(SelectWallet, RefusedNames) {
  // "cold" differs from "Cold" only in case and "main " from "main" only by a trailing space, so
  // neither folding nor trimming may creep into the comparison.
  const Json bodies[] = {Json{{"name", ""}},     Json::object(),         Json{{"name", 5}},
                         Json{{"name", "cold"}}, Json{{"name", "nope"}}, Json{{"name", "main "}}};
  for (const auto& body : bodies) {
    // A new fixture for each body keeps the call counts and saved names of one case out of the
    // next.
    SelectFixture f;
    const WalletReply r = select_wallet(f.client, f.state, body, f.writer());
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.body.dump(), R"({"ok":false,"error":"No wallet by that name on this node."})");
    // A zero sum shows that the refusal comes before the node is asked about loaded wallets.
    EXPECT_EQ(f.node->count("listwallets") + f.node->count("loadwallet"), 0u) << body.dump();
    EXPECT_TRUE(f.saved.empty());
    EXPECT_EQ(f.selected(), "main");
  }
  // A node that cannot list its wallet directory refuses every selection.
  SelectFixture f;
  f.node->reply("listwalletdir", NodeReply::transport("Connection refused"));
  EXPECT_EQ(select_wallet(f.client, f.state, Json{{"name", "main"}}, f.writer()).status, 400);
}

TEST(SelectWallet, LoadsSavesDropsThePendingSendAndSwitches) {
  SelectFixture f;
  *kovan::lock_or_recover(f.state.pending_send) = f.pending("id", Json::parse(R"([{"txid":"aa","vout":1}])"));
  kovan::log::Capture cap;
  const WalletReply r = select_wallet(f.client, f.state, Json{{"name", "Cold"}}, f.writer());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.dump(), R"({"ok":true,"name":"Cold"})");
  // The part after "@" is the wallet a call was addressed to. The coins are unlocked on "main",
  // which reserved them, although "Cold" is being selected.
  EXPECT_EQ(f.trail(), (std::vector<std::string>{"listwalletdir", "listwallets", "loadwallet", "lockunspent@main"}));
  EXPECT_EQ(f.node->calls()[2].params.dump(), R"(["Cold",true])");
  EXPECT_EQ(f.saved, std::vector<std::string>{"Cold"});
  EXPECT_FALSE(kovan::lock_or_recover(f.state.pending_send)->has_value());
  EXPECT_EQ(f.selected(), "Cold");
  EXPECT_EQ(cap.count(kovan::log::Level::Info, "Wallet tab switched to wallet Cold (mining payout address unchanged)"),
            1u);

  // The wallet already selected and loaded: no load, but saved again.
  f.node->clear_calls();
  *kovan::lock_or_recover(f.state.selected_wallet) = "main";
  EXPECT_EQ(select_wallet(f.client, f.state, Json{{"name", "main"}}, f.writer()).status, 200);
  // No lockunspent this time, because the first selection already emptied the pending slot.
  EXPECT_EQ(f.trail(), (std::vector<std::string>{"listwalletdir", "listwallets"}));
  EXPECT_EQ(f.saved, (std::vector<std::string>{"Cold", "main"}));

  // A failed listwallets counts as not loaded.
  f.node->clear_calls();
  f.node->reply("listwallets", NodeReply::error(-1, "x"));
  EXPECT_EQ(select_wallet(f.client, f.state, Json{{"name", "new wallet/1"}}, f.writer()).status, 200);
  EXPECT_EQ(f.node->count("loadwallet"), 1u);
}

TEST(SelectWallet, FailuresLeaveTheSelection) {
  SelectFixture f;
  *kovan::lock_or_recover(f.state.pending_send) = f.pending("id", Json::parse(R"([{"txid":"aa","vout":1}])"));
  // The pushed error answers one loadwallet only; the second attempt below gets the fixture's
  // standing reply and so reaches the save.
  f.node->push("loadwallet", NodeReply::error(-4, "Wallet file verification failed."));
  WalletReply r = select_wallet(f.client, f.state, Json{{"name", "Cold"}}, f.writer());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"],
            R"(Could not open that wallet: rpc error: {"code":-4,"message":"Wallet file verification failed."})");
  EXPECT_TRUE(f.saved.empty());

  // The writer's refusal must come back with its own status and text.
  f.save_refusal = WalletError{400, "mining.pool_address: not a valid address"};
  r = select_wallet(f.client, f.state, Json{{"name", "Cold"}}, f.writer());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.dump(), R"({"ok":false,"error":"mining.pool_address: not a valid address"})");
  EXPECT_EQ(f.selected(), "main");
  EXPECT_TRUE(kovan::lock_or_recover(f.state.pending_send)->has_value()) << "nothing dropped before the save";
  EXPECT_EQ(f.node->count("lockunspent"), 0u);
}

TEST(NewAddress, SpareAddressOfTheSelectedWallet) {
  // With an empty wallet name the request is refused before any call is made.
  WalletFixture none("");
  WalletReply r = new_address(none.client, none.state);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "No wallet selected (bitcoind.wallet_name is empty).");
  EXPECT_TRUE(none.node->calls().empty());

  WalletFixture f("my wallet");
  f.node->push("getnewaddress", NodeReply::result("bc1qspare"));
  r = new_address(f.client, f.state);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body.dump(),
      R"({"ok":true,"address":"bc1qspare","note":"A spare address in this wallet, not the mining payout address."})");
  // The space in the wallet name has to be escaped in the URL path.
  EXPECT_EQ(f.node->calls()[0].url, "http://127.0.0.1:8332/wallet/my%20wallet");
  EXPECT_EQ(f.node->calls()[0].params.dump(), R"(["","bech32"])");

  f.node->push("getnewaddress", NodeReply::error(-12, "Error: This wallet has no available keys"));
  r = new_address(f.client, f.state);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], R"(rpc error: {"code":-12,"message":"Error: This wallet has no available keys"})");
}

}  // namespace
}  // namespace kovan_gateway::api::wallet

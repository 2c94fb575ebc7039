/*
 * Feeds pasted backups, scripted node answers and whole request bodies to the wallet restore and
 * pins what comes out: the parsed entries, the JSON sent to the node, the order of calls, the
 * texts for the operator and the states of the import job. The groups follow a restore from one
 * descriptor's variants through parsing and planning to the route. The node is a fake: reply and
 * on set a standing answer for a method, while push queues an answer that one call uses up first.
 * The import thread is not started here; the route tests keep its body and run it in place.
 */
#include "api/wallet/wallet_restore.h"

#include <gtest/gtest.h>

#include "api/wallet/wallet_backup.h"
#include "api/wallet/wallet_testing.h"
#include "util/log.h"

namespace kovan_gateway::api::wallet {
namespace {

using namespace std::chrono_literals;
using testing::NodeReply;
using testing::WalletFixture;

// The log checks search for the opening characters xprv9s21, so a replacement key has to start the
// same way, or those checks would pass without proving anything.
const std::string kKey =
    "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";
// The two chains of one account differ only in the step before the star: 0 for receive, 1 for
// change. kChange is therefore one of the variants derived from kReceive, which the counts below
// rely on.
const std::string kReceive = "wpkh(" + kKey + "/84h/0h/0h/0/*)";
const std::string kChange = "wpkh(" + kKey + "/84h/0h/0h/1/*)";

DescriptorEntry entry(std::string desc, bool internal, bool active) { return {std::move(desc), internal, active}; }

// An ok result gives an empty error, so a failure message can use this without reading an error
// that is not there.
WalletError refusal(const WalletResult<std::vector<DescriptorEntry>>& r) { return r.ok() ? WalletError{} : r.error(); }

// Four script types on two chains make eight descriptors, and the input itself is left out, so
// seven remain. The order is fixed: the receive chain first, then the change chain, each as pkh,
// sh(wpkh), wpkh, tr with purposes 44, 49, 84 and 86. The paste tests below index into this order.
TEST(DescriptorVariants, TheOtherScriptTypesOfOneAccount) {
  auto v = derive_descriptor_variants(kReceive);
  EXPECT_EQ(
      v, (std::vector<std::string>{"pkh(" + kKey + "/44h/0h/0h/0/*)", "sh(wpkh(" + kKey + "/49h/0h/0h/0/*))",
                                   "tr(" + kKey + "/86h/0h/0h/0/*)", "pkh(" + kKey + "/44h/0h/0h/1/*)",
                                   "sh(wpkh(" + kKey + "/49h/0h/0h/1/*))", kChange, "tr(" + kKey + "/86h/0h/0h/1/*)"}));
  // The hardening marker of the purpose is kept; coin and account as written.
  v = derive_descriptor_variants("wpkh(tprvK/84'/1'/7h/0/*)");
  ASSERT_EQ(v.size(), 7u);
  // Only the purpose number changes: 84' becomes 44' with its apostrophe, while 1' and 7h keep
  // their different markers.
  EXPECT_EQ(v[0], "pkh(tprvK/44'/1'/7h/0/*)");
  // Near misses of the one accepted form: a key origin in brackets, another purpose, the change
  // chain, an unhardened account, a public key, another script type, a path after the star, an
  // unhardened purpose and an empty body. Since the change chain gives nothing, a paste with only
  // that line gains no variants.
  for (const char* none :
       {"wpkh([d34db33f/84h/0h/0h]xprvK/0/*)", "wpkh(xprvK/44h/0h/0h/0/*)", "wpkh(xprvK/84h/0h/0h/1/*)",
        "wpkh(xprvK/84h/0/0h/0/*)", "wpkh(xpubK/84h/0h/0h/0/*)", "pkh(xprvK/84h/0h/0h/0/*)",
        "wpkh(xprvK/84h/0h/0h/0/*/x)", "wpkh(xprvK/84/0h/0h/0/*)", "wpkh()"}) {
    EXPECT_TRUE(derive_descriptor_variants(none).empty()) << none;
  }
}

// A round trip: the text comes from the backup's own renderer, so a change to its labels or layout
// that the parser cannot follow fails here. The checksums are dropped on the way, while the active
// and internal flags survive.
TEST(BackupPaste, TheBackupTextRestoresWithItsFlags) {
  const Json listed = Json{
      {"descriptors",
       Json::array({Json{{"desc", kReceive + "#abcdefgh"}, {"active", true}},
                    Json{{"desc", kChange + "#hgfedcba"}, {"active", true}, {"internal", true}},
                    Json{{"desc", "pkh(xprvOLD/44h/0h/0h/1/*)#11111111"}, {"active", false}, {"internal", true}}})}};
  auto entries = parse_backup_text(render_backup_text("main", "bc1qpayout", listed, 1700000000));
  ASSERT_TRUE(entries.ok()) << refusal(entries).message;
  // Three listed entries plus seven variants of kReceive, less kChange, which is already listed,
  // make 9. The pkh entry is not a wpkh account and adds none.
  ASSERT_EQ(entries->size(), 9u);
  EXPECT_EQ((*entries)[0], entry(kReceive, false, true));
  EXPECT_EQ((*entries)[1], entry(kChange, true, true));
  EXPECT_EQ((*entries)[2], entry("pkh(xprvOLD/44h/0h/0h/1/*)", true, false));
  // The variants of the receive chain's account, its change chain already
  // listed; the change descriptor adds nothing new.
  EXPECT_EQ((*entries)[3], entry("pkh(" + kKey + "/44h/0h/0h/0/*)", false, true));
  // The receive variants take indexes 3 to 5. The change variants follow at 6 to 8 as pkh,
  // sh(wpkh) and tr, marked internal because of their chain, with the wpkh one skipped as a
  // duplicate.
  EXPECT_EQ((*entries)[6], entry("pkh(" + kKey + "/44h/0h/0h/1/*)", true, true));
  EXPECT_EQ((*entries)[8], entry("tr(" + kKey + "/86h/0h/0h/1/*)", true, true));
}

// A label that holds wins over the path: "# active change" above kReceive gives internal true
// although its chain is 0. Without one, chain 1 means internal and the entry counts as active. "#
// older" says only that the entry is inactive, so internal still comes from the path. In JSON the
// object's own fields decide, and an element such as 7 is passed over.
TEST(BackupPaste, LabelsLinesAndWords) {
  struct Case {
    std::string paste;
    std::vector<DescriptorEntry> first;  // the leading entries expected
  } cases[] = {
      // A label, an empty line, then the descriptor: the label holds.
      {"# active change\n\n" + kReceive, {entry(kReceive, true, true)}},
      // Another line between them: the flags are not given, so defaults.
      {"# active change\nWallet: main\n" + kChange, {entry(kChange, true, true)}},
      {"# older (still watched)\nWallet: main\n" + kReceive, {entry(kReceive, false, true)}},
      {"# older (still watched)\n" + kChange, {entry(kChange, true, false)}},
      // Two on a line share the label; CR LF line ends; a no-break space.
      {"# active receive\r\n" + kReceive + " \xc2\xa0" + kChange + "\r\n",
       {entry(kReceive, false, true), entry(kChange, false, true)}},
      // The same descriptor with and without its checksum is one entry.
      {kReceive + "#abcdefgh\n" + kReceive, {entry(kReceive, false, true)}},
      // JSON: a bare array of texts, and the node's own object.
      {"[\"" + kChange + "\"]", {entry(kChange, true, true)}},
      {"{\"descriptors\":[{\"desc\":\"" + kReceive + "#abcdefgh\",\"active\":false,\"internal\":true},7]}",
       {entry(kReceive, true, false)}},
  };
  for (const auto& c : cases) {
    auto entries = parse_backup_text(c.paste);
    ASSERT_TRUE(entries.ok()) << c.paste << ": " << refusal(entries).message;
    // Checked before the slice below, which would otherwise run past the end of a shorter result.
    // Only the leading entries are compared, because the variants come after the pasted ones.
    ASSERT_GE(entries->size(), c.first.size()) << c.paste;
    EXPECT_EQ(std::vector<DescriptorEntry>(entries->begin(), entries->begin() + c.first.size()), c.first) << c.paste;
  }
  auto one = parse_backup_text(kReceive + "#abcdefgh");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 8u) << "itself and seven variants";
}

// One public descriptor refuses the whole paste, even beside a good private one. A seed phrase is
// recognised from twelve lowercase words: eleven words, or one with a capital, fall back to the
// "nothing found" text. JSON that parses but holds no list also finds nothing, unlike JSON that is
// cut off.
TEST(BackupPaste, Refusals) {
  const std::string nothing =
      "No wallet descriptors found. Paste an QEN node backup -- lines that start like wpkh(xprv...).";
  const std::string seed = "That looks like a seed phrase (a list of words).";
  struct Case {
    std::string paste;
    std::string error;  // the start of the refusal text
  } cases[] = {
      {"", nothing},
      {"hello world", nothing},
      // A "#" not followed by exactly 8 letters or digits is no checksum, so
      // the word does not end like a descriptor.
      {"tr(xprvZ/86h/0h/0h/0/*)#abc", nothing},
      {"abandon ability able about above absent absorb abstract absurd abuse access accident", seed},
      {"abandon ability able about above absent absorb abstract absurd abuse access Accident", nothing},
      {"abandon ability able about above absent absorb abstract absurd abuse access", nothing},  // 11 words
      {kReceive + "\nwpkh(xpub661MyMwAqRbc/84h/0h/0h/0/*)",
       "That backup has no private keys, so it could never send. Paste the backup with the xprv... key in it."},
      {"[\"" + kReceive + "\"", "That JSON could not be read."},
      {"{\"descriptors\": 5}", nothing},
  };
  for (const auto& c : cases) {
    auto r = parse_backup_text(c.paste);
    ASSERT_FALSE(r.ok()) << c.paste;
    EXPECT_EQ(r.error().status, 400);
    // Only the start of the message is compared, so longer advice may follow it. A message shorter
    // than expected fails the comparison.
    EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << c.paste;
  }
}

// A node with full history that accepts everything and knows one wallet, "main". Each test then
// overrides just the answers it is about.
struct RestoreFixture : WalletFixture {
  RestoreFixture() {
    node->reply("getblockchaininfo", NodeReply::result(Json{{"chain", "main"}, {"pruned", false}}));
    // Computed from the descriptor asked about, so a ranged and a single one in the same restore
    // get different isrange values. The fixed checksum has to turn up in the import requests.
    node->on("getdescriptorinfo", [](const kovan::rpc::NodeCall& c) {
      const std::string desc = c.params.at(0);
      return NodeReply::result(
          Json{{"descriptor", "public"}, {"checksum", "cccccccc"}, {"isrange", desc.find('*') != std::string::npos}});
    });
    node->reply("createwallet", NodeReply::result(Json{{"name", "restored"}}));
    node->reply("listwalletdir", NodeReply::result(Json{{"wallets", Json::array({Json{{"name", "main"}}})}}));
    node->reply("importdescriptors", NodeReply::result(Json::array({Json{{"success", true}}})));
  }
};

// A descriptor without a star gets neither "range" nor "internal" in its request, while the ranged
// one gets both. Comparing the dumped text pins the order of the fields as well.
TEST(Restore, RequestsForEveryEntryThenTheWallet) {
  RestoreFixture f;
  auto plan = restore_wallet_from_descriptors(f.client, "restored",
                                              {entry(kReceive, false, true), entry("wpkh(xprvSINGLE)", false, true)});
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_EQ(plan->requests.dump(), R"([{"desc":")" + kReceive +
                                       R"(#cccccccc","timestamp":0,"active":true,"internal":false,"range":[0,999]},)"
                                       R"({"desc":"wpkh(xprvSINGLE)#cccccccc","timestamp":0,"active":false}])");
  EXPECT_EQ(plan->wallet.timeout(), 43200s);
  EXPECT_NE(plan->wallet.url().find("/wallet/restored"), std::string::npos);
  // All descriptor checks come before createwallet, so the wallet exists only once every entry has
  // passed.
  EXPECT_EQ(f.trail(),
            (std::vector<std::string>{"getblockchaininfo", "getdescriptorinfo", "getdescriptorinfo", "createwallet"}));
  const auto create = f.node->calls().back();
  // The arguments go by position. In Bitcoin Core's order they ask for private keys to stay
  // enabled, a blank wallet, no avoid_reuse, descriptors, and loading at startup; a shifted value
  // would make a different kind of wallet.
  EXPECT_EQ(create.params.dump(), R"(["restored",false,true,"",false,true,true])");
  EXPECT_EQ(create.timeout_seconds, 180);
}

// The start time takes three calls: the prune height 1000 gives a block hash, the hash gives a
// header, and its time plus the margin gives 1600000000 + 8100 = 1600008100. The hash and header
// calls are at indexes 1 and 2, after getblockchaininfo.
TEST(Restore, PrunedNodeRescansFromItsOldestBlock) {
  RestoreFixture f;
  f.node->reply("getblockchaininfo", NodeReply::result(Json{{"pruned", true}, {"pruneheight", 1000}}));
  f.node->reply("getblockhash", NodeReply::result("00ab"));
  f.node->reply("getblockheader", NodeReply::result(Json{{"hash", "00ab"}, {"time", 1600000000}}));
  auto plan = restore_wallet_from_descriptors(f.client, "restored", {entry(kReceive, false, true)});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->requests[0]["timestamp"], 1600000000 + 8100);
  const auto calls = f.node->calls();
  EXPECT_EQ(calls[1].params, Json::array({1000}));
  EXPECT_EQ(calls[2].params, Json::array({"00ab"}));

  // A time that is not a whole number is refused rather than rounded, since the rescan start
  // depends on it.
  f.node->reply("getblockheader", NodeReply::result(Json{{"hash", "00ab"}, {"time", 1.5}}));
  auto bad = restore_wallet_from_descriptors(f.client, "restored", {entry(kReceive, false, true)});
  EXPECT_EQ(bad.error(), (WalletError{500, "The node did not report a block time."}));
}

// The first descriptor passes and the second fails with a node message that quotes the key. The
// operator still sees the node's reason, but with the key cut to "xprv...", and no empty wallet is
// left behind on the node.
TEST(Restore, ABadDescriptorStopsItBeforeTheWalletIsMade) {
  RestoreFixture f;
  kovan::log::Capture cap;
  f.node->push("getdescriptorinfo", NodeReply::result(Json{{"checksum", "cccccccc"}, {"isrange", true}}));
  f.node->push("getdescriptorinfo", NodeReply::error(-5, "key '" + kKey + "' is not valid"));
  auto r =
      restore_wallet_from_descriptors(f.client, "restored", {entry(kReceive, false, true), entry(kChange, true, true)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (WalletError{400, "One of those lines is not a valid descriptor: key 'xprv...' is not valid"}));
  EXPECT_EQ(f.node->count("createwallet"), 0u);
  EXPECT_FALSE(cap.contains("xprv9s21"));
}

TEST(Restore, ImportOutcomes) {
  RestoreFixture f;
  auto wallet = *f.client.for_wallet("restored");
  EXPECT_EQ(import_descriptors(wallet, Json::array()), std::nullopt);
  f.node->push("importdescriptors",
               NodeReply::result(Json::array(
                   {Json{{"success", false}, {"error", {{"message", "bad thing"}}}}, Json{{"success", true}},
                    Json{{"success", false}, {"error", {{"message", "bad thing"}}}}, Json{{"success", "yes"}},
                    Json{{"success", false}, {"error", {{"message", ""}}}}})));
  // Five elements give three texts. The repeated "bad thing" appears once, "yes" is not the
  // boolean true and carries no message, so it reads "failed", and the empty message adds an empty
  // text after the last separator.
  EXPECT_EQ(import_descriptors(wallet, Json::array()), "bad thing; failed; ");
  // A failed rescan is recognised by its wording and replaced by an explanation. Other node
  // errors, like the one pushed next, reach the operator as they are.
  f.node->push("importdescriptors",
               NodeReply::result(Json::array({Json{
                   {"success", false}, {"error", {{"message", "Rescan failed for descriptor with timestamp 0"}}}}})));
  auto pruned = import_descriptors(wallet, Json::array());
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned,
            "The node could not scan this wallet's history: the older blocks it would have to read have been deleted"
            "                 (pruned) from this node. Try again; if it keeps failing, use a full node, or the node "
            "this backup came from.");
  f.node->push("importdescriptors",
               NodeReply::error(-4, "Wallet is currently rescanning. Abort existing rescan or wait."));
  EXPECT_EQ(import_descriptors(wallet, Json::array()),
            "Wallet is currently rescanning. Abort existing rescan or wait.");
  // A result that is not an array has no failed elements to read, so no failure text comes back.
  f.node->push("importdescriptors", NodeReply::result(Json{{"not", "an array"}}));
  EXPECT_EQ(import_descriptors(wallet, Json::array()), std::nullopt);
}

// The thread starter only stores the name and the body, so a test decides when the import runs and
// can look at the job before and after. A later successful start overwrites the stored body.
struct ImportRoute : RestoreFixture, ::testing::Test {
  WalletReply start(Json body) {
    return start_wallet_import(client, state, body, [this](std::string name, std::function<void()> run) {
      thread_name = std::move(name);
      thread_body = std::move(run);
    });
  }
  // Returns a copy and lets go of the lock at once, so a check never holds it while the import
  // body needs it.
  Json job() { return *kovan::lock_or_recover(*state.import_job); }
  std::string thread_name;
  std::function<void()> thread_body;
};

Json import_body(std::string name, std::string text = kReceive) {
  return Json{{"name", std::move(name)}, {"text", std::move(text)}, {"confirm_qen", true}};
}

// The order matters: the second start must come before thread_body, because the job still in state
// "running" is what refuses it. The name is trimmed before it is used anywhere.
TEST_F(ImportRoute, StartsTheRescanOnItsOwnThread) {
  kovan::log::Capture cap;
  WalletReply r = start(import_body("  restored  "));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body.dump(), R"({"ok":true,"wallet":"restored","descriptors":8})");
  EXPECT_EQ(thread_name, "wallet-import");
  EXPECT_EQ(job().dump(), R"({"wallet":"restored","state":"running","started":1700000000})");
  EXPECT_EQ(cap.count(kovan::log::Level::Info, "Wallet import into new wallet restored: 8 descriptor(s), rescanning"),
            1u);
  EXPECT_EQ(node->count("importdescriptors"), 0u) << "not before the reply";
  EXPECT_EQ(start(import_body("second")).body["error"], "An import is already running.");

  // The fake clock gives "finished" its value: 1700000000 + 90 = 1700000090.
  clock.advance(90s);
  thread_body();
  EXPECT_EQ(job().dump(), R"({"wallet":"restored","state":"done","started":1700000000,"finished":1700000090})");
  EXPECT_EQ(cap.count(kovan::log::Level::Info, "Wallet import into restored finished"), 1u);
  const auto import = node->calls().back();
  EXPECT_EQ(import.wallet, "restored");
  EXPECT_EQ(import.timeout_seconds, 43200);
  // The request array is the first parameter: kReceive and its seven variants.
  EXPECT_EQ(import.params[0].size(), 8u);
  EXPECT_EQ(*kovan::lock_or_recover(state.selected_wallet), "main") << "the new wallet is not selected";

  // A finished job makes room for the next one, which replaces it.
  node->reply(
      "importdescriptors",
      NodeReply::result(Json::array({Json{{"success", false}, {"error", {{"message", "Rescan failed at 7"}}}}})));
  ASSERT_EQ(start(import_body("again")).status, 200);
  thread_body();
  const Json failed = job();
  EXPECT_EQ(failed["wallet"], "again");
  EXPECT_EQ(failed["state"], "failed");
  // 46 is the length of the expected text up to and including its colon.
  EXPECT_EQ(failed["error"].get<std::string>().substr(0, 46), "The node could not scan this wallet's history:");
  EXPECT_EQ(cap.count(kovan::log::Level::Warn, "Wallet import into again failed: The node could not scan"), 1u);
  // The capture has been open since the start of the test, so this covers the logs of both the
  // successful and the failed import.
  EXPECT_FALSE(cap.contains("xprv9s21"));
}

// The confirmation must be the boolean true; the text "true" does not count. Names are checked for
// ASCII letters and for length, so an accented letter and 41 characters both fail, and an existing
// name gives 409 instead of 400.
TEST_F(ImportRoute, Refusals) {
  const std::string bad_name = "Wallet name: letters, numbers, - and _ only, up to 40.";
  struct Case {
    Json body;
    uint16_t status;
    std::string error;
  } cases[] = {
      {Json{{"name", "x"}, {"text", kReceive}}, 400,
       "Tick the box confirming this is an QEN node wallet backup, not a Bitcoin wallet."},
      {Json{{"name", "x"}, {"text", kReceive}, {"confirm_qen", "true"}}, 400,
       "Tick the box confirming this is an QEN node wallet backup, not a Bitcoin wallet."},
      {import_body(""), 400, bad_name},
      {import_body(std::string(41, 'a')), 400, bad_name},
      {import_body("has space"), 400, bad_name},
      {import_body("caf\xc3\xa9"), 400, bad_name},
      {import_body("main"), 409, "A wallet with that name already exists on this node."},
      {import_body("new", "no descriptors here"), 400,
       "No wallet descriptors found. Paste an QEN node backup -- lines that start like wpkh(xprv...)."},
  };
  for (const auto& c : cases) {
    Json body = c.body;
    WalletReply r = start(body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.body["error"], c.error) << c.body.dump();
  }
  EXPECT_EQ(node->count("createwallet"), 0u);
  // The job is still JSON null: a refused request must not mark an import as running, or the valid
  // start below would be turned away.
  EXPECT_EQ(job(), nullptr);
  EXPECT_EQ(start(import_body(std::string(40, 'a'))).status, 200) << "40 characters are fine";
}

}  // namespace
}  // namespace kovan_gateway::api::wallet

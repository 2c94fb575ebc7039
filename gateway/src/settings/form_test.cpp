// The settings page's JSON and the save of its form, on real files.
#include "settings/form.h"

#include <gtest/gtest.h>

#include "settings/payout_notice.h"
#include "settings/settings_testing.h"
#include "util/log.h"

namespace kovan_gateway::settings {
namespace {

using testing::base_config_text;
using testing::kAddressA;
using testing::kAddressB;
using testing::load_or_fail;

// Gives each test a real configuration file and a Config loaded from the same text, so the file
// and the running values agree until a test changes one of them.
class SettingsForm : public testing::ScratchDir {
 public:
  void SetUp() override {
    ScratchDir::SetUp();
    config_ = path("gateway.json");
    // The mode is set explicitly so that a later test can check that a save keeps it.
    write_file(config_, base_config_text(), 0640);
    running_ = load_or_fail(base_config_text());
  }

  // Saves with a fixed time of 1234, which the tests then expect as the notice's "at".
  SettingsSaveReply save(std::vector<EditPair> pairs) {
    return save_settings_form_pairs(running_, config_, std::move(pairs), 1234);
  }

 protected:
  std::string config_;
  config::Config running_;
};

TEST_F(SettingsForm, SettingsJsonAddsItsKeysToTheView) {
  const Json json = settings_json(running_, config_, "0123456789abcdef0123456789abcdef", true);
  // The view's 21 keys plus "editable", "config_path" and "csrf" make 24. Blanking the RPC user
  // overwrites an existing key and adds none.
  ASSERT_EQ(json.size(), 24u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // Index 16 is the last of the 17 table rows shown, so the blanked key has kept its place instead
  // of moving to the end.
  EXPECT_EQ(keys[16], "bitcoind_rpcuser");
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"editable", "config_path", "csrf"}));
  EXPECT_EQ(json["bitcoind_rpcuser"], "");
  EXPECT_EQ(json["editable"], true);
  EXPECT_EQ(json["config_path"], config_);
  EXPECT_EQ(json["csrf"], "0123456789abcdef0123456789abcdef");

  // A deleted file still gives the page its settings.
  ASSERT_EQ(::unlink(config_.c_str()), 0);
  // The address still appears because it comes from the running Config, not from the file.
  const Json without_file = settings_json(running_, config_, "t", false);
  EXPECT_EQ(without_file.size(), 24u);
  EXPECT_EQ(without_file["editable"], false);
  EXPECT_EQ(without_file["mining_pool_address"], kAddressA);
}

TEST_F(SettingsForm, OnlyThePayoutAddressIsSaved) {
  // Both payout pairs must survive in their submitted order; the filter does not merge duplicates.
  const auto kept = retain_payout_address_field(
      {{"csrf", "t"}, {"mining_pool_address", "a"}, {"stratum_listen_port", "1"}, {"mining_pool_address", "b"}});
  EXPECT_EQ(kept, (std::vector<EditPair>{{"mining_pool_address", "a"}, {"mining_pool_address", "b"}}));

  // With every field dropped there is no edit left, so the reply is a success without a restart,
  // not a refusal of the port field.
  const SettingsSaveReply reply = save({{"csrf", "t"}, {"stratum_listen_port", "3333"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.dump(), R"({"ok":true,"restart":false})");
  EXPECT_FALSE(reply.restart);
  EXPECT_EQ(read_file(config_), base_config_text());
}

// Resubmitting the address in force counts as no change: the file keeps its bytes and no notice
// appears beside it.
TEST_F(SettingsForm, TheRunningAddressChangesNothing) {
  const SettingsSaveReply reply = save({{"mining_pool_address", kAddressA}});
  EXPECT_EQ(reply.body.dump(), R"({"ok":true,"restart":false})");
  EXPECT_EQ(read_file(config_), base_config_text());
  EXPECT_FALSE(exists(payout_notice_path(config_)));
}

TEST_F(SettingsForm, ANewAddressIsSavedNoticedAndRestarts) {
  kovan::log::Capture capture;
  // The trailing space must be gone from both the saved file and the notice.
  const SettingsSaveReply reply = save({{"csrf", "t"}, {"mining_pool_address", std::string(kAddressB) + " "}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.dump(), R"({"ok":true,"restart":true})");
  EXPECT_TRUE(reply.restart);
  const std::string text = read_file(config_);
  // The indentation, comma and line feed are part of the search, so this checks the layout of the
  // edited line as well as its value.
  EXPECT_NE(text.find(std::string("        \"pool_address\": \"") + kAddressB + "\",\n"), std::string::npos) << text;
  EXPECT_EQ(load_or_fail(text).mining.pool_address, kAddressB);
  // The saved file must carry the mode that SetUp gave the original.
  EXPECT_EQ(mode_of(config_), 0640u);
  EXPECT_EQ(read_file(payout_notice_path(config_)),
            std::string(R"({"at":1234,"from":")") + kAddressA + R"(","to":")" + kAddressB + "\"}");
  EXPECT_EQ(capture.count(kovan::log::Level::Info, "Wrote the new configuration to " + config_), 1u);
}

TEST_F(SettingsForm, RefusalsLeaveTheFileByteIdentical) {
  kovan::log::Capture capture;
  // This value is refused during validation, before any write is tried, hence 400 and not 500.
  SettingsSaveReply reply = save({{"mining_pool_address", "not-an-address"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body.dump(),
            R"({"ok":false,"errors":["mining.pool_address is not an address a coinbase output can pay"]})");
  EXPECT_FALSE(reply.restart);
  EXPECT_EQ(read_file(config_), base_config_text());

  // The write itself fails: a link planted at the temporary name.
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), (config_ + ".new").c_str()), 0);
  // Error 17 is EEXIST on Linux: the link already occupies the temporary name, so creating the
  // file there fails and the configuration is never replaced.
  reply = save({{"mining_pool_address", kAddressB}});
  const std::string message = "could not write " + config_ + ": File exists (os error 17)";
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, errors_body({message}));
  EXPECT_EQ(capture.count(kovan::log::Level::Warn, message), 1u);
  EXPECT_EQ(read_file(config_), base_config_text());
  // The link points at a name that does not exist. Had the write gone through it, that file would
  // now be there.
  EXPECT_FALSE(exists(path("elsewhere")));
  // The notice is recorded after a successful write only, so this failed save must not leave one.
  EXPECT_FALSE(exists(payout_notice_path(config_)));

  ASSERT_EQ(::unlink(config_.c_str()), 0);
  // Reading the file comes before validation and writing, so even an acceptable address ends in
  // the read error.
  reply = save({{"mining_pool_address", kAddressB}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, errors_body({"could not read " + config_ + ": No such file or directory (os error 2)"}));
}

}  // namespace
}  // namespace kovan_gateway::settings

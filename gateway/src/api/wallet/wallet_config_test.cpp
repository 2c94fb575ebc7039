/*
 * Runs save_wallet_name and config_file_writer against real files in a scratch directory. One test
 * pins the exact text of a successful rewrite, the other goes through the refusals. Both read the
 * file back afterwards, because what is on disk matters as much as the returned value.
 */
#include "api/wallet/wallet_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "settings/settings_testing.h"

namespace kovan_gateway::api::wallet {
namespace {

using SaveWalletName = settings::testing::ScratchDir;

TEST_F(SaveWalletName, EditsTheFileInPlace) {
  const std::string file = path("orvel_gateway_config.json");
  write_file(file, settings::testing::base_config_text(), 0600);
  ASSERT_EQ(config_file_writer(file)("cold"), std::nullopt);
  const std::string appended = read_file(file);
  EXPECT_EQ(appended,
            "{\n"
            "    \"bitcoind\": {\n"
            "        \"rpcurl\": \"http://127.0.0.1:8332\",\n"
            "        \"rpcuser\": \"u\",\n"
            "        \"rpcpassword\": \"p\",\n"
            "        \"wallet_name\": \"cold\"\n"
            "    },\n"
            "    \"mining\": {\n"
            "        \"pool_address\": \"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4\",\n"
            "        \"note\": \"mine\"\n"
            "    },\n"
            "    \"operator_comment\": [\n"
            "        1.5,\n"
            "        100.0\n"
            "    ]\n"
            "}\n");
  // The file holds the RPC password, so the rewrite must not widen its permissions.
  EXPECT_EQ(mode_of(file), 0600u);
  // A name with quotes has to be escaped in the JSON and come back unchanged through load_config.
  ASSERT_EQ(save_wallet_name(file, "main \"2\""), std::nullopt);
  const std::string replaced = read_file(file);
  EXPECT_NE(replaced.find("        \"rpcpassword\": \"p\",\n        \"wallet_name\": \"main \\\"2\\\"\"\n    },"),
            std::string::npos)
      << replaced;
  EXPECT_EQ(config::load_config(replaced)->bitcoind.wallet_name, "main \"2\"");
}

TEST_F(SaveWalletName, RefusalsLeaveTheFile) {
  const std::string file = path("c.json");
  struct Case {
    std::string text;  // empty: no file at all
    uint16_t status;
    std::string message_start;
  } cases[] = {
      {"", 500, "could not read configuration"},
      {"{not json", 500, "could not read configuration"},
      {R"({"mining": {}})", 500, "configuration has no bitcoind object"},
      {R"({"bitcoind": "x"})", 500, "configuration has no bitcoind object"},
      {"[1]", 500, "configuration has no bitcoind object"},
      {settings::testing::patched(settings::testing::base_config_text(), R"({"stratum": {"listen_port": 70000}})"), 400,
       "invalid value: integer `70000`, expected u16"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case wrote, so that an empty `text` really means a missing file.
    std::filesystem::remove(file);
    if (!c.text.empty()) write_file(file, c.text);
    auto refused = save_wallet_name(file, "w");
    ASSERT_TRUE(refused.has_value()) << c.text;
    EXPECT_EQ(refused->status, c.status) << c.text;
    EXPECT_TRUE(refused->message.starts_with(c.message_start)) << refused->message;
    if (!c.text.empty()) {
      EXPECT_EQ(read_file(file), c.text);
    }
  }
  // The new text cannot be saved: a directory where the temporary file goes.
  write_file(file, settings::testing::base_config_text());
  // With a directory occupying the temporary name, the save fails after every check on the text
  // has passed, which leaves only the write error to report.
  ASSERT_EQ(::mkdir((file + ".new").c_str(), 0700), 0);
  auto refused = save_wallet_name(file, "w");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 500);
  EXPECT_TRUE(refused->message.starts_with("could not write configuration: ")) << refused->message;
  EXPECT_EQ(read_file(file), settings::testing::base_config_text());
}

}  // namespace
}  // namespace kovan_gateway::api::wallet

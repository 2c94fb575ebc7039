// The settings view: keys in table order, values in force, the password
// never shown, and the derived keys.
#include "settings/fields.h"

#include <gtest/gtest.h>

#include "settings/settings_testing.h"

namespace kovan_gateway::settings {
namespace {

using testing::base_config_text;
using testing::load_or_fail;
using testing::patched;

// Keys come back in iteration order, so comparing the result with an expected list checks their
// order as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Checks the rules that every row must keep, whatever setting it describes.
TEST(SettingFields, TheTableIsConsistent) {
  const auto& fields = setting_fields();
  for (const SettingField& f : fields) {
    // An id is the section, an underscore and the key: "stratum" and "listen_port" give
    // "stratum_listen_port". The string_view parts are copied into strings because they are being
    // concatenated.
    EXPECT_EQ(f.id, std::string(f.section) + "_" + std::string(f.key));
    // Bounds mean something for Integer rows only, so a row of another kind must leave both at 0.
    if (f.kind != SettingKind::Integer) {
      EXPECT_EQ(f.min, 0) << f.id;
      EXPECT_EQ(f.max, 0) << f.id;
    }
  }
  // This row is picked by position, counting from 0. Inserting or moving a row ahead of it makes
  // the check look at a different setting.
  EXPECT_EQ(fields[10].max, INT64_MAX);
}

TEST(SettingsView, ShowsTheValuesInForceInTableOrder) {
  // Some of these values are ones that loading adjusts, which separates the value in force from
  // the file's text. For example, 10000 lies between 8192 (2^13) and 16384 (2^14), so the view
  // must show 8192.
  const std::string file = patched(base_config_text(), R"({"stratum": {"vardiff_min": 10000, "listen_port": 3333},
      "bitcoind": {"work_update_seconds": 500}, "orvel": {"protocol_global_timeout": 200}, "mining": {"coinbase_tag_secondary": "tag"}})");
  const config::Config running = load_or_fail(file);
  const Json view = settings_view(running, Json::parse(file));
  // The list holds 17 table rows, which is the 18 of the table less the password, followed by the
  // 4 derived keys: 21 in all.
  const std::vector<std::string> expected_keys = {
      "mining_pool_address",
      "mining_coinbase_tag_secondary",
      "mining_coinbase_unique_id",
      "orvel_pool_port",
      "orvel_pool_pubkey",
      "orvel_pool_url",
      "orvel_protocol_v3",
      "orvel_gateway_fee_bps",
      "orvel_gateway_fee_address",
      "stratum_listen_port",
      "stratum_vardiff_min",
      "stratum_fingerprint_miners",
      "stratum_require_address_username",
      "api_lan_view",
      "bitcoind_work_update_seconds",
      "bitcoind_rpcurl",
      "bitcoind_rpcuser",
      "username_behaviour",
      "reward_sharing",
      "orvel_pool_host",
      "mining_coinbase_tag_secondary_max",
  };
  EXPECT_EQ(keys_of(view), expected_keys);
  EXPECT_EQ(view["mining_pool_address"], testing::kAddressA);
  EXPECT_EQ(view["mining_coinbase_tag_secondary"], "tag");
  EXPECT_EQ(view["stratum_vardiff_min"], 8192u);          // rounded down to a power of two
  EXPECT_EQ(view["bitcoind_work_update_seconds"], 120u);  // clamped
  EXPECT_EQ(view["stratum_listen_port"], 3333u);
  EXPECT_EQ(view["orvel_pool_port"], 28916u);  // the built-in pool's pplns port
  EXPECT_EQ(view["orvel_protocol_v3"], true);
  EXPECT_EQ(view["bitcoind_rpcuser"], "u");
  EXPECT_FALSE(view.contains("bitcoind_rpcpassword"));
  // Searches the whole serialised view for the quoted text, so the value would be found under any
  // key, not just under the password's own id.
  EXPECT_EQ(view.dump().find("\"p\""), std::string::npos);
  EXPECT_EQ(view["orvel_pool_host"], config::kBuiltinPoolHost);
}

// The expected room is 88 less the primary tag's length, held between 0 and 60. A length of 28
// leaves exactly 60, 30 leaves 58 and 88 leaves 0. A length of 100 must also give 0, where a plain
// unsigned subtraction would wrap round to a huge number.
TEST(SettingsView, SecondaryTagRoomFollowsThePrimaryTag) {
  struct Case {
    size_t primary;
    uint64_t room;
  } cases[] = {{0, 60}, {28, 60}, {30, 58}, {88, 0}, {100, 0}};
  for (const auto& c : cases) {
    config::Config running;
    running.mining.coinbase_tag_primary = std::string(c.primary, 't');
    EXPECT_EQ(settings_view(running, nullptr)["mining_coinbase_tag_secondary_max"], c.room) << c.primary;
  }
}

// Full user names win when both pass flags are set, as the second row shows. Sharing depends on
// the host first: an empty one gives "never" whatever `pooled_only` says, and with a host the flag
// chooses between "require" and "prefer".
TEST(SettingsView, UsernameBehaviourAndRewardSharing) {
  struct Case {
    bool full_users, workers;
    std::string host;
    bool pooled_only;
    const char* usernames;
    const char* sharing;
  } cases[] = {
      {true, false, "h", true, "full_users", "require"},
      {true, true, "h", false, "full_users", "prefer"},
      {false, true, "", true, "workers", "never"},
      {false, false, "", false, "private", "never"},
  };
  for (const auto& c : cases) {
    config::Config running;
    running.orvel.pool_pass_full_users = c.full_users;
    running.orvel.pool_pass_workers = c.workers;
    running.orvel.pool_host = c.host;
    running.orvel.pooled_mining_only = c.pooled_only;
    const Json view = settings_view(running, nullptr);
    EXPECT_EQ(view["username_behaviour"], c.usernames);
    EXPECT_EQ(view["reward_sharing"], c.sharing);
  }
}

// The first row offers both a running and a remembered host, and the running one must win. The
// later rows reach the default by different ways: a remembered host that is a number, an "orvel"
// that is not an object, a document that is an array, and no document at all.
TEST(SettingsView, PoolHostInForceThenRememberedThenDefault) {
  struct Case {
    std::string running_host;
    // These literals use the delimiter j because the key "pool_host(old)" contains a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    const char* file;  // nullptr: the file did not parse
    std::string shown;
  } cases[] = {
      {"pool.example", R"j({"orvel": {"pool_host(old)": "old.example"}})j", "pool.example"},
      {"", R"j({"orvel": {"pool_host": "", "pool_host(old)": "old.example"}})j", "old.example"},
      {"", R"j({"orvel": {"pool_host(old)": 5}})j", config::kBuiltinPoolHost},
      {"", R"j({"orvel": "pool_host(old)"})j", config::kBuiltinPoolHost},
      {"", R"j([{"orvel": {"pool_host(old)": "x"}}])j", config::kBuiltinPoolHost},
      {"", nullptr, config::kBuiltinPoolHost},
  };
  for (const auto& c : cases) {
    config::Config running;
    running.orvel.pool_host = c.running_host;
    const Json file = c.file ? Json::parse(c.file) : Json(nullptr);
    EXPECT_EQ(settings_view(running, file)["orvel_pool_host"], c.shown) << (c.file ? c.file : "null");
  }
}

}  // namespace
}  // namespace kovan_gateway::settings

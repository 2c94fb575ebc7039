// One stratum key saved into the configuration file for the quick switches:
// the byte-exact layout of what is saved, and every failure leaving the file
// as it was.
#include "settings/stratum_key.h"

#include <gtest/gtest.h>

#include "settings/settings_testing.h"

namespace kovan_gateway::settings {
namespace {

using testing::ScratchDir;

class StratumKey : public ScratchDir {};

constexpr const char* kBitcoind =
    R"("bitcoind": {"rpcurl": "http://127.0.0.1:8332", "rpcuser": "u", "rpcpassword": "p"})";
constexpr const char* kMining = R"(, "mining": {"pool_address": "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"})";

// A file that load_config accepts, with `rest` after its two sections.
std::string file_with(const std::string& rest) { return std::string("{") + kBitcoind + kMining + rest + "}"; }

constexpr const char* kPrettyBitcoind =
    "{\n"
    "    \"bitcoind\": {\n"
    "        \"rpcurl\": \"http://127.0.0.1:8332\",\n"
    "        \"rpcuser\": \"u\",\n"
    "        \"rpcpassword\": \"p\"\n"
    "    },\n"
    "    \"mining\": {\n"
    "        \"pool_address\": \"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4\"\n"
    "    },\n";

TEST_F(StratumKey, SavesTheKeyInItsPlaceInTheFixedLayout) {
  struct Case {
    std::string file;
    const char* key;
    Json value;
    std::string saved;
  } cases[] = {
      // An existing key keeps its place; the keys around it keep theirs.
      {file_with(R"(, "stratum": {"vardiff_min": 16384, "listen_port": 3333}, "x": [1.50])"), "vardiff_min", 8192,
       std::string(kPrettyBitcoind) +
           "    \"stratum\": {\n        \"vardiff_min\": 8192,\n        \"listen_port\": 3333\n    },\n"
           "    \"x\": [\n        1.5\n    ]\n}\n"},
      // A new key goes to the end of its section.
      {file_with(R"(, "stratum": {"listen_port": 3333}, "api": {})"), "sia_4byte_extranonce2", true,
       std::string(kPrettyBitcoind) +
           "    \"stratum\": {\n        \"listen_port\": 3333,\n        \"sia_4byte_extranonce2\": true\n    },\n"
           "    \"api\": {}\n}\n"},
      // A file without a stratum section gets one at the end, with the key alone.
      {file_with(R"(, "api": {"listen_port": 0})"), "vardiff_min", 1024,
       std::string(kPrettyBitcoind) +
           "    \"api\": {\n        \"listen_port\": 0\n    },\n    \"stratum\": {\n        \"vardiff_min\": 1024\n"
           "    }\n}\n"},
  };
  for (const auto& c : cases) {
    const std::string p = path("c.json");
    write_file(p, c.file);
    EXPECT_EQ(save_stratum_key(p, c.key, c.value), std::nullopt) << c.file;
    EXPECT_EQ(read_file(p), c.saved) << c.file;
  }
}

TEST_F(StratumKey, EveryFailureLeavesTheFileAlone) {
  // A hand edit that the gateway would refuse at its next start.
  const std::string refused = std::string("{") + kBitcoind + R"(, "stratum": {"vardiff_min": 16384}})";
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {"{\"stratum\": ", "could not read configuration"},
      {"", "could not read configuration"},
      {"[1, 2]", "configuration is not an object"},
      {file_with(R"(, "stratum": [])"), "configuration stratum is not an object"},
      {file_with(R"(, "stratum": null)"), "configuration stratum is not an object"},
      {refused, "Required configuration option (mining.pool_address) not found"},
  };
  for (const auto& c : cases) {
    const std::string p = path("c.json");
    write_file(p, c.file);
    EXPECT_EQ(save_stratum_key(p, "vardiff_min", 8192), c.error) << c.file;
    EXPECT_EQ(read_file(p), c.file);
    EXPECT_FALSE(exists(p + ".new"));
  }
  EXPECT_EQ(save_stratum_key(path("missing.json"), "vardiff_min", 8192), "could not read configuration");
  EXPECT_FALSE(exists(path("missing.json")));
}

TEST_F(StratumKey, AFailedWriteIsReportedWithTheSystemsText) {
  const std::string p = path("c.json");
  const std::string text = file_with("");
  write_file(p, text);
  // Something that is not a file at the temporary name stops the save.
  std::filesystem::create_directory(p + ".new");
  auto error = save_stratum_key(p, "vardiff_min", 8192);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("could not write configuration: ")) << *error;
  EXPECT_GT(error->size(), std::string_view("could not write configuration: ").size());
  EXPECT_EQ(read_file(p), text);
}

}  // namespace
}  // namespace kovan_gateway::settings

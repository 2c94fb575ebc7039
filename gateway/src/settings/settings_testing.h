// Test helpers of the settings editor: a scratch directory, file helpers and
// a small configuration text that load_config accepts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/config.h"
#include "settings/document.h"

namespace kovan_gateway::settings::testing {

inline constexpr const char* kAddressA = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";
inline constexpr const char* kAddressB = "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2";
inline constexpr const char* kAddressC = "3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy";

// A valid configuration file text, written by hand in the operator's own
// layout (2-space indent, an unknown key).
inline std::string base_config_text() {
  return "{\n"
         "  \"bitcoind\": {\"rpcurl\": \"http://127.0.0.1:8332\", \"rpcuser\": \"u\", \"rpcpassword\": \"p\"},\n"
         "  \"mining\": {\"pool_address\": \"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4\", \"note\": \"mine\"},\n"
         "  \"operator_comment\": [1.50, 1e2]\n"
         "}\n";
}

inline config::Config load_or_fail(std::string_view text) {
  auto loaded = config::load_config(text);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
  return loaded ? std::move(loaded).value() : config::Config{};
}

// `base` with `patch` merged in (RFC 7386), as compact text.
inline std::string patched(std::string_view base, std::string_view patch) {
  Json doc = Json::parse(base);
  doc.merge_patch(Json::parse(patch));
  return doc.dump();
}

class ScratchDir : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/kovan-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static void write_file(const std::string& p, const std::string& text, mode_t mode = 0644) {
    {
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f << text;
    }
    ::chmod(p.c_str(), mode);
  }
  static std::string read_file(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

 protected:
  std::filesystem::path dir_;
};

}  // namespace kovan_gateway::settings::testing

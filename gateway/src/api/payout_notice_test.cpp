#include "api/payout_notice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/snapshot_testing.h"
#include "util/log.h"

namespace kovan_gateway::api {
namespace {

namespace fs = std::filesystem;

const std::string kA1 = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";
const std::string kA2 = "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq";
const std::string kA3 = "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2";

struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / fmt::format("kovan-notice-{}-{}", ::getpid(), counter()++);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string config() const { return (path / "orvel_gateway_config.json").string(); }
  fs::path notice() const { return path / kPayoutNoticeFileName; }
  void write_notice(const std::string& text) const { std::ofstream(notice(), std::ios::binary) << text; }
  std::string read_notice() const {
    std::ifstream in(notice(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path path;
};

TEST(PayoutNotice, PathBesideTheConfiguration) {
  EXPECT_EQ(path_beside_config("orvel_gateway_config.json", "x.json"), "x.json");
  EXPECT_EQ(path_beside_config("/etc/kovan/gw.json", "x.json"), "/etc/kovan/x.json");
  EXPECT_EQ(path_beside_config("conf/gw.json", "x.json"), "conf/x.json");
  EXPECT_EQ(payout_notice_path("/a/b.json"), "/a/payout_change_notice.json");
}

// Bad notice files read as null, never as a failure; any JSON that parses is
// passed on as it is.
TEST(PayoutNotice, ReadingBadFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    Json expected;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, nullptr},
      {"empty", "", nullptr},
      {"white space", " \n", nullptr},
      {"not JSON", "payout changed!", nullptr},
      {"cut short", R"({"at":1,"from":"a")", nullptr},
      {"invalid UTF-8", "{\"from\":\"\xff\"}", nullptr},
      {"an array", "[1,2]", Json::array({1, 2})},
      {"a number", "42", 42},
      {"an object of another shape", R"({"to":5,"extra":[true]})", Json::parse(R"({"to":5,"extra":[true]})")},
      {"the usual notice", R"({"at":9,"from":"x","to":"y"})", Json::parse(R"({"at":9,"from":"x","to":"y"})")},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.content) dir.write_notice(*c.content);
    const Json got = read_payout_change_notice(dir.config());
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(got.dump(), c.expected.dump()) << c.name;  // key order too
  }
}

TEST(PayoutNotice, UnreadableFileReadsAsNull) {
  TempDir dir;
  fs::create_directory(dir.notice());  // a directory cannot be read as a file
  EXPECT_EQ(read_payout_change_notice(dir.config()), nullptr);
  fs::remove(dir.notice());
  dir.write_notice(R"({"at":1})");
  ::chmod(dir.notice().c_str(), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(read_payout_change_notice(dir.config()), nullptr);
  }
}

TEST(PayoutNotice, ChangeRenewAndUndo) {
  TempDir dir;
  kovan::ManualClock clock(1'700'000'000);
  kovan::log::Capture log;

  record_payout_change(dir.config(), kA1, kA2, clock);
  EXPECT_EQ(dir.read_notice(), fmt::format(R"({{"at":1700000000,"from":"{}","to":"{}"}})", kA1, kA2));

  clock.advance(std::chrono::seconds(60));
  record_payout_change(dir.config(), kA2, "  " + kA3 + "\t", clock);  // blanks around it are not part of it
  EXPECT_EQ(dir.read_notice(), fmt::format(R"({{"at":1700000060,"from":"{}","to":"{}"}})", kA1, kA3));

  record_payout_change(dir.config(), kA3, kA1, clock);
  EXPECT_FALSE(fs::exists(dir.notice()));

  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.level == kovan::log::Level::Warn && line.target == "kovan_gateway::api") warnings.push_back(line.message);
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                fmt::format("PAYOUT ADDRESS CHANGED from {} to {} (saved from this PC's dashboard)", kA1, kA2),
                fmt::format("PAYOUT ADDRESS CHANGED from {} to {} (saved from this PC's dashboard)", kA2, kA3),
                fmt::format("PAYOUT ADDRESS CHANGED from {} back to {} (the original address; the change notice "
                            "is cleared)",
                            kA3, kA1)}));
}

TEST(PayoutNotice, NothingToRecord) {
  TempDir dir;
  kovan::log::Capture log;
  record_payout_change(dir.config(), kA1, kA1, kovan::ManualClock());
  record_payout_change(dir.config(), kA1, " " + kA1 + " ", kovan::ManualClock());
  record_payout_change(dir.config(), kA1, "   ", kovan::ManualClock());
  EXPECT_FALSE(fs::exists(dir.notice()));
  // An existing notice is left alone too.
  dir.write_notice("[1]");
  record_payout_change(dir.config(), kA1, kA1, kovan::ManualClock());
  EXPECT_EQ(dir.read_notice(), "[1]");
  EXPECT_EQ(log.count("PAYOUT ADDRESS CHANGED"), 0u);
}

// A notice without a usable "from" (another shape, broken) starts over from
// the running address.
TEST(PayoutNotice, NoticeOfAnotherShapeStartsOver) {
  for (const char* content : {"[1,2]", R"({"from":7,"to":"x"})", "{broken", ""}) {
    TempDir dir;
    dir.write_notice(content);
    record_payout_change(dir.config(), kA1, kA2, kovan::ManualClock(5));
    EXPECT_EQ(dir.read_notice(), fmt::format(R"({{"at":5,"from":"{}","to":"{}"}})", kA1, kA2)) << content;
  }
}

TEST(PayoutNotice, WriteFailureIsLoggedOnly) {
  TempDir dir;
  fs::create_directory(dir.notice());  // even root cannot write a directory as a file
  kovan::log::Capture log;
  record_payout_change(dir.config(), kA1, kA2, kovan::ManualClock());
  EXPECT_EQ(
      log.count(kovan::log::Level::Warn,
                fmt::format("could not write the payout change notice {}: Is a directory", dir.notice().string())),
      1u);
  EXPECT_TRUE(fs::is_directory(dir.notice()));
}

TEST(PayoutNotice, Dismiss) {
  testing::SnapshotFixture f;
  const fs::path notice = f.dir / kPayoutNoticeFileName;
  std::ofstream(notice) << "{}";

  JsonReply refused = dismiss_payout_notice(*f.state, false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body.dump(), R"({"ok":false,"error":"only this PC's own dashboard can dismiss the notice"})");
  EXPECT_TRUE(fs::exists(notice));

  JsonReply done = dismiss_payout_notice(*f.state, true);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body.dump(), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(notice));
  EXPECT_EQ(dismiss_payout_notice(*f.state, true).body.dump(), R"({"ok":true})");  // nothing to delete
}

}  // namespace
}  // namespace kovan_gateway::api

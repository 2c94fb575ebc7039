/*
 * Exercises the payout notice with real files: reading, recording over an unusable notice, and
 * dismissing. The reading and recording tests work in their own temporary directories, and the
 * dismissal uses the snapshot fixture's directory. No HTTP request is involved, since the
 * dismissal takes the result of the CSRF check as a bool.
 */
#include "api/payout_notice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/snapshot_testing.h"
#include "settings/payout_notice.h"

namespace kovan_gateway::api {
namespace {

namespace fs = std::filesystem;

const std::string kA1 = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";
const std::string kA2 = "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq";

// Owns a directory for one case. The process id and a running counter keep names apart between
// processes and between cases of one run.
struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / fmt::format("kovan-notice-{}-{}", ::getpid(), counter()++);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // Access is restored before the removal, which needs it; the error_code forms keep the
    // destructor from throwing.
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  // Only a path: no configuration file is created, as the notice is found through its directory.
  std::string config() const { return (path / "orvel_gateway_config.json").string(); }
  fs::path notice() const { return path / settings::kPayoutNoticeFileName; }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next step reads it.
  void write_notice(const std::string& text) const { std::ofstream(notice(), std::ios::binary) << text; }
  std::string read_notice() const {
    std::ifstream in(notice(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path path;
};

TEST(PayoutNotice, ReadingBadFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    Json expected;
  };
  // Any text that parses comes back as it is, whatever its shape; a missing file or text that does
  // not parse gives null.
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
    const Json got = settings::read_payout_change_notice(dir.config());
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(got.dump(), c.expected.dump()) << c.name;  // key order too
  }
}

TEST(PayoutNotice, UnreadableFileReadsAsNull) {
  TempDir dir;
  fs::create_directory(dir.notice());  // a directory cannot be read as a file
  EXPECT_EQ(settings::read_payout_change_notice(dir.config()), nullptr);
  // The directory must go before a file can take the same name.
  fs::remove(dir.notice());
  dir.write_notice(R"({"at":1})");
  ::chmod(dir.notice().c_str(), 0);
  // Root may read a file whatever its mode bits, so the check holds only for other users.
  if (::geteuid() != 0) {
    EXPECT_EQ(settings::read_payout_change_notice(dir.config()), nullptr);
  }
}

TEST(PayoutNotice, NoticeOfAnotherShapeStartsOver) {
  // Covers an array, an object whose "from" is a number, broken JSON and an empty file; in each
  // case the new notice must replace the old content entirely.
  for (const char* content : {"[1,2]", R"({"from":7,"to":"x"})", "{broken", ""}) {
    TempDir dir;
    dir.write_notice(content);
    settings::record_payout_change(dir.config(), kA1, kA2, 5);
    EXPECT_EQ(dir.read_notice(), fmt::format(R"({{"at":5,"from":"{}","to":"{}"}})", kA1, kA2)) << content;
  }
}

TEST(PayoutNotice, Dismiss) {
  testing::SnapshotFixture f;
  const fs::path notice = f.dir / settings::kPayoutNoticeFileName;
  std::ofstream(notice) << "{}";

  JsonReply refused = dismiss_payout_notice(*f.state, false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body.dump(), R"({"ok":false,"error":"only this PC's own dashboard can dismiss the notice"})");
  // The refusal must leave the file in place, which also gives the accepted call below something
  // to delete.
  EXPECT_TRUE(fs::exists(notice));

  JsonReply done = dismiss_payout_notice(*f.state, true);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body.dump(), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(notice));
  EXPECT_EQ(dismiss_payout_notice(*f.state, true).body.dump(), R"({"ok":true})");  // nothing to delete
}

}  // namespace
}  // namespace kovan_gateway::api

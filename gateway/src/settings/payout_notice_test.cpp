// The payout change notice through a series of saves.
#include "settings/payout_notice.h"

#include <gtest/gtest.h>

#include "settings/settings_testing.h"
#include "util/log.h"

namespace kovan_gateway::settings {
namespace {

using testing::kAddressA;
using testing::kAddressB;
using testing::kAddressC;

// Sets up paths only and creates neither file. The configuration file need not exist, because
// these functions use its path just to find the notice.
class PayoutNotice : public testing::ScratchDir {
 public:
  void SetUp() override {
    ScratchDir::SetUp();
    config_ = path("gateway.json");
    notice_ = path("payout_change_notice.json");
  }

 protected:
  std::string config_;
  std::string notice_;
};

// Covers a bare name, an absolute path and a relative one; the directory part, "./" included, must
// come through unchanged.
TEST(PayoutNoticePath, LiesBesideTheConfigurationFile) {
  EXPECT_EQ(payout_notice_path("gateway.json"), "payout_change_notice.json");
  EXPECT_EQ(payout_notice_path("/etc/kovan/gateway.json"), "/etc/kovan/payout_change_notice.json");
  EXPECT_EQ(payout_notice_path("./c.json"), "./payout_change_notice.json");
}

// Walks through A to B, B to C and C back to A. Each call passes the address then in force as
// `running`, as if the gateway had restarted in between.
TEST_F(PayoutNotice, KeepsTheFirstAddressUntilTheChangeIsUndone) {
  kovan::log::Capture capture;
  record_payout_change(config_, kAddressA, kAddressB, 1000);
  EXPECT_EQ(read_file(notice_), std::string(R"({"at":1000,"from":")") + kAddressA + R"(","to":")" + kAddressB + "\"}");
  // Running B now (after the restart); C replaces "to", "from" stays A.
  record_payout_change(config_, kAddressB, std::string(" ") + kAddressC + "\n", 2000);
  EXPECT_EQ(read_file(notice_), std::string(R"({"at":2000,"from":")") + kAddressA + R"(","to":")" + kAddressC + "\"}");
  // The submission matches the "from" kept since the first save, not the address just before it,
  // so the notice is deleted.
  record_payout_change(config_, kAddressC, kAddressA, 3000);
  EXPECT_FALSE(exists(notice_));
  // The searched text is the part that both wordings share, so the two changes and the return to A
  // count as 3.
  EXPECT_EQ(capture.count(kovan::log::Level::Warn, "PAYOUT ADDRESS CHANGED from"), 3u);
  EXPECT_TRUE(capture.contains(std::string("PAYOUT ADDRESS CHANGED from ") + kAddressC + " back to " + kAddressA +
                               " (the original address; the change notice is cleared)"));
  EXPECT_TRUE(capture.contains(std::string("PAYOUT ADDRESS CHANGED from ") + kAddressA + " to " + kAddressB +
                               " (saved from this PC's dashboard)"));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.target, "kovan_gateway::api");
}

TEST_F(PayoutNotice, NoChangeNoNotice) {
  kovan::log::Capture capture;
  // The spaces are trimmed before the comparison, so a padded copy of the running address is no
  // change; the blank value below trims to nothing.
  record_payout_change(config_, kAddressA, std::string(" ") + kAddressA + " ", 1);
  record_payout_change(config_, kAddressA, "  ", 1);
  EXPECT_FALSE(exists(notice_));
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(PayoutNotice, ReaderPassesAnyJsonOnAndNullOtherwise) {
  EXPECT_EQ(read_payout_change_notice(config_), nullptr);
  write_file(notice_, "[1, 2]");
  // The missing space after the comma shows that the array was parsed and serialised again, not
  // passed on as text.
  EXPECT_EQ(read_payout_change_notice(config_).dump(), "[1,2]");
  // An object cut off in the middle, such as a reader can meet while the notice is being written
  // in place, must read as null.
  write_file(notice_, "{\"at\": 1, \"fro");
  EXPECT_EQ(read_payout_change_notice(config_), nullptr);
  // A notice that is not an object gives no "from": the running address is.
  write_file(notice_, "[1, 2]");
  record_payout_change(config_, kAddressA, kAddressB, 5);
  EXPECT_EQ(read_payout_change_notice(config_)["from"], kAddressA);
}

// The notice is opened with O_TRUNC, so following the link would empty the file it points to.
// O_NOFOLLOW makes the open fail instead, and the victim must keep its text.
TEST_F(PayoutNotice, ALinkAtTheNoticeNameIsNotFollowed) {
  kovan::log::Capture capture;
  const std::string victim = path("victim");
  write_file(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), notice_.c_str()), 0);
  record_payout_change(config_, kAddressA, kAddressB, 5);
  EXPECT_EQ(read_file(victim), "precious");
  // The match stops before the system's error text, so the test does not depend on its wording.
  // The warning about the address change itself is logged separately, before the write is tried.
  EXPECT_EQ(capture.count(kovan::log::Level::Warn, "could not write the payout change notice " + notice_ + ": "), 1u);
}

}  // namespace
}  // namespace kovan_gateway::settings

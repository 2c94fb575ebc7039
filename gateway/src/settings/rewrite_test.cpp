// Replacing the configuration file: permissions kept, the temporary file
// never followed through a link, the old file intact after a failure.
#include "settings/rewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/settings_testing.h"

namespace kovan_gateway::settings {
namespace {

// Runs the save and the read against real files in a scratch directory made anew for each test.
// The tests share two paths, the configuration file and the ".new" name beside it that a save
// writes before renaming. They put a regular file, a link or a directory in the way, then check
// contents, modes and what is left behind. The base SetUp has to run first, since path() builds on
// the directory it creates.
class SaveConfig : public testing::ScratchDir {
 public:
  void SetUp() override {
    ScratchDir::SetUp();
    config_ = path("gateway.json");
    tmp_ = config_ + ".new";
  }

 protected:
  std::string config_;
  std::string tmp_;
};

TEST_F(SaveConfig, ReplacesTheFileAndKeepsItsMode) {
  // The temporary file is created 0600, so 0640 and 0644 survive only if the old file's mode is
  // copied.
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0644}}) {
    write_file(config_, "old\n", mode);
    ASSERT_TRUE(save_config_atomically(config_, "new text\n"));
    EXPECT_EQ(read_file(config_), "new text\n");
    EXPECT_EQ(mode_of(config_), mode);
    EXPECT_FALSE(exists(tmp_));
  }
}

TEST_F(SaveConfig, ANewFileIsOwnerOnlyWhateverTheUmask) {
  // With a umask of 0 nothing is masked off, so 0600 must come from the save itself. The umask is
  // process-wide and is restored before an assertion can leave the test.
  const mode_t old_umask = ::umask(0);
  auto saved = save_config_atomically(config_, "{}\n");
  ::umask(old_umask);
  ASSERT_TRUE(saved);
  EXPECT_EQ(mode_of(config_), 0600u);
}

TEST_F(SaveConfig, ALeftoverTemporaryFileIsReplaced) {
  write_file(config_, "old\n", 0640);
  // Reusing this file without truncating it would leave its tail after "new\n".
  write_file(tmp_, "stale and longer than the new text\n", 0666);
  ASSERT_TRUE(save_config_atomically(config_, "new\n"));
  EXPECT_EQ(read_file(config_), "new\n");
  EXPECT_EQ(mode_of(config_), 0640u);
}

TEST_F(SaveConfig, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  const std::string victim = path("victim");
  write_file(config_, "old\n");
  write_file(victim, "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), tmp_.c_str()), 0);
  auto saved = save_config_atomically(config_, "new\n");
  ASSERT_FALSE(saved);
  // lstat sees the link itself, so the cleanup skips it and the exclusive open fails with EEXIST.
  EXPECT_EQ(saved.error().display(), "File exists (os error 17)");
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(read_file(config_), "old\n");

  // A dangling link would otherwise create the file it points at.
  const std::string target = path("created-through-link");
  // The refused save left the first link in place, and symlink fails on a name that exists.
  ASSERT_EQ(::unlink(tmp_.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), tmp_.c_str()), 0);
  EXPECT_FALSE(save_config_atomically(config_, "new\n"));
  EXPECT_FALSE(exists(target));
}

TEST_F(SaveConfig, AFailedRenameLeavesTheOldFileAndTheNewTextBeside) {
  // A non-empty directory under the configuration's name cannot be replaced.
  ASSERT_EQ(::mkdir(config_.c_str(), 0755), 0);
  write_file(config_ + "/inside", "x");
  auto saved = save_config_atomically(config_, "new\n");
  ASSERT_FALSE(saved);
  // Writing and flushing succeeded before the rename failed, so the temporary file is complete.
  EXPECT_EQ(read_file(tmp_), "new\n");
  EXPECT_EQ(read_file(config_ + "/inside"), "x");
}

TEST_F(SaveConfig, AMissingDirectoryIsReported) {
  auto saved = save_config_atomically(path("no-such-dir/gateway.json"), "x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "No such file or directory (os error 2)");
}

TEST_F(SaveConfig, ReadConfigTextReadsTheWholeFileOrTheError) {
  // More than three times the 65536-byte read buffer, so the text has to be put together from
  // several reads.
  const std::string big(200000, 'x');
  write_file(config_, big);
  auto text = read_config_text(config_);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, big);
  auto missing = read_config_text(path("missing.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kovan_gateway::settings

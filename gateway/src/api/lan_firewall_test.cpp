#include "api/lan_firewall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace kovan_gateway::api {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDelete = "advfirewall firewall delete rule name=\"Tovik-QEN-LAN-View\"";

struct RecordingNetsh {
  std::vector<std::string> calls;
  std::vector<std::optional<std::string>> answers;  // by call; success when missing
  // The callable holds a pointer to this object, so the recorder must stay in place for as long as
  // the runner is used.
  NetshRunner runner() {
    return [this](const std::string& arguments) -> std::optional<std::string> {
      calls.push_back(arguments);
      // The call is recorded first, so its answer sits at size - 1. With one answer listed, the
      // first call gets answers[0] and the second, where 2 <= 1 fails, counts as success.
      return calls.size() <= answers.size() ? answers[calls.size() - 1] : std::nullopt;
    };
  }
};

ProgramPathSource fixed_path(std::string path) {
  return [path] { return kovan::Result<std::string, std::string>(path); };
}

TEST(LanFirewall, AddDeletesFirstThenAddsTheRuleForPortAndProgram) {
  RecordingNetsh netsh;
  // The space in the path shows that the quotes around program= keep it together as one value.
  EXPECT_EQ(open_lan_firewall(true, 7153, netsh.runner(), fixed_path("/opt/kovan gateway/kovan-gateway")), "ok");
  ASSERT_EQ(netsh.calls.size(), 2u);
  EXPECT_EQ(netsh.calls[0], kDelete);
  EXPECT_EQ(netsh.calls[1],
            "advfirewall firewall add rule name=\"Tovik-QEN-LAN-View\" dir=in action=allow protocol=TCP "
            "localport=7153 program=\"/opt/kovan gateway/kovan-gateway\" profile=private remoteip=localsubnet "
            "enable=yes");
}

TEST(LanFirewall, OffOnlyDeletesAndAFailedDeleteIsNoError) {
  RecordingNetsh netsh;
  netsh.answers = {std::string("No rules match the specified criteria.")};
  // The delete's error text is dropped, and comparing the whole list of calls proves that no add
  // followed.
  EXPECT_EQ(open_lan_firewall(false, 7153, netsh.runner(), fixed_path("/x")), "ok");
  EXPECT_EQ(netsh.calls, std::vector<std::string>{kDelete});

  RecordingNetsh again;
  again.answers = {std::string("No rules match the specified criteria."), std::nullopt};
  EXPECT_EQ(open_lan_firewall(true, 8000, again.runner(), fixed_path("/x")), "ok");
  EXPECT_EQ(again.calls.size(), 2u);
}

TEST(LanFirewall, FailuresOfTheAddAndOfTheProgramPath) {
  RecordingNetsh netsh;
  netsh.answers = {std::nullopt, std::string("could not run netsh: No such file or directory")};
  EXPECT_EQ(open_lan_firewall(true, 7153, netsh.runner(), fixed_path("/x")),
            "failed: could not run netsh: No such file or directory");

  RecordingNetsh no_path;
  auto missing = [] { return kovan::Result<std::string, std::string>(kovan::Err(std::string("gone"))); };
  EXPECT_EQ(open_lan_firewall(true, 7153, no_path.runner(), missing), "failed: gone");
  EXPECT_EQ(no_path.calls, std::vector<std::string>{kDelete});  // the delete still ran
}

// Covers the choice of the error line: blank lines are skipped even when they hold \r or tabs, the
// first real line is trimmed, and text without a final line feed still counts. Exit code 0 gives
// no error even with odd output.
TEST(LanFirewall, OutcomeOfARun) {
  struct Case {
    int exit_code;
    std::string output;
    std::optional<std::string> error;
  } cases[] = {
      {0, "Ok.\n", std::nullopt},
      {0, "garbage", std::nullopt},
      {1, "", "netsh failed"},
      {1, " \r\n\t\n", "netsh failed"},
      {1, "\r\n  The requested operation requires elevation (Run as administrator).  \r\n\r\nmore\n",
       "The requested operation requires elevation (Run as administrator)."},
      {-1, "no line feed at the end", "no line feed at the end"},
      {2, "bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(netsh_outcome(c.exit_code, c.output), c.error) << c.output;
}

class FakeNetshOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovan-netsh-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A netsh that records its arguments, one per line, and answers with
  // `script` (shell text).
  void write_netsh(const std::string& script) {
    const fs::path netsh = dir_ / "netsh";
    // The stream is a temporary and closes at the end of this statement. The script is thus
    // complete and no longer open for writing when it is started; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(netsh) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" << (dir_ / "calls").string()
                         << "\"; done\n"
                         << script << "\n";
    ::chmod(netsh.c_str(), 0755);
  }
  // Gives an empty string when the script has not run, as the record is only created by its first
  // argument.
  std::string calls() const {
    std::ifstream in(dir_ / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(FakeNetshOnPath, TheArgumentTextArrivesAsOneUnchangedArgument) {
  write_netsh("exit 0");
  // Quotes, $HOME and backticks would be changed by a shell on the way. One recorded line equal to
  // the text also proves that the spaces did not split it into several arguments.
  const std::string text = netsh_add_rule_text(7153, "/a b/\"c\" $HOME `x`");
  EXPECT_EQ(run_netsh(text, dir_.string()), std::nullopt);
  EXPECT_EQ(calls(), text + "\n");
}

TEST_F(FakeNetshOnPath, ExitCodeAndFirstLineOfOutput) {
  // The first echo prints an empty line, which must be skipped; the expected error is the next
  // line alone, without "second" or the text sent to stderr.
  write_netsh("echo; echo 'The requested operation requires elevation.'; echo second; echo err >&2; exit 1");
  EXPECT_EQ(run_netsh(netsh_delete_rule_text(), dir_.string()), "The requested operation requires elevation.");
}

TEST_F(FakeNetshOnPath, MissingNetshAndRelativePathEntries) {
  EXPECT_EQ(run_netsh("x", dir_.string()), "could not run netsh: No such file or directory");
  write_netsh("exit 0");
  // Only absolute PATH entries are searched, so the working directory never
  // picks the program.
  EXPECT_EQ(run_netsh("x", "relative/dir:"), "could not run netsh: No such file or directory");
  // A directory that does not exist is passed over, and the search goes on to the next entry.
  EXPECT_EQ(run_netsh("x", "/nonexistent:" + dir_.string()), std::nullopt);
}

TEST(LanFirewall, RunningProgramPathIsThisTest) {
  auto path = running_program_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(fs::path(*path).is_absolute());
  // Ties the test to the name of its own executable: renaming that build target means changing
  // this text too.
  EXPECT_NE(path->find("kovan_gw_api_tests"), std::string::npos) << *path;
}

}  // namespace
}  // namespace kovan_gateway::api

// The self-restart: what is executed, with a recording exec; and the real
// exec's descriptor hygiene, in a forked child.
#include "settings/restart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/log.h"

namespace kovan_gateway::settings {
namespace {

// Drives restart_with through a scripted exec that records each path and argument list and leaves
// the process running, so success and failure can both be checked in place. An empty result stands
// for a successful exec, which a real one could never return, while a scripted error exercises the
// fallback or the failure path. The other tests use the real system: mark_descriptors_cloexec acts
// on a pipe of the test process, and the successful ExecImage run happens in a forked child
// because it would otherwise replace the test runner.
struct RecordingImage : ProcessImage {
  struct Call {
    std::string path;
    std::vector<std::string> argv;
  };
  std::vector<Call> calls;
  std::vector<std::optional<kovan::IoError>> results;  // by call; none left: replaced
  std::optional<kovan::IoError> exec(const std::string& path, const std::vector<std::string>& argv) override {
    calls.push_back({path, argv});
    // The current call is already in `calls`, so the first one reads results[0]. With one scripted
    // error, call 1 returns it and call 2 (2 > 1) succeeds.
    return calls.size() <= results.size() ? results[calls.size() - 1] : std::nullopt;
  }
};

TEST(RestartSelf, ExecutesItsOwnFileWithTheSameCommandLine) {
  kovan::log::Capture capture;
  RecordingImage image;
  // The relative program name and the argument with a space must both arrive unchanged, although
  // the path executed is a different one.
  const std::vector<std::string> argv = {"./kovan-gateway", "--flag", "my config.json"};
  EXPECT_EQ(restart_with(image, argv, std::chrono::milliseconds(0)), 0);
  ASSERT_EQ(image.calls.size(), 1u);
  EXPECT_EQ(image.calls[0].path, "/proc/self/exe");
  EXPECT_EQ(image.calls[0].argv, argv);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kovan::log::Level::Info);
  EXPECT_EQ(lines[0].target, "kovan_gateway::settings");
  EXPECT_EQ(lines[0].message, "Restarting to apply the new configuration");
}

TEST(RestartSelf, WithoutProcTheProgramNameIsExecuted) {
  kovan::log::Capture capture;
  RecordingImage image;
  // Only the first call fails; the second runs past the end of this list and succeeds, hence the 0
  // below.
  image.results = {kovan::IoError::os(ENOENT)};
  const std::vector<std::string> argv = {"/opt/kovan/kovan-gateway", "c.json"};
  EXPECT_EQ(restart_with(image, argv, std::chrono::milliseconds(0)), 0);
  ASSERT_EQ(image.calls.size(), 2u);
  EXPECT_EQ(image.calls[1].path, "/opt/kovan/kovan-gateway");
  EXPECT_EQ(image.calls[1].argv, argv);
}

TEST(RestartSelf, AFailedExecIsLoggedAndEndsWithOne) {
  struct Case {
    std::vector<std::optional<kovan::IoError>> results;
    std::vector<std::string> argv;
    // Exec attempts expected: EACCES ends the restart after 1, while ENOENT leads to a second
    // attempt with argv[0].
    size_t calls;
    std::string logged;
  } cases[] = {
      {{kovan::IoError::os(EACCES)}, {"gw", "c.json"}, 1, "Could not restart: Permission denied (os error 13)"},
      {{kovan::IoError::os(ENOENT), kovan::IoError::os(ENOENT)},
       {"gw"},
       2,
       "Could not restart: No such file or directory (os error 2)"},
      // No program name to fall back on.
      {{kovan::IoError::os(ENOENT)}, {}, 1, "Could not restart: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so that the counts below cover one restart only.
    kovan::log::Capture capture;
    RecordingImage image;
    image.results = c.results;
    EXPECT_EQ(restart_with(image, c.argv, std::chrono::milliseconds(0)), 1);
    EXPECT_EQ(image.calls.size(), c.calls);
    EXPECT_EQ(capture.count(kovan::log::Level::Error, c.logged), 1u) << c.logged;
  }
}

TEST(RestartSelf, AnEmptyCommandLineStillNamesTheProgram) {
  RecordingImage image;
  EXPECT_EQ(restart_with(image, {}, std::chrono::milliseconds(0)), 0);
  ASSERT_EQ(image.calls.size(), 1u);
  // With no arguments to pass on, the path takes the place of argv[0], so the new image gets one
  // argument rather than none.
  EXPECT_EQ(image.calls[0].argv, std::vector<std::string>{"/proc/self/exe"});
}

TEST(MarkDescriptorsCloexec, MarksEveryDescriptorFromTheFirst) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // opened without close-on-exec
  // Without this check the test could pass even if nothing were marked later.
  ASSERT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  // 3 is the first number after the standard streams; with those open, both pipe ends fall in the
  // range.
  EXPECT_TRUE(mark_descriptors_cloexec(3));
  EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

// The real exec in a child: a descriptor opened without close-on-exec is
// gone in the new image, the standard streams stay, and the arguments,
// environment and working directory are those of the caller.
TEST(ExecImage, TheNewImageKeepsTheCommandLineAndLosesInheritedDescriptors) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(report[1], 1);
    int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    // Status 90 means the setup failed and 91 below that exec returned; the parent expects 0, so
    // either one fails the test. _exit keeps the child from running the test runner's exit
    // handlers.
    if (leaked < 0 || ::chdir("/tmp") != 0 || ::setenv("KOVAN_RESTART_PROBE", "kept", 1) != 0) ::_exit(90);
    // With `sh -c`, the first argument after the script becomes $0 and the next $1, so "probe" is
    // printed fourth and "arg one" first.
    const std::string script =
        "printf '%s|%s|%s|%s|' \"$1\" \"$KOVAN_RESTART_PROBE\" \"$(pwd)\" \"$0\"; "
        "test -e /proc/self/fd/" +
        std::to_string(leaked) + " && printf leaked || printf closed";
    ExecImage image;
    image.exec("/bin/sh", {"/bin/sh", "-c", script, "probe", "arg one"});
    ::_exit(91);
  }
  ::close(report[1]);
  std::string out;
  char buf[256];
  // End of file comes only when no write end is left open, which is why the parent closes its own
  // first. Reading before waitpid also means the child cannot block on a full pipe.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "arg one|kept|/tmp|probe|closed");
}

TEST(ExecImage, AMissingProgramReportsTheSystemError) {
  ExecImage image;
  // Needs no child: the exec fails, so control comes back to the test process.
  auto failure = image.exec("/nonexistent/kovan-gateway", {"kovan-gateway"});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->display(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kovan_gateway::settings

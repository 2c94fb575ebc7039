// The update request and status files beside the configuration file, and
// the start of the updater task (a recorder, and a recording program found
// on PATH).
#include "update/request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kovan_gateway::update {
namespace {

namespace fs = std::filesystem;

// Stands in for process creation: it records each run and returns a preset result. A call to
// spawn() fails the test, because the request code has to wait for the updater.
struct RecordingSpawner : kovan::ProcessSpawner {
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  // Returned by each run_quietly call; empty means the program ran.
  std::optional<std::string> failure;
  std::optional<std::string> spawn(const std::string&, const std::vector<std::string>&) override {
    ADD_FAILURE() << "the updater is run and waited for, not only spawned";
    return std::nullopt;
  }
  std::optional<std::string> run_quietly(const std::string& path, const std::vector<std::string>& argv) override {
    runs.emplace_back(path, argv);
    return failure;
  }
};

// Gives each test its own temporary directory with an empty "bin" in it. The configuration file is
// only a path and is never created, since the code under test uses just its parent directory.
class UpdateFiles : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/kovan-update-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "bin");
    config_ = (dir_ / "orvel_gateway_config.json").string();
  }
  void TearDown() override {
    // Removing entries needs write and search permission on the directory, so these are set before
    // the removal.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  void put(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  // The program path need not exist: only its parent, "bin", is used, to look for VERSION.txt.
  nlohmann::ordered_json status(bool containerized = false) {
    return update_status(config_, containerized, (dir_ / "bin" / "kovan-gateway").string());
  }
  // Overwrites VERSION with the given bytes and reads the label back, so one test can try many
  // contents in turn.
  std::optional<std::string> label_of(const std::string& bytes) {
    put(dir_ / "VERSION", bytes);
    return version_file_label((dir_ / "VERSION").string());
  }

  fs::path dir_;
  std::string config_;
};

TEST_F(UpdateFiles, NothingThereGivesNullsInKeyOrder) {
  // Comparing the dumped text, not the members, is what pins the order of the keys.
  EXPECT_EQ(status().dump(), R"({"supported":true,"pending":false,"state":null,"message":null,"label":null,)"
                             R"("installed_label":null,"at":null})");
  EXPECT_EQ(status(true)["supported"], false);
}

TEST_F(UpdateFiles, StatusFileMembersAreCutOrDropped) {
  std::string message;
  for (int i = 0; i < 500; ++i) message += "\xc3\xa9";  // 500 two-byte characters
  nlohmann::json doc = {{"state", "downloading-package"},
                        {"message", message},
                        {"label", std::string(70, 'L')},
                        {"at", 1700000000},
                        {"other", 1}};
  put(dir_ / "update-status.json", doc.dump());
  auto s = status();
  // The 19 characters of "downloading-package" are cut to 16.
  EXPECT_EQ(s["state"], "downloading-pack");
  // The cut counts characters: 400 of two bytes each make 800 bytes.
  EXPECT_EQ(s["message"].get<std::string>().size(), 800u);
  EXPECT_EQ(s["label"], std::string(64, 'L'));
  EXPECT_EQ(s["at"], 1700000000u);

  // One value for each kind that is not an unsigned integer: a string, a negative, a fraction, an
  // exponent form (parsed as floating point) and null. The wrong types of "state" and "message"
  // are checked along with them.
  for (const char* at : {R"("1700000000")", "-5", "1.5", "1e3", "null"}) {
    put(dir_ / "update-status.json", std::string(R"({"state":5,"message":["x"],"at":)") + at + "}");
    s = status();
    EXPECT_TRUE(s["at"].is_null()) << at;
    EXPECT_TRUE(s["state"].is_null());
    EXPECT_TRUE(s["message"].is_null());
  }
}

TEST_F(UpdateFiles, AnUnreadableStatusFileIsAbsent) {
  // In the last case the text before the padding is 21 bytes long, so 16,383 bytes precede the
  // two-byte character. The reader's last byte is its first half, and the UTF-8 check fails before
  // any parsing.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"half written", R"({"state":"inst)"},
      {"invalid utf-8", "{\"state\":\"\xff\"}"},
      {"not an object", R"(["state"])"},
      // Past the first 16,384 bytes the document is cut and no longer parses.
      {"too long", R"({"state":"ok","pad":")" + std::string(16'400, ' ') + "\"}"},
      // A cut inside a character is invalid UTF-8.
      {"cut in a character", R"({"state":"ok","pad":")" + std::string(16'383 - 21, ' ') + "\xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    put(dir_ / "update-status.json", c.bytes);
    auto s = status();
    EXPECT_TRUE(s["state"].is_null()) << c.name;
    EXPECT_TRUE(s["at"].is_null()) << c.name;
  }
  // Exactly at the limit still reads.
  std::string whole = R"({"state":"ok","pad":")";
  // The 2 leaves room for the closing quote and brace, which brings the text to exactly 16,384
  // bytes.
  whole += std::string(16'384 - whole.size() - 2, ' ') + "\"}";
  ASSERT_EQ(whole.size(), kMaxStatusFileBytes);
  put(dir_ / "update-status.json", whole);
  EXPECT_EQ(status()["state"], "ok");
}

TEST_F(UpdateFiles, InstalledLabelFromTheFirstLine) {
  EXPECT_EQ(label_of("Tovik QEN ORVEL 1.4.0 (beta)\r\nsecond line\n"), "1.4.0 beta");
  EXPECT_EQ(label_of("  1.5.0-rc1  "), "1.5.0-rc1");
  // Tab, no-break space and blank after the product name are all trimmed as white space.
  EXPECT_EQ(label_of("Tovik QEN ORVEL\t\xc2\xa0 2.0\n"), "2.0");
  EXPECT_EQ(label_of("tovik qen orvel 2.0"), "tovik qen orvel 2.0");
  EXPECT_EQ(label_of(std::string(100, 'a')), std::string(64, 'a'));
  // Both bytes of the accented letter are dropped. The literal is split because "b" is a hex digit
  // and would otherwise be read as part of the escape. One carriage return goes with the line
  // feed, the other by trimming.
  EXPECT_EQ(label_of("a\xc3\xa9"
                     "b\r\r\n"),
            "ab");
  EXPECT_EQ(label_of("Tovik QEN ORVEL"), std::nullopt);
  EXPECT_EQ(label_of("()[]{}"), std::nullopt);
  EXPECT_EQ(label_of(""), std::nullopt);
  // An empty first line gives no label; later lines are not tried.
  EXPECT_EQ(label_of("\n1.0"), std::nullopt);
  EXPECT_EQ(label_of("1.0 \xff"), std::nullopt);
  // Only the first 512 bytes are read: a cut character spoils the file.
  EXPECT_EQ(label_of("1.0\n" + std::string(507, 'x') + "\xc3\xa9"), std::nullopt);
  // Here 4 + 506 + 2 bytes make exactly 512, so the character is whole. With 507 filler bytes in
  // the case above, its second byte falls outside.
  EXPECT_EQ(label_of("1.0\n" + std::string(506, 'x') + "\xc3\xa9"), "1.0");
}

TEST_F(UpdateFiles, VersionBesideTheProgramIsTheSecondSource) {
  put(dir_ / "bin" / "VERSION.txt", "Tovik QEN ORVEL 1.3.9\n");
  EXPECT_EQ(status()["installed_label"], "1.3.9");
  put(dir_ / "VERSION", "Tovik QEN ORVEL\n");  // no label: skipped
  EXPECT_EQ(status()["installed_label"], "1.3.9");
  put(dir_ / "VERSION", "1.4.0\n");
  EXPECT_EQ(status()["installed_label"], "1.4.0");
  fs::remove(dir_ / "VERSION");
  // Without VERSION, and with no program path or one lacking a directory, nothing is left to read.
  EXPECT_TRUE(update_status(config_, false, std::nullopt)["installed_label"].is_null());
  EXPECT_TRUE(update_status(config_, false, std::string("kovan-gateway"))["installed_label"].is_null());
}

TEST_F(UpdateFiles, TheDirectoryIsTheConfigurationFilesParent) {
  // The empty result still works as a directory, because joining a file name to it gives a
  // relative path.
  EXPECT_EQ(update_directory("orvel_gateway_config.json"), "");
  EXPECT_EQ(update_directory("conf/gw.json"), "conf");
  EXPECT_EQ(update_directory("/etc/gw.json"), "/etc");
  EXPECT_EQ(update_directory("/"), ".");
  EXPECT_EQ(update_directory(""), ".");
}

TEST_F(UpdateFiles, ARequestIsLeftAndTheUpdaterStarted) {
  RecordingSpawner spawner;
  kovan::ManualClock clock(1'700'000'123);
  const std::string bin = (dir_ / "bin").string();
  put(dir_ / "bin" / kUpdaterTask, "#!/bin/sh\n");
  fs::permissions(dir_ / "bin" / kUpdaterTask, fs::perms::owner_all);

  // The relative, nonexistent and empty entries ahead of the real directory must each be passed
  // over without ending the search.
  EXPECT_EQ(leave_update_request(config_, clock, spawner, "relative:/nonexistent::" + bin), std::nullopt);
  EXPECT_EQ(read(dir_ / "update.request"), "1700000123\n");
  ASSERT_EQ(spawner.runs.size(), 1u);
  EXPECT_EQ(spawner.runs[0].first, (dir_ / "bin" / kUpdaterTask).string());
  // The only element is the program's own name, argv[0]; the updater gets no further arguments.
  EXPECT_EQ(spawner.runs[0].second, std::vector<std::string>{"Tovik QEN Updater"});
  EXPECT_EQ(status()["pending"], true);

  // A second request rewrites the time and starts the task again; a task
  // that fails to start is not reported.
  clock.advance(std::chrono::seconds(5));
  // The failure is handed back by the recorder, yet the call below must still succeed, because the
  // request itself was written.
  spawner.failure = "Permission denied";
  EXPECT_EQ(leave_update_request(config_, clock, spawner, bin), std::nullopt);
  EXPECT_EQ(read(dir_ / "update.request"), "1700000128\n");
  EXPECT_EQ(spawner.runs.size(), 2u);

  // No updater on the search path: the request stays, nothing is started.
  EXPECT_EQ(leave_update_request(config_, clock, spawner, "/nonexistent"), std::nullopt);
  EXPECT_EQ(spawner.runs.size(), 2u);
}

TEST_F(UpdateFiles, AnUnwritableRequestIsAnErrorAndStartsNothing) {
  RecordingSpawner spawner;
  kovan::ManualClock clock;
  put(dir_ / "bin" / kUpdaterTask, "#!/bin/sh\n");
  fs::permissions(dir_ / "bin" / kUpdaterTask, fs::perms::owner_all);
  // The parent directory does not exist, so opening the request file fails although an updater is
  // available in "bin".
  const std::string nowhere = (dir_ / "missing" / "gw.json").string();
  EXPECT_EQ(leave_update_request(nowhere, clock, spawner, (dir_ / "bin").string()),
            "could not leave the update request: No such file or directory");
  EXPECT_TRUE(spawner.runs.empty());
}

TEST_F(UpdateFiles, FindProgramTakesTheFirstExecutableFile) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  fs::create_directory(dir_ / "a" / "tool");  // a directory is no program
  put(dir_ / "b" / "tool", "x");              // not executable
  put(dir_ / "bin" / "tool", "x");
  fs::permissions(dir_ / "bin" / "tool", fs::perms::owner_all);
  // The order puts both unsuitable entries before the good one, so the search has to go on past a
  // name that exists but cannot be run.
  const std::string path = (dir_ / "a").string() + ":" + (dir_ / "b").string() + ":" + (dir_ / "bin").string();
  EXPECT_EQ(find_program("tool", path), (dir_ / "bin" / "tool").string());
  EXPECT_EQ(find_program("tool", ""), std::nullopt);
  EXPECT_EQ(find_program("other", path), std::nullopt);
}

TEST_F(UpdateFiles, TheRealSpawnerRunsTheUpdaterQuietlyAndWaits) {
  // A recording fake: writes its arguments and its output streams' targets.
  const fs::path fake = dir_ / "bin" / kUpdaterTask;
  // The pause comes before the file is written, so a call that did not wait would return before
  // "ran" exists. "$#" prints 0 since the name passed is argv[0], and the two echo lines give the
  // spawner output to suppress.
  put(fake, "#!/bin/sh\nsleep 0.2\necho \"$0|$#|$1\" > \"$(dirname \"$0\")/ran\"\necho noise\necho noise >&2\n");
  fs::permissions(fake, fs::perms::owner_all);
  kovan::PosixSpawner spawner;
  kovan::ManualClock clock;
  // The capture redirects the descriptor itself, so output inherited by the child process would
  // show up in it as well.
  testing::internal::CaptureStdout();
  EXPECT_EQ(leave_update_request(config_, clock, spawner, (dir_ / "bin").string()), std::nullopt);
  std::string out = testing::internal::GetCapturedStdout();
  // Waited for: its file is there as soon as the call returns.
  EXPECT_EQ(read(dir_ / "bin" / "ran"), fake.string() + "|0|\n");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace kovan_gateway::update

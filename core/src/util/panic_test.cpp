// The panic handler end to end, in a child process each: a fatal path and
// an uncaught exception on a named thread write the report to standard
// error, log the PANIC line to every sink (flushed before the end) and end
// the process with exit code 1.
#include "util/panic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/log.h"
#include "util/thread.h"

namespace kovan {
namespace {

// The child re-runs the test from its start (the thread-safe death test
// style), so the path is chosen once and handed down in the environment.
std::string log_path(const char* name) {
  const std::string var = std::string("KOVAN_PANIC_TEST_LOG_") + name;
  if (const char* inherited = std::getenv(var.c_str())) return inherited;
  const std::string path = (std::filesystem::temp_directory_path() /
                            (std::string("kovan-panic-") + name + "-" + std::to_string(::getpid()) + ".log"))
                               .string();
  ::setenv(var.c_str(), path.c_str(), 1);
  return path;
}

// In the child: errors to standard error and to the file, the hook, then
// `body` on a thread named "worker"; the main thread waits (bounded).
[[noreturn]] void run_child(const std::string& file, std::function<void()> body) {
  log::LoggerSettings settings;
  settings.log_to_console = true;
  settings.log_to_stderr = true;
  settings.log_level_console = 4;  // errors
  settings.log_to_file = true;
  settings.log_file = file;
  settings.log_level_file = 4;
  (void)log::init_logger(settings);
  install_panic_hook();
  spawn_named("worker", std::move(body));
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::_Exit(3);  // the panic never came
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PanicDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PanicDeathTest, FatalPathOnANamedThreadLogsFlushesAndExits1) {
  const std::string file = log_path("fatal");
  std::filesystem::remove(file);
  EXPECT_EXIT(run_child(file, [] { KOVAN_PANIC("the {} broke", "widget"); }), ::testing::ExitedWithCode(1),
              "thread 'worker' panicked at .*panic_test.cpp:[0-9]+:[0-9]+:\nthe widget broke\n"
              ".*ERROR \\*\\*\\* PANIC TRIGGERED: EXITING IMMEDIATELY \\*\\*\\* panicked at "
              ".*panic_test.cpp:[0-9]+:[0-9]+:\nthe widget broke");
  const std::string logged = read_file(file);
  EXPECT_NE(logged.find("ERROR *** PANIC TRIGGERED: EXITING IMMEDIATELY *** panicked at "), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("the widget broke\n"), std::string::npos) << logged;
  std::filesystem::remove(file);
}

TEST_F(PanicDeathTest, UncaughtExceptionOnANamedThreadIsAPanic) {
  const std::string file = log_path("exception");
  std::filesystem::remove(file);
  EXPECT_EXIT(run_child(file, [] { throw std::runtime_error("bad state"); }), ::testing::ExitedWithCode(1),
              "thread 'worker' panicked:\nuncaught exception: bad state\n"
              ".*ERROR \\*\\*\\* PANIC TRIGGERED: EXITING IMMEDIATELY \\*\\*\\* uncaught "
              "exception: bad state");
  EXPECT_NE(read_file(file).find("*** PANIC TRIGGERED: EXITING IMMEDIATELY *** uncaught exception: bad state\n"),
            std::string::npos);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace kovan

// The node client against the project's fake node
// (tests/functional/framework/fake_node.py), started as a child process on
// loopback: the HTTP framing, the node's real 401 on a stale cookie and its
// error objects, end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "rpc/rpc_client.h"

// Handed to posix_spawn so that the child inherits this process's environment.
extern char** environ;

namespace kovan::rpc {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Owns the child from constructor to destructor. A failed start does not throw, so a test checks
// port() before using the node.
class FakeNodeProcess {
 public:
  // Starts the fake node; `port()` is 0 when it could not be started.
  explicit FakeNodeProcess(std::vector<std::string> extra) {
    int out[2];
    // O_CLOEXEC closes both pipe ends in the child at exec; the copy that dup2 puts on stdout
    // lacks the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::string script = std::string(KOVAN_SOURCE_DIR) + "/tests/functional/framework/fake_node.py";
    std::vector<std::string> args = {kPython, script, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    // argv points into the strings of args, so args must not change until the spawn has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    int rc = posix_spawn(&pid_, kPython, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polling in slices of 100 ms lets the 20 s deadline be checked even while the child prints
    // nothing.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      // Zero is end of file: the child closed its output before finishing a line. This can be seen
      // because the parent has closed its own write end.
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // The first line of output is the port number; without a complete line port_ stays 0.
    if (line.find('\n') != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(line));
  }
  ~FakeNodeProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waits about 5 s (100 times 50 ms) for SIGTERM to work before falling back to SIGKILL.
    // waitpid also reaps the child, so no zombie is left.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }
  // Needs a started child: with pid_ at -1, kill would address every process the caller may
  // signal.
  void signal(int sig) const { ::kill(pid_, sig); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

bool have_python() { return ::access(kPython, X_OK) == 0; }

TEST(RpcFakeNode, CallsOverTheWire) {
  if (!have_python()) GTEST_SKIP() << "no " << kPython;
  FakeNodeProcess node({"--user", "u", "--password", "p", "--height", "250"});
  ASSERT_NE(node.port(), 0);
  auto client = RpcClient::with_user_pass(node.url(), "u", "p");
  ASSERT_TRUE(client.ok());

  auto info = client->call("getblockchaininfo", Json::array());
  ASSERT_TRUE(info.ok()) << info.error().display();
  EXPECT_EQ((*info)["blocks"], 250);
  auto tpl = client->get_block_template();
  ASSERT_TRUE(tpl.ok()) << tpl.error().display();
  // A template is for the block after the tip, so height 250 gives 251.
  EXPECT_EQ((*tpl)["height"], 251);
  const uint8_t block[80] = {};
  auto submitted = client->submit_block(block);
  ASSERT_TRUE(submitted.ok());
  // An empty optional is how submit_block reports a null result.
  EXPECT_EQ(*submitted, std::nullopt);

  auto missing = client->call("getblock", Json::array({std::string(64, '0'), 0}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), R"(rpc error: {"code":-5,"message":"Block not found"})");
  auto unknown = client->call("nosuchmethod", Json::array());
  EXPECT_EQ(unknown.error().display(), R"(rpc error: {"code":-32601,"message":"Method not found"})");
  // The space and slash must be percent-encoded, as no%20such%2Fwallet, for the name to stay one
  // path segment.
  auto wallet = client->for_wallet("no such/wallet")->call("getwalletinfo", Json::array());
  EXPECT_EQ(wallet.error().display(),
            R"(rpc error: {"code":-18,"message":"Requested wallet does not exist or is not loaded"})");

  auto bad = RpcClient::with_user_pass(node.url(), "u", "wrong");
  auto refused = bad->call("getblockcount", Json::array());
  // The text ends after the colon because the reply body is empty. Fixed credentials have no
  // cookie to read again, so no retry takes place.
  EXPECT_EQ(refused.error().display(), "rpc http 401: ");
}

TEST(RpcFakeNode, InitialDownloadIsRecognised) {
  if (!have_python()) GTEST_SKIP() << "no " << kPython;
  FakeNodeProcess node({"--initial-download"});
  ASSERT_NE(node.port(), 0);
  auto r = RpcClient::with_user_pass(node.url(), "u", "p")->get_block_template();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_initial_download()) << r.error().display();
}

TEST(RpcFakeNode, NewCookieAfterANodeRestart) {
  if (!have_python()) GTEST_SKIP() << "no " << kPython;
  // The process id keeps test runs going on at the same time from sharing a cookie file.
  auto cookie = std::filesystem::temp_directory_path() / fmt::format("kovan_fake_cookie_{}", ::getpid());
  FakeNodeProcess node({"--cookie-file", cookie.string()});
  ASSERT_NE(node.port(), 0);
  auto client = RpcClient::with_cookie(node.url(), cookie.string());
  ASSERT_TRUE(client.ok()) << client.error().display();
  // Copied before the rotation, so the last expectation shows a refresh made through one copy
  // reaching the other.
  RpcClient copy = *client;
  ASSERT_TRUE(client->call("getblockcount", Json::array()).ok());
  std::string before = client->authorization();

  node.signal(SIGHUP);  // the node writes a fresh cookie
  // A cookie that cannot be read counts as unchanged, so the loop below just tries again.
  auto current = [&] {
    auto c = read_cookie(cookie.string());
    return c.ok() ? basic_auth(c->first, c->second) : before;
  };
  // Waits up to about 10 s: 400 polls, 25 ms apart.
  for (int i = 0; i < 400 && current() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_NE(current(), before) << "the fake node did not rotate its cookie";
  // This call starts with the old credentials and succeeds only through the cookie re-read and
  // retry.
  auto r = copy.call("getblockcount", Json::array());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_NE(client->authorization(), before) << "the refresh reached every copy";
  std::filesystem::remove(cookie);
}

}  // namespace
}  // namespace kovan::rpc

#include "stratum/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>
#include <vector>

#include "stratum/connection_testing.h"
#include "util/log.h"
#include "util/text.h"

namespace kovan_gateway::stratum {
namespace {

using testing::ServerFixture;
using testing::tcp_pair;
using testing::test_config;
using namespace std::chrono_literals;

TEST(ListenCandidates, HostAndWildcards) {
  struct Case {
    const char* host;
    std::vector<std::string> candidates;
  } cases[] = {
      {"", {"[::]:23334", "0.0.0.0:23334"}},
      {"127.0.0.1", {"127.0.0.1:23334"}},
      {"localhost", {"localhost:23334"}},
      {"::1", {"[::1]:23334"}},
      {"[::1]", {"[::1]:23334"}},
      {"fe80::1%eth0", {"[fe80::1%eth0]:23334"}},
  };
  for (const auto& c : cases) EXPECT_EQ(listen_candidates(c.host, 23334), c.candidates) << c.host;
}

TEST(BindListener, FirstCandidateThatBinds) {
  auto any = bind_stratum_listener("", 0);
  ASSERT_TRUE(any.ok()) << any.error();
  auto local = kovan::net::local_address(any->get());
  ASSERT_TRUE(local.ok());
  EXPECT_NE(local->port(), 0);

  auto v4 = bind_stratum_listener("127.0.0.1", 0);
  ASSERT_TRUE(v4.ok()) << v4.error();
  const uint16_t port = kovan::net::local_address(v4->get())->port();
  // A taken port fails with the candidate, a colon and the socket error.
  auto taken = bind_stratum_listener("127.0.0.1", port);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), fmt::format("127.0.0.1:{}: Address already in use (os error 98)", port));
}

TEST(RefusalLog, WarnsAtMostEveryFiveSeconds) {
  kovan::SteadyTime t{};
  RefusalLog log;
  EXPECT_TRUE(log.refuse(t));
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(log.refuse(t + 100ms * i));
  EXPECT_FALSE(log.refuse(t + 4999ms));
  EXPECT_TRUE(log.refuse(t + 5s));
  EXPECT_EQ(log.refused(), 12u);
}

bool closed_at_once(const kovan::net::OwnedFd& fd) {
  char c;
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  return ::recv(fd.get(), &c, 1, 0) == 0;
}

// One line from the socket (bounded wait), without its "\n".
std::optional<std::string> read_line(const kovan::net::OwnedFd& fd) {
  std::string out;
  char c;
  while (true) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1 || ::recv(fd.get(), &c, 1, 0) != 1) return std::nullopt;
    if (c == '\n') return out;
    out.push_back(c);
  }
}

TEST(Admit, RefusesWhilePoolIsAwayWithOneWarningPerFiveSeconds) {
  kovan::log::Capture logs;
  ServerFixture f;
  f.server->refusing = true;
  RefusalLog refusals;
  for (int i = 0; i < 10; ++i) {
    auto [ours, theirs] = tcp_pair();
    admit_connection(f.server, std::move(theirs), refusals);
    EXPECT_TRUE(closed_at_once(ours));
  }
  f.clock.advance(5s);
  auto [ours, theirs] = tcp_pair();
  admit_connection(f.server, std::move(theirs), refusals);
  EXPECT_TRUE(closed_at_once(ours));
  const std::string warning =
      "Refusing stratum connections while the pool is unreachable and orvel.pooled_mining_only is set ({} refused)";
  EXPECT_EQ(logs.count("Refusing stratum connections"), 2u);
  EXPECT_TRUE(logs.contains(fmt::format(fmt::runtime(warning), 1)));
  EXPECT_TRUE(logs.contains(fmt::format(fmt::runtime(warning), 11)));
  EXPECT_EQ(f.server->client_count(), 0u);
}

TEST(Admit, ConnectionLimitAndServing) {
  kovan::log::Capture logs;
  auto cfg = test_config();
  cfg->stratum.max_clients = 1;
  ServerFixture f(cfg);
  RefusalLog refusals;

  auto [first, first_theirs] = tcp_pair();
  admit_connection(f.server, std::move(first_theirs), refusals);
  // The admitted connection is served on a thread of its own.
  const std::string ping = "{\"id\":1,\"method\":\"ping\",\"params\":[]}\n";
  ASSERT_EQ(::send(first.get(), ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
  EXPECT_EQ(read_line(first), R"({"error":[-3,"Method not found",null],"id":1,"result":null})");
  ASSERT_EQ(f.server->client_count(), 1u);

  auto [second, second_theirs] = tcp_pair();
  admit_connection(f.server, std::move(second_theirs), refusals);
  EXPECT_TRUE(closed_at_once(second));
  EXPECT_TRUE(logs.contains("refusing a connection: 1 clients connected"));

  // A miner that closes is not reported at info; a protocol error is.
  ::shutdown(first.get(), SHUT_WR);
  EXPECT_TRUE(closed_at_once(first));
  auto [third, third_theirs] = tcp_pair();
  for (int i = 0; i < 500 && f.server->client_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  admit_connection(f.server, std::move(third_theirs), refusals);
  ASSERT_EQ(::send(third.get(), "{}\n", 3, MSG_NOSIGNAL), 3);
  EXPECT_TRUE(closed_at_once(third));
  for (int i = 0; i < 500 && !logs.contains("Stratum client connection closed: no method"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  size_t info_closes = 0;
  for (const auto& l : logs.lines()) {
    if (l.level == kovan::log::Level::Info && l.message.starts_with("Stratum client connection closed")) {
      ++info_closes;
      EXPECT_EQ(l.message, "Stratum client connection closed: no method");
      EXPECT_EQ(l.target, "kovan_gateway::stratum");
    }
  }
  EXPECT_EQ(info_closes, 1u);
}

TEST(Admit, DescriptorBudgetRefusesTheExcessWithOneWarningPerFiveSeconds) {
  kovan::log::Capture logs;
  ServerFixture f;
  f.server->set_miner_budget(2, 300);
  RefusalLog refusals;
  std::vector<kovan::net::OwnedFd> served;
  for (int i = 0; i < 2; ++i) {
    auto [ours, theirs] = tcp_pair();
    admit_connection(f.server, std::move(theirs), refusals);
    served.push_back(std::move(ours));
  }
  for (int i = 0; i < 3; ++i) {
    auto [ours, theirs] = tcp_pair();
    admit_connection(f.server, std::move(theirs), refusals);
    EXPECT_TRUE(closed_at_once(ours));
  }
  const std::string warning =
      "Refusing stratum connections beyond 2 miners: the open-files limit of 300 leaves no room for more ({} refused)";
  EXPECT_TRUE(logs.contains(fmt::format(fmt::runtime(warning), 1)));
  EXPECT_EQ(logs.count("Refusing stratum connections beyond"), 1u);
  f.clock.advance(5s);
  {
    auto [ours, theirs] = tcp_pair();
    admit_connection(f.server, std::move(theirs), refusals);
    EXPECT_TRUE(closed_at_once(ours));
  }
  EXPECT_TRUE(logs.contains(fmt::format(fmt::runtime(warning), 4)));
  // The admitted ones are served; one that ends makes room again.
  const std::string ping = "{\"id\":1,\"method\":\"ping\",\"params\":[]}\n";
  ASSERT_EQ(::send(served[0].get(), ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
  EXPECT_EQ(read_line(served[0]), R"({"error":[-3,"Method not found",null],"id":1,"result":null})");
  served[1].reset();
  for (int i = 0; i < 500 && f.server->open_connections.load() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.server->open_connections.load(), 1u);
  auto [ours, theirs] = tcp_pair();
  admit_connection(f.server, std::move(theirs), refusals);
  ASSERT_EQ(::send(ours.get(), ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
  EXPECT_TRUE(read_line(ours).has_value());
  // Every connection ends before the server and its clock go away.
  ours.reset();
  served.clear();
  for (int i = 0; i < 500 && f.server->open_connections.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.server->open_connections.load(), 0u);
}

TEST(Admit, MinerBudgetFromTheOpenFilesLimit) {
  EXPECT_EQ(miner_budget(20000, 0), (20000u - kReservedDescriptors) / 2);
  EXPECT_EQ(miner_budget(300, 0), 102u);
  EXPECT_EQ(miner_budget(300, 2), 96u);
  EXPECT_EQ(miner_budget(kReservedDescriptors + 1, 0), 0u);
  EXPECT_EQ(miner_budget(10, 0), 0u);
  EXPECT_EQ(miner_budget(0, 3), 0u);
}

TEST(RunClient, BadJsonCloseLinesAreShortAndAscii) {
  kovan::log::Capture logs;
  ServerFixture f;
  auto [ours, theirs] = tcp_pair();
  std::thread served([&f, s = std::move(theirs)]() mutable { run_stratum_client(f.server, std::move(s)); });
  // An unterminated 40 KB method holding U+202E (raw and escaped), U+009B
  // and U+2028.
  const std::string line =
      "{\"id\":1,\"method\":\"\xE2\x80\xAE\\u202e\xC2\x9B\xE2\x80\xA8" + std::string(40'000, 'a') + "\n";
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::send(ours.get(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  EXPECT_TRUE(closed_at_once(ours));
  ::shutdown(ours.get(), SHUT_RDWR);  // ends the connection if it did not end by itself
  served.join();

  size_t closes = 0;
  for (const auto& l : logs.lines()) {
    if (!l.message.starts_with("Stratum client connection closed")) continue;
    ++closes;
    EXPECT_LE(l.message.size(), 300u) << l.message.substr(0, 300);
    EXPECT_EQ(kovan::printable_ascii(l.message), l.message) << l.message.substr(0, 300);
    EXPECT_NE(l.message.find("bad JSON: "), std::string::npos) << l.message;
    EXPECT_NE(l.message.find("missing closing quote"), std::string::npos) << l.message;
  }
  EXPECT_EQ(closes, 2u);  // the debug line and the info line
}

TEST(DualStack, MappedPeersShowAsIpv4) {
  kovan::net::SocketAddress any6;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_any;
  std::memcpy(&any6.storage, &sin6, sizeof sin6);
  any6.len = sizeof sin6;
  auto listener = kovan::net::listen_tcp(any6);
  if (!listener) GTEST_SKIP() << "no IPv6 here: " << listener.error().display();
  const uint16_t port = kovan::net::local_address(listener->get())->port();
  auto client = kovan::net::connect_tcp(kovan::net::SocketAddress::loopback_v4(port), 5000ms);
  if (!client) GTEST_SKIP() << "the IPv6 wildcard is not dual-stack here";
  auto accepted = kovan::net::accept_tcp(listener->get());
  ASSERT_TRUE(accepted.ok());
  auto peer = kovan::net::peer_address(accepted->get());
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(peer->family(), AF_INET6);
  const auto shown = unmap_v4_mapped(*peer);
  EXPECT_EQ(shown.family(), AF_INET);
  EXPECT_EQ(shown.to_string(), kovan::net::local_address(client->get())->to_string());
  EXPECT_EQ(PeerIp::of(shown)->to_string(), "127.0.0.1");
  // Other addresses are left alone.
  EXPECT_EQ(unmap_v4_mapped(any6).family(), AF_INET6);
}

TEST(OpenFilesLimit, SoftLimitRaisedToTheHardLimit) {
  auto r = raise_open_files_limit();
  ASSERT_TRUE(r.ok()) << r.error();
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  EXPECT_EQ(*r, static_cast<uint64_t>(lim.rlim_cur));
}

}  // namespace
}  // namespace kovan_gateway::stratum

/*
 * Checks how the advertised host is chosen, with a fake environment and fixed probe answers in
 * place of the real ones. One test opens a real UDP socket towards loopback, and the last one
 * fills and empties the global network view slot.
 */
#include "api/install_facts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "api/snapshot_testing.h"

namespace kovan_gateway::api {
namespace {

using testing::FakeEnvironment;

kovan::net::SocketAddress v6(const char* text) {
  kovan::net::SocketAddress a;
  auto& s = reinterpret_cast<sockaddr_in6&>(a.storage);
  s.sin6_family = AF_INET6;
  // EXPECT and not ASSERT, since gtest's fatal macros need a function returning void.
  EXPECT_EQ(::inet_pton(AF_INET6, text, &s.sin6_addr), 1) << text;
  a.len = sizeof s;
  return a;
}

TEST(InstallFacts, ContainerFlagAndAdvertisedHost) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> host;  // none: not containerized, the probe answers
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks", " \t\n ", std::nullopt},
      {"Unicode spaces", "\u3000\u00a0\u2003", std::nullopt},
      {"not UTF-8", "umbrel\xff.local", std::nullopt},
      {"a name with blanks", "  umbrel.local\t", "umbrel.local"},
      {"an address", "10.21.21.9", "10.21.21.9"},
      {"inner blanks kept", " my host ", "my host"},
      {"Unicode spaces around", "\u2003start9.local\u00a0", "start9.local"},
  };
  const LocalAddressProbe probe = testing::fixed_probe("192.168.1.20");
  for (const Case& c : cases) {
    FakeEnvironment env;
    // A row without a value leaves the variable unset, which differs from setting it to an empty
    // text.
    if (c.value) env.vars[kAdvertiseHostVar] = *c.value;
    EXPECT_EQ(is_containerized(env), c.host.has_value()) << c.name;
    EXPECT_EQ(advertised_lan_host(env, probe), c.host.value_or("192.168.1.20")) << c.name;
  }
}

TEST(InstallFacts, LocalAddressesThatAreNoLanHost) {
  struct Case {
    std::optional<std::string> local;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", "192.168.1.20"}, {"10.0.0.7", "10.0.0.7"},    {"0.0.0.0", std::nullopt},
      {"127.0.0.1", std::nullopt},      {"127.9.9.9", std::nullopt}, {std::nullopt, std::nullopt},
  };
  const FakeEnvironment none;
  for (const Case& c : cases) {
    EXPECT_EQ(advertised_lan_host(none, testing::fixed_probe(c.local)), c.host) << c.local.value_or("no socket");
  }
  EXPECT_EQ(lan_host_of(v6("::")), std::nullopt);
  EXPECT_EQ(lan_host_of(v6("::1")), std::nullopt);
  EXPECT_EQ(lan_host_of(v6("fd00::5")), "fd00::5");
  EXPECT_EQ(advertised_lan_host(none, LocalAddressProbe{}), std::nullopt);
}

// The real probe, aimed at loopback: the only route leads over the loopback
// interface, so there is no LAN host. A UDP connect sends nothing.
TEST(InstallFacts, UdpProbeOverLoopbackGivesNothing) {
  const LocalAddressProbe probe = udp_local_address_probe("127.0.0.1", 9);
  auto local = probe();
  // The probe itself succeeds; it is lan_host_of that turns the loopback address down.
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->family(), AF_INET);
  EXPECT_EQ(advertised_lan_host(FakeEnvironment(), probe), std::nullopt);
  // The text fails to parse as IPv4, so no socket is opened.
  EXPECT_EQ(udp_local_address_probe("not an address", 9)(), std::nullopt);
}

TEST(InstallFacts, LanViewSlot) {
  // The slot is a global shared by the whole process, so the test expects it empty and leaves it
  // empty.
  EXPECT_FALSE(lan_view_running());
  // The server type belongs to the network view; any shared handle will do
  // for the slot's test.
  auto holder = std::make_shared<int>(1);
  *kovan::lock_or_recover(LAN_VIEW_SERVER) =
      std::shared_ptr<LanViewServer>(holder, reinterpret_cast<LanViewServer*>(holder.get()));
  // The handle points at an int and is never dereferenced as a server; only its not being null
  // counts. The guard in the statement above was a temporary, already gone, so lan_view_running
  // can take the lock.
  EXPECT_TRUE(lan_view_running());
  kovan::lock_or_recover(LAN_VIEW_SERVER)->reset();
  EXPECT_FALSE(lan_view_running());
}

}  // namespace
}  // namespace kovan_gateway::api

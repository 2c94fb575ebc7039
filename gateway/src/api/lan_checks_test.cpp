/*
 * Checks the home-network gate with tables of input and expected verdict, mostly values on both
 * sides of each boundary. Addresses are tested directly, Host values both through the parsing
 * steps and through a whole request. A new range or host form needs a row that passes and a
 * neighbour that fails.
 */
#include "api/lan_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace kovan_gateway::api {
namespace {

namespace http = kovan::http;

TEST(HomeNetworkPeer, Table) {
  struct Case {
    std::string address;
    bool allowed;
  } cases[] = {
      // Each IPv4 range and the addresses just outside it.
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"128.0.0.1", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.0", false},
      {"192.168.0.0", true},
      {"192.168.255.255", true},
      {"192.167.255.255", false},
      {"192.169.0.0", false},
      {"169.254.0.1", true},
      {"169.254.255.255", true},
      {"169.253.255.255", false},
      {"169.255.0.0", false},
      // Public and special addresses.
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"100.64.0.1", false},
      {"198.51.100.7", false},
      {"255.255.255.255", false},
      // IPv4-mapped IPv6 is judged by its IPv4 address.
      {"::ffff:10.0.0.7", true},
      {"::ffff:192.168.1.20", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:172.32.0.1", false},
      // IPv6: loopback exactly, fe80::/10 and fc00::/7.
      {"::1", true},
      {"::2", false},
      {"::", false},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fec0::1", false},
      {"fe7f::1", false},
      {"fc00::1", true},
      {"fd12::1", true},
      {"fdff:ffff::1", true},
      {"fe00::1", false},
      {"fb00::1", false},
      {"2001:db8::1", false},
      {"::10.0.0.7", false},      // IPv4-compatible, not mapped
      {"64:ff9b::a00:7", false},  // NAT64 of 10.0.0.7 is still public
      {"::ffff:0:a00:7", false},  // IPv4-translated form, not mapped
  };
  for (const auto& c : cases) {
    // The port plays no part in the verdict. The assertion stops at text that does not parse, so a
    // typo in the table cannot pass for a refused address.
    auto address = kovan::net::SocketAddress::from_ip_text(c.address, 7153);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(is_home_network_address(*address), c.allowed) << c.address;
  }
}

TEST(HomeNetworkPeer, RequestWithoutPeerIsRefused) {
  // An empty peer text stands for a request with no peer address. The check has to test for that
  // before it dereferences the optional.
  EXPECT_FALSE(is_home_network_peer(http::make_test_request({.peer = ""})));
  EXPECT_TRUE(is_home_network_peer(http::make_test_request({.peer = "192.168.1.20"})));
}

TEST(ProxyHeaders, AnyNameInAnyCaseAndAnyValue) {
  for (const char* name :
       {"Forwarded", "X-Forwarded-For", "X-Real-IP", "X-Forwarded-Host", "x-forwarded-for", "FORWARDED", "x-real-ip"}) {
    for (const char* value : {"", "for=1.2.3.4", "127.0.0.1"}) {
      EXPECT_TRUE(has_proxy_header(http::make_test_request({.headers = {{name, value}}}))) << name << " " << value;
    }
  }
  // Names are matched whole, not by prefix: X-Forwarded-Proto shares its start with two listed
  // names and still does not count as a proxy header.
  EXPECT_FALSE(has_proxy_header(http::make_test_request(
      {.headers = {{"X-Forwarded-Proto", "https"}, {"Via", "1.1 proxy"}, {"Host", "192.168.1.5"}}})));
}

// "[]" and ":80" are well formed and give an empty part, which is different from none. The empty
// text is turned down one step later, by is_acceptable_lan_host, as it is neither an address nor
// longer than ".local".
TEST(LanHost, PartTable) {
  struct Case {
    std::string value;
    std::optional<std::string> part;
  } cases[] = {
      {"192.168.1.5:7153", "192.168.1.5"},
      {"192.168.1.5", "192.168.1.5"},
      {"  192.168.1.5:7153\t", "192.168.1.5"},
      {"gateway.local:7153", "gateway.local"},
      {"[fe80::1]:7153", "fe80::1"},
      {"[::1]", "::1"},
      {"[::1]:", std::nullopt},  // a colon needs digits after it
      {"[::1]x", std::nullopt},
      {"[::1]:80x", std::nullopt},
      {"[::1]:+80", std::nullopt},
      {"[::1", std::nullopt},
      {"[]", ""},
      {"::1", "::1"},
      {"fe80::1", "fe80::1"},
      {"2001:db8::1:80", "2001:db8::1:80"},  // many colons: the whole value as IPv6
      {"host:abc", std::nullopt},
      {"host:", std::nullopt},
      {"a:b:80", std::nullopt},
      {":80", ""},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto part = lan_host_part(c.value);
    // The view is copied into an optional string to match the table's type; none and an empty part
    // stay distinct in the comparison.
    EXPECT_EQ(part ? std::optional<std::string>(*part) : std::nullopt, c.part) << c.value;
  }
}

TEST(LanHost, AcceptanceTable) {
  struct Case {
    std::string value;  // the whole Host header value
    bool accepted;
  } cases[] = {
      {"192.168.1.5:7153", true},
      {"8.8.8.8", true},  // any address: the peer check guards who asks
      {"gateway.local:7153", true},
      {"GATEWAY.LOCAL", true},
      {"my-pc.home.local", true},
      {"-.local", true},
      {"[fe80::1]:7153", true},
      {"[::1]", true},
      {"::1", true},
      {"[1.2.3.4]:80", true},
      {"localhost", true},
      {"LocalHost:7153", true},
      {"gateway.lan", false},
      {".local", false},
      {"a_b.local", false},
      {"gateway.local.", false},
      {"gateway.localx", false},
      {"évian.local", false},
      {"example.com", false},
      {"evil.example.com:7153", false},
      {"localhost.example.com", false},
      {"01.2.3.4", false},  // not a strict dotted quad, and not a .local name
      {"1.2.3", false},
      {"[::1]x", false},
      {"host:abc", false},
      {"[fe80::1%25eth0]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto part = lan_host_part(c.value);
    EXPECT_EQ(part && is_acceptable_lan_host(*part), c.accepted) << c.value;
    // The same value goes through a request as well, so the header lookup and the two separate
    // steps must agree on each row.
    auto request = http::make_test_request({.headers = {{"Host", c.value}}});
    EXPECT_EQ(has_acceptable_lan_host(request), c.accepted) << c.value;
  }
  EXPECT_FALSE(has_acceptable_lan_host(http::make_test_request({})));
  EXPECT_FALSE(is_acceptable_lan_host(std::string("1.2.3.4\0x", 9)));
}

}  // namespace
}  // namespace kovan_gateway::api

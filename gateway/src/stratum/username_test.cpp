/*
 * Checks username parsing, modifier choice, text filters, the peer table and peer keys. Modifier
 * tests build a hash that holds a chosen selector, so each weight boundary can be hit exactly. The
 * table tests pass in made-up time points instead of reading a clock, which lets them step over
 * weeks at once.
 */
#include "stratum/username.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "net/socket.h"

namespace kovan_gateway {
namespace {

using config::ModifierTarget;
using config::UsernameModifier;

TEST(Username, AddressPart) {
  struct Case {
    std::string_view in, want;
  };
  // Whichever separator comes first ends the address, and a leading one leaves it empty.
  for (const Case& c :
       {Case{"A.w~m", "A"}, Case{"A~m.w", "A"}, Case{".w", ""}, Case{"~m", ""}, Case{"A", "A"}, Case{"", ""}}) {
    EXPECT_EQ(username_address_part(c.in), c.want) << c.in;
  }
}

TEST(Username, PayableLooksAtTheAddressPartOnly) {
  // BIP173's example P2WPKH address.
  const std::string addr = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";
  EXPECT_TRUE(username_is_payable(addr));
  EXPECT_TRUE(username_is_payable(addr + ".rig1~team"));
  EXPECT_TRUE(username_is_payable(addr + "~team.x"));
  // Here the text before the first '.' is "rig1", so the valid address after it does not count.
  EXPECT_FALSE(username_is_payable("rig1." + addr));
  EXPECT_FALSE(username_is_payable(addr.substr(0, addr.size() - 1) + "x.rig"));  // bad checksum
  EXPECT_FALSE(username_is_payable(""));
}

// Builds a hash whose last two bytes hold `s`, high byte first: 16384 (0x4000) gives h[30] = 0x40
// and h[31] = 0.
std::array<uint8_t, 32> hash_with_selector(uint16_t s) {
  std::array<uint8_t, 32> h{};
  h[0] = 0xAB;  // high bytes must not matter
  h[30] = static_cast<uint8_t>(s >> 8);
  h[31] = static_cast<uint8_t>(s);
  return h;
}

constexpr std::string_view kPool = "POOL";

std::optional<std::string> apply(const std::vector<UsernameModifier>& mods, std::string_view user, uint16_t s) {
  return apply_username_modifier(mods, kPool, user, hash_with_selector(s));
}

TEST(UsernameModifier, NoneWithoutAKnownModifier) {
  const std::vector<UsernameModifier> mods{{"team", {{"A2", 1.0}}}};
  EXPECT_EQ(apply(mods, "A.rig", 0), std::nullopt);
  EXPECT_EQ(apply(mods, "A~other", 0), std::nullopt);
  EXPECT_EQ(apply(mods, "A~Team", 0), std::nullopt);    // byte-for-byte name match
  EXPECT_EQ(apply(mods, "A~team~x", 0), std::nullopt);  // the name runs to the end
  EXPECT_EQ(apply({}, "A~team", 0), std::nullopt);
}

struct ModCase {
  const char* what;
  std::vector<ModifierTarget> targets;
  std::string_view user;
  uint16_t selector;
  std::string want;
};

// Each table row runs once through the test body below.
class UsernameModifierPick : public ::testing::TestWithParam<ModCase> {};

TEST_P(UsernameModifierPick, ChoosesByWeight) {
  const ModCase& c = GetParam();
  // The decoy before "team" shows that the name decides, and the second "team" that the first
  // match wins: a result of X or Y would fail the row.
  const std::vector<UsernameModifier> mods{{"other", {{"X", 1.0}}}, {"team", c.targets}, {"team", {{"Y", 1.0}}}};
  EXPECT_EQ(apply(mods, c.user, c.selector), c.want);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Rows sit on both sides of a boundary. Weight 0.25 covers selectors 0 to 16383, so 16384 falls
// through to the pool. With two halves, A ends at 32768 - 1 = 32767 and B takes 32768 to 65535.
// `what` becomes part of the test name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, UsernameModifierPick,
    ::testing::Values(ModCase{"target_keeps_worker_low", {{"A2", 1.0}}, "A.rig~team", 0, "A2.rig"},
                      ModCase{"target_keeps_worker_high", {{"A2", 1.0}}, "A.rig~team", 65535, "A2.rig"},
                      ModCase{"empty_target_is_base", {{"", 1.0}}, "A.rig~team", 40000, "A.rig"},
                      ModCase{"empty_target_empty_base", {{"", 1.0}}, "~team", 1, ""},
                      ModCase{"quarter_in", {{"B", 0.25}}, "A~team", 16383, "B"},
                      ModCase{"quarter_out", {{"B", 0.25}}, "A~team", 16384, "POOL"},
                      ModCase{"half_split_low", {{"A", 0.5}, {"B", 0.5}}, "W.x~team", 32767, "A.x"},
                      ModCase{"half_split_high", {{"A", 0.5}, {"B", 0.5}}, "W.x~team", 32768, "B.x"},
                      ModCase{"zero_sum_goes_to_pool", {{"A", 0.0}, {"B", 0.0}}, "W~team", 0, "POOL"},
                      // A running sum of 0 gives m = -1, which no selector meets.
                      ModCase{"negative_and_nan_add_nothing", {{"A", -1.0}, {"B", kNaN}, {"C", 0.5}}, "W~team", 0, "C"},
                      ModCase{"over_one_always_chooses", {{"A", 3.0}}, "W~team", 65535, "A"},
                      ModCase{"infinite_weight_saturates", {{"A", kInf}}, "W~team", 65535, "A"},
                      ModCase{"no_targets_goes_to_pool", {}, "W~team", 0, "POOL"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Username, Sanitize) {
  const std::string allowed(200, 'a');
  EXPECT_EQ(sanitize_username(allowed, 127), std::string(127, 'a'));
  // The 100 dropped characters must not use up the limit, so a full 127 of the 'b's are kept.
  const std::string mixed = std::string(100, '(') + std::string(200, 'b');
  EXPECT_EQ(sanitize_username(mixed, 127), std::string(127, 'b'));
  // Both bytes of the two-byte character are dropped, as are the parentheses, while the space
  // stays.
  EXPECT_EQ(sanitize_username("h\xC3\xA9llo/1.0 (x)", 127), "hllo/1.0 x");
  EXPECT_EQ(sanitize_username(". -_=@,|/:<>';\"\\\t\n{}", 127), ". -_=@,|/:<>';");
  EXPECT_EQ(sanitize_username("abc", 0), "");
}

TEST(Username, PrintableAscii) {
  EXPECT_EQ(printable_ascii("a\tb"), "a?b");
  EXPECT_EQ(printable_ascii("x\x7fy"), "x?y");
  // '~' (0x7E) is the last printable ASCII character; the case above uses 0x7F, the first one past
  // it.
  EXPECT_EQ(printable_ascii("ok ~"), "ok ~");
}

TEST(Username, WorkerNameSc1) {
  struct Case {
    std::string_view in;
    bool want;
  };
  // Only the text after the first '.' counts, so "A..sc1" is tested as ".sc1" and "A.b.sc1" as
  // "b.sc1". After "sc1", 0xC3 starts a new character and is accepted, while a lone 0xA9 is a
  // continuation byte and is refused. A '~' before the dot plays no part.
  for (const Case& c : {Case{"A.sc1", true}, Case{"A.SC1rig", true}, Case{"A.Sc1.x", true}, Case{"A.sc", false},
                        Case{"A.xsc1", false}, Case{"Asc1", false}, Case{"A..sc1", false}, Case{"A.b.sc1", false},
                        Case{"A.sc1\xC3\xA9", true}, Case{"A.sc1\xA9", false}, Case{"A~m.sc1", true}}) {
    EXPECT_EQ(worker_name_starts_with_sc1(c.in), c.want) << c.in;
  }
}

TEST(LearnedAddresses, ThirtyDayMemoryIsRenewedByRecall) {
  using std::chrono::seconds;
  const kovan::SteadyTime t0{seconds(1'000'000)};
  const PeerIp a = PeerIp::v4({192, 0, 2, 1});
  constexpr auto kDay = seconds(86400);

  LearnedAddresses l;
  EXPECT_FALSE(l.recall(a, t0));
  l.remember(a, t0);
  EXPECT_TRUE(l.recall(a, t0 + 29 * kDay));                           // renewed here
  // Without the renewal on day 29 the entry would be almost 59 days old here and the recall would
  // fail.
  EXPECT_TRUE(l.recall(a, t0 + 29 * kDay + 30 * kDay - seconds(1)));  // 2591999 s after the renewal
  // The moment of the recall above, which renewed the entry again: 29 + 30 days less one second.
  const auto last = t0 + 59 * kDay - seconds(1);
  // Exactly 30 days is 2592000 s, one more than the allowed age, so the entry has expired.
  EXPECT_FALSE(l.recall(a, last + 30 * kDay));
  EXPECT_EQ(l.size(), 1u);  // an expired entry waits for the next remember
  // Storing another address sweeps out the expired one, so the size stays 1: one entry leaves and
  // one comes in.
  l.remember(PeerIp::v4({192, 0, 2, 2}), last + 30 * kDay);
  EXPECT_EQ(l.size(), 1u);
  EXPECT_FALSE(l.recall(a, last + 30 * kDay));
}

TEST(LearnedAddresses, FullTableRenewsStoredButStoresNoNewAddress) {
  const kovan::SteadyTime t0{std::chrono::seconds(5000)};
  LearnedAddresses l;
  for (uint32_t i = 0; i < LearnedAddresses::kMaxEntries; ++i) {
    l.remember(PeerIp::v4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}), t0);
  }
  ASSERT_EQ(l.size(), LearnedAddresses::kMaxEntries);
  // At 20 days nothing has expired, so the sweep frees no room and the table is still full.
  const auto later = t0 + std::chrono::hours(24 * 20);
  const PeerIp fresh = PeerIp::v4({10, 1, 0, 0});
  l.remember(fresh, later);
  EXPECT_FALSE(l.recall(fresh, later));
  const PeerIp stored = PeerIp::v4({10, 0, 0, 7});
  // An address already in the table is renewed even at the cap, since the size check applies only
  // to new ones.
  l.remember(stored, later);
  // Renewed at `later`: still known 29 days after that, while the others
  // (stored at t0) have expired by then.
  const auto much_later = later + std::chrono::hours(24 * 29);
  EXPECT_TRUE(l.recall(stored, much_later));
  EXPECT_FALSE(l.recall(PeerIp::v4({10, 0, 0, 8}), much_later));
}

TEST(PeerIp, FamiliesAreDistinctKeys) {
  // The same first four bytes as the IPv4 key and zeros after them, so only the family flag tells
  // the two apart.
  std::array<uint8_t, 16> v6{};
  v6[0] = 192;
  v6[1] = 0;
  v6[2] = 2;
  v6[3] = 1;
  EXPECT_NE(PeerIp::v4({192, 0, 2, 1}), PeerIp::from_v6(v6));
  EXPECT_EQ(PeerIp::v4({192, 0, 2, 1}).to_string(), "192.0.2.1");
  std::array<uint8_t, 16> loop{};
  loop[15] = 1;
  EXPECT_EQ(PeerIp::from_v6(loop).to_string(), "::1");
  // The port is not part of the key, so the result equals an address built without one.
  const auto sa = kovan::net::SocketAddress::loopback_v4(23334);
  EXPECT_EQ(PeerIp::of(sa), PeerIp::v4({127, 0, 0, 1}));
}

}  // namespace
}  // namespace kovan_gateway

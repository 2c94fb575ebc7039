// load_config's checks in their order: the stopping messages, the silent
// corrections, the held warnings, and the pool key parser.
#include "config/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "util/hex.h"

namespace kovan_gateway::config {
namespace {

using Json = nlohmann::ordered_json;
using kovan::log::Level;

// The script this address decodes to is written out in TheBaseIsValidAndHoldsNothing, so the two
// must change together.
constexpr const char* kMainnet = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";
// Two runs of 64 hex digits give the 128 characters parse_pool_pubkey asks for, so the key parses
// and a test can see it come through unchanged.
const std::string kOtherKey = std::string(64, 'a') + std::string(64, 'b');

// A valid configuration with the given keys merged in (null deletes a key).
std::string config_with(const char* patch) {
  // Holds what the required-option checks ask for: an RPC URL, a user with its password, and a
  // pool address. nlohmann turns a braced list into an object when its elements are pairs that
  // start with a string, so the nesting here must keep that shape.
  Json base = {
      {"bitcoind", {{"rpcurl", "http://127.0.0.1:8332"}, {"rpcuser", "u"}, {"rpcpassword", "p"}}},
      {"mining", {{"pool_address", kMainnet}}},
  };
  // A merge patch goes into nested objects key by key, so a patch of {"bitcoind":{"rpcurl":""}}
  // blanks the URL and leaves rpcuser and rpcpassword in place. A malformed patch throws here,
  // before load_config runs.
  base.merge_patch(Json::parse(patch));
  return base.dump();
}

kovan::Result<Config, std::string> load(const char* patch) { return load_config(config_with(patch)); }

// Success becomes the text "<ok>", so one table can list accepted and refused patches side by
// side. The error is read only when the result has failed.
std::string stop_message(const char* patch) {
  auto r = load(patch);
  return r ? "<ok>" : r.error();
}

TEST(LoadConfig, TheBaseIsValidAndHoldsNothing) {
  auto r = load("{}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->deferred.empty());
  // Witness version 0, then a 20-byte push: the output script that kMainnet pays to.
  EXPECT_EQ(kovan::to_hex(r->pool_script), "0014751e76e8199196d454941c45d1b3a323f1433bd6");
  // The built-in pool in its default mode.
  EXPECT_EQ(r->orvel.pool_port, 28916);
  // No patch names a mode, so this also fixes pplns as the default.
  EXPECT_EQ(r->orvel.pool_pubkey, kBuiltinPoolPubkeyPplns);
}

// Rows with two bad values pin the order of the checks: 65 threads with 5000 clients per thread
// must report the threads, and a zero vardiff_min must be reported before a zero
// vardiff_target_shares_min. Other rows sit on both sides of a limit, such as 1024 and 1025
// clients, which shows that the default product of threads and clients per thread is 1024.
TEST(LoadConfig, StopsWithTheFirstFailingCheck) {
  struct Case {
    // Merged over the base, so a row names just the keys it changes. The slot rows fit the stale
    // time divided by the update time, plus 3: 120 / 40 + 3 = 6 and 150 / 5 + 3 = 33. The timeout
    // rows fit 40 + 5 = 45, with 44 refused.
    const char* patch;
    // The whole text is compared, so rewording a message in load_config means changing its row
    // here.
    std::string message;
  } cases[] = {
      {"{\"bitcoind\":{\"x\":1}, \"x\":{}}", "<ok>"},
      {"{\"bitcoind\":{\"rpcurl\":\"\"}}", "Required configuration option (bitcoind.rpcurl) not found"},
      {"{\"bitcoind\":{\"rpcpassword\":\"\"}}", "bitcoind.rpcpassword is required with bitcoind.rpcuser"},
      {"{\"bitcoind\":{\"rpcuser\":\"\"}}",
       "Either bitcoind.rpcuser (and bitcoind.rpcpassword) or bitcoind.rpccookiefile is required."},
      {"{\"bitcoind\":{\"rpcuser\":\"\",\"rpcpassword\":\"\",\"rpccookiefile\":\"/c\"}}", "<ok>"},
      {"{\"stratum\":{\"max_threads\":65,\"max_clients_per_thread\":5000}}", "stratum.max_threads must be at most 64"},
      {"{\"stratum\":{\"max_clients_per_thread\":4097}}", "stratum.max_clients_per_thread must be at most 4096"},
      {"{\"stratum\":{\"max_clients\":1024}}", "<ok>"},
      {"{\"stratum\":{\"max_clients\":1025}}", "stratum.max_clients exceeds max_clients_per_thread * max_threads"},
      {"{\"stratum\":{\"vardiff_min\":0,\"vardiff_target_shares_min\":0}}", "stratum.vardiff_min must be at least 1"},
      {"{\"stratum\":{\"vardiff_target_shares_min\":0}}", "stratum.vardiff_target_shares_min must be at least 1"},
      {"{\"stratum\":{\"vardiff_quickdiff_count\":3}}", "stratum.vardiff_quickdiff_count must be at least 4"},
      {"{\"stratum\":{\"vardiff_quickdiff_delta\":2}}", "stratum.vardiff_quickdiff_delta must be at least 3"},
      {"{\"stratum\":{\"share_stale_seconds\":59}}", "stratum.share_stale_seconds must be 60..150"},
      {"{\"stratum\":{\"share_stale_seconds\":151}}", "stratum.share_stale_seconds must be 60..150"},
      {"{\"stratum\":{\"share_stale_seconds\":60}}", "<ok>"},
      {"{\"mining\":{\"pool_address\":\"\"}}", "Required configuration option (mining.pool_address) not found"},
      {"{\"mining\":{\"pool_address\":\"bc1qnotanaddress00000\"}}",
       "mining.pool_address is not an address a coinbase output can pay"},
      {"{\"orvel\":{\"tovik_mode\":\"PPLNS\"}}", "orvel.tovik_mode must be pplns or solo"},
      {"{\"orvel\":{\"pool_host\":\"POOL1.orvel.invalid\",\"tovik_mode\":\"x\"}}", "<ok>"},
      {"{\"orvel\":{\"protocol_job_slots\":0}}", "orvel.protocol_job_slots must be 1..256"},
      {"{\"orvel\":{\"protocol_job_slots\":257}}", "orvel.protocol_job_slots must be 1..256"},
      {"{\"orvel\":{\"protocol_job_slots\":5}}",
       "orvel.protocol_job_slots must be at least 6 for stratum.share_stale_seconds 120 and "
       "bitcoind.work_update_seconds 40"},
      {"{\"orvel\":{\"protocol_job_slots\":6}}", "<ok>"},
      // The clamped work_update_seconds (1 becomes 5) enters the bound.
      {"{\"bitcoind\":{\"work_update_seconds\":1},\"stratum\":{\"share_stale_seconds\":150},"
       "\"orvel\":{\"protocol_job_slots\":32}}",
       "orvel.protocol_job_slots must be at least 33 for stratum.share_stale_seconds 150 and "
       "bitcoind.work_update_seconds 5"},
      {"{\"bitcoind\":{\"work_update_seconds\":1},\"stratum\":{\"share_stale_seconds\":150},"
       "\"orvel\":{\"protocol_job_slots\":33}}",
       "<ok>"},
      {"{\"orvel\":{\"protocol_global_timeout\":44}}",
       "orvel.protocol_global_timeout must be at least bitcoind.work_update_seconds + 5"},
      {"{\"orvel\":{\"protocol_global_timeout\":45}}", "<ok>"},
      {"{\"orvel\":{\"pool_host\":\"\"}}", "orvel.pooled_mining_only requires orvel.pool_host"},
      {"{\"orvel\":{\"gateway_fee_bps\":10001}}", "orvel.gateway_fee_bps must be 0..10000"},
      {"{\"orvel\":{\"gateway_fee_bps\":10000}}", "<ok>"},
      // Solo on the built-in pool turns pool_pass_full_users off first.
      {"{\"orvel\":{\"tovik_mode\":\"solo\",\"gateway_fee_bps\":100}}",
       "orvel.gateway_fee_bps requires orvel.pool_pass_full_users, since a fee share is credited to the fee address "
       "in place of the miner's own username"},
      {"{\"orvel\":{\"gateway_fee_bps\":100,\"gateway_fee_address\":\"nope-nope-nope-nope\"}}",
       "orvel.gateway_fee_address is not an address a coinbase output can pay"},
      {"{\"orvel\":{\"gateway_fee_bps\":100,\"gateway_fee_address\":\"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa\"}}", "<ok>"},
      {"{\"mining\":{\"pool_address\":\"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7\"}}",
       "mining.pool_address must be a Bitcoin mainnet address (bc1..., 1..., or 3...)"},
      {"{\"mining\":{\"pool_address\":\"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7\"},"
       "\"orvel\":{\"pool_host\":\"\",\"pooled_mining_only\":false}}",
       "<ok>"},
      {"{\"orvel\":{\"pool_host\":\"pool.example\",\"pool_pubkey\":\"abc\"}}",
       "orvel.pool_pubkey: pool_pubkey must be 128 hex characters, got 3"},
      // The built-in host replaces a bad key from the file.
      {"{\"orvel\":{\"pool_pubkey\":\"abc\"}}", "<ok>"},
      {"{\"stratum\":{\"username_modifiers\":{\"m\":{\"a\":-0.1}}}}", "stratum.username_modifiers.m.a is negative"},
      {"{\"stratum\":{\"username_modifiers\":{\"m\":{\"a\":1.0,\"b\":-1.0}}}}", "<ok>"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed patch tells which row
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(stop_message(c.patch), c.message) << c.patch;
  }
}

TEST(LoadConfig, ReaderErrorsPassThrough) {
  EXPECT_EQ(load_config("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(load_config("{}").error(), "Required configuration option (bitcoind.rpcurl) not found");
  // An empty array gets the same answer as an empty object: the missing option is reported, not a
  // wrong type.
  EXPECT_EQ(load_config("[]").error(), "Required configuration option (bitcoind.rpcurl) not found");
  // A byte-order mark is named; the same bytes without it load.
  const std::string valid = config_with("{}");
  EXPECT_TRUE(load_config(valid).ok());
  // The mark's first byte cannot start a value, so the reader stops at column 1. The hint in
  // parentheses follows the reader's own text.
  EXPECT_EQ(load_config("\xEF\xBB\xBF" + valid).error(),
            "expected value at line 1 column 1 (the file begins with a UTF-8 byte-order mark; save it without one)");
}

// These values do not stop the load. They are replaced, and the test reads the replacement from
// the result.
TEST(LoadConfig, Corrections) {
  struct Case {
    const char* patch;
    // Clamped to 5..120: 0 becomes 5, 500 becomes 120 and 77 stays. The timeouts of 125 and 82 are
    // exactly the effective value plus 5, so the row with 500 also shows that the clamp comes
    // before the timeout check.
    uint64_t work_update_seconds;
    // Rounded down to a power of two: 20000 lies between 16384 and 32768 and becomes 16384, 3
    // becomes 2, and 1 is already a power. Rows that leave the option alone expect the default of
    // 16384.
    uint64_t vardiff_min;
  } cases[] = {
      {"{\"bitcoind\":{\"work_update_seconds\":0}}", 5, 16384},
      {"{\"bitcoind\":{\"work_update_seconds\":500},\"orvel\":{\"protocol_global_timeout\":125}}", 120, 16384},
      {"{\"bitcoind\":{\"work_update_seconds\":77},\"orvel\":{\"protocol_global_timeout\":82}}", 77, 16384},
      {"{\"stratum\":{\"vardiff_min\":20000}}", 40, 16384},
      {"{\"stratum\":{\"vardiff_min\":1}}", 40, 1},
      {"{\"stratum\":{\"vardiff_min\":3}}", 40, 2},
  };
  for (const auto& c : cases) {
    auto r = load(c.patch);
    // ASSERT, because the lines below dereference the result. A failure here ends the test, so the
    // later rows do not run.
    ASSERT_TRUE(r) << c.patch << ": " << r.error();
    EXPECT_EQ(r->bitcoind.work_update_seconds, c.work_update_seconds) << c.patch;
    EXPECT_EQ(r->stratum.vardiff_min, c.vardiff_min) << c.patch;
  }
}

TEST(LoadConfig, BuiltinPoolFollowsTheMode) {
  // Port 1 is given to show that the built-in pool overrides what the file says.
  auto solo = load("{\"orvel\":{\"tovik_mode\":\"solo\",\"pool_port\":1}}");
  ASSERT_TRUE(solo) << solo.error();
  EXPECT_EQ(solo->orvel.pool_port, 28926);
  EXPECT_EQ(solo->orvel.pool_pubkey, kBuiltinPoolPubkeySolo);
  // Solo mode on the built-in pool switches this off, which is why a gateway fee with solo is
  // refused in the table of stopping messages.
  EXPECT_FALSE(solo->orvel.pool_pass_full_users);

  // Another host (the built-in name in another case included) is taken as
  // written.
  for (const char* host : {"POOL1.orvel.invalid", "pool.example"}) {
    // The key has to be valid here, since for a host other than the built-in one it is parsed from
    // the file. The same patch with "abc" would stop the load.
    std::string patch = "{\"orvel\":{\"pool_host\":\"" + std::string(host) +
                        "\",\"tovik_mode\":\"solo\",\"pool_pubkey\":\"" + kOtherKey + "\"}}";
    auto other = load(patch.c_str());
    ASSERT_TRUE(other) << other.error();
    // No port is given, so this is the general default, distinct from the built-in pool's 28916
    // for pplns and 28926 for solo.
    EXPECT_EQ(other->orvel.pool_port, 28915);
    EXPECT_EQ(other->orvel.pool_pubkey, kOtherKey);
    // Mode solo is set here too, yet the option stays on: switching it off belongs to the built-in
    // pool, not to the mode alone.
    EXPECT_TRUE(other->orvel.pool_pass_full_users);
  }
}

TEST(LoadConfig, HeldWarningsInCheckOrder) {
  // One configuration sets off ten messages. A trust_proxy of 0 counts as set, and solo on the
  // built-in pool turns pool_pass_full_users off, which brings up the username warning. Modifier
  // "full" sums to 0.99999 and yields no message, while "short" at 0.99998 does, so the tolerance
  // lies between them.
  auto r = load(R"({
    "stratum": {"vardiff_min": 20000, "trust_proxy": 0, "require_address_username": true,
                "username_modifiers": {"half": {"a": 0.5, "b": 0.25}, "none": {}, "full": {"a": 0.99999},
                                       "short": {"a": 0.99998}}},
    "api": {"allow_insecure_auth": true, "modify_conf": true},
    "logger": {"log_rotate_daily": false},
    "orvel": {"tovik_mode": "solo", "always_pay_self": true}
  })");
  ASSERT_TRUE(r) << r.error();
  // The percentages are the missing share times 100: 1 - (0.5 + 0.25) gives 25, and an empty
  // modifier gives 100. For "short" the subtraction leaves a floating point residue, and the text
  // shows it unrounded.
  const kovan::log::DeferredLog want = {
      {Level::Warn, "stratum.vardiff_min 20000 is not a power of two; using 16384"},
      {Level::Warn,
       "stratum.trust_proxy is set but the PROXY protocol is not supported; a connection that sends a PROXY line is "
       "closed"},
      {Level::Warn, "api.allow_insecure_auth has no effect: the API uses HTTP Basic authentication"},
      {Level::Warn, "api.modify_conf is set but api.admin_password is empty, so the settings page cannot save"},
      {Level::Warn,
       "logger.log_rotate_daily has no effect: the file is held open, so rotate it with logrotate's copytruncate"},
      {Level::Warn,
       "stratum.require_address_username is set but orvel.pool_pass_full_users is not, so the pool never receives "
       "the address the username was checked for"},
      {Level::Warn, "orvel.always_pay_self has no effect: the coinbase always pays the pool script the split leaves"},
      {Level::Error, "Username modifier 'half' is configured to not distribute 25% of shares!"},
      {Level::Error, "Username modifier 'none' is configured to not distribute 100% of shares!"},
      {Level::Error, "Username modifier 'short' is configured to not distribute 0.002000000000002% of shares!"},
  };
  // Compares level, text and order together, so moving a check in load_config breaks this test
  // even when its wording stays the same.
  EXPECT_EQ(r->deferred, want);
}

TEST(LoadConfig, ModifierNamesCannotForgeLogLines) {
  // In the raw string, \n reaches the JSON reader as an escape and is decoded to a real newline.
  // Written out as it is, the name would start a second line that looks like a log entry.
  auto r = load(R"({"stratum": {"username_modifiers": {"x\n2026-01-01 00:00:00.000 ERROR forged": {"a": 0.5}}}})");
  ASSERT_TRUE(r) << r.error();
  // The size must hold before the first element is read.
  ASSERT_EQ(r->deferred.size(), 1u);
  EXPECT_EQ(
      r->deferred[0].text,
      "Username modifier 'x\\n2026-01-01 00:00:00.000 ERROR forged' is configured to not distribute 50% of shares!");
  auto neg = load(R"({"stratum": {"username_modifiers": {"m": {"t\u001b[2J": -1}}}})");
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error(), "stratum.username_modifiers.m.t\\x1b[2J is negative");
}

TEST(LoadConfig, FeeWithoutPoolIsHeld) {
  // The empty host needs pooled_mining_only off, or the load would stop before it reached the fee
  // check.
  auto r = load("{\"orvel\":{\"pool_host\":\"\",\"pooled_mining_only\":false,\"gateway_fee_bps\":5}}");
  ASSERT_TRUE(r) << r.error();
  const kovan::log::DeferredLog want = {
      {Level::Warn, "orvel.gateway_fee_bps is set but orvel.pool_host is empty; a fee applies only to pooled shares"}};
  EXPECT_EQ(r->deferred, want);
  // Unset optional booleans hold nothing.
  r = load("{\"logger\":{\"log_rotate_daily\":null},\"orvel\":{\"always_pay_self\":null}}");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->deferred.empty());
}

TEST(LoadConfig, TagLimits) {
  // Takes the two tag lengths in bytes. Plain ASCII letters make characters and bytes the same
  // here.
  auto tags = [](size_t a, size_t b) {
    Json patch = {
        {"mining", {{"coinbase_tag_primary", std::string(a, 'x')}, {"coinbase_tag_secondary", std::string(b, 'y')}}}};
    return load_config(config_with(patch.dump().c_str()));
  };
  const std::string msg =
      "mining.coinbase_tag_primary and mining.coinbase_tag_secondary must be at most 60 bytes each and 88 bytes "
      "together";
  // 60 + 28 = 88 meets both limits exactly, and the swapped pair shows that neither tag has a
  // smaller limit of its own.
  EXPECT_TRUE(tags(60, 28));
  EXPECT_TRUE(tags(28, 60));
  // 89 bytes together, with both tags inside their own limit of 60, so the sum alone causes the
  // stop.
  EXPECT_EQ(tags(60, 29).error(), msg);
  // 61 bytes together is well under 88, so here the single-tag limit alone causes the stop.
  EXPECT_EQ(tags(61, 0).error(), msg);
  EXPECT_EQ(tags(0, 61).error(), msg);
  // Bytes, not characters: 31 two-byte letters are 62 bytes.
  std::string wide;
  // The pair of bytes must be valid UTF-8, since dump() throws on a string that is not.
  for (int i = 0; i < 31; ++i) wide += "\xc3\xa9";
  Json patch = {{"mining", {{"coinbase_tag_primary", wide}}}};
  EXPECT_EQ(load_config(config_with(patch.dump().c_str())).error(), msg);
}

TEST(ParsePoolPubkey, Messages) {
  // Each of the 127 characters is a hex digit, so the length is what fails, and the message gives
  // the count found.
  EXPECT_EQ(parse_pool_pubkey(std::string(127, 'a')).error(), "pool_pubkey must be 128 hex characters, got 127");
  EXPECT_EQ(parse_pool_pubkey("").error(), "pool_pubkey must be 128 hex characters, got 0");
  std::string bad(128, '0');
  // Positions count from zero, so the sixth character is reported as position 5.
  bad[5] = 'g';
  EXPECT_EQ(parse_pool_pubkey(bad).error(), "pool_pubkey is not hex: Invalid character 'g' at position 5");
  // The offending character is shown inside single quotes, so a quote is escaped. The newline
  // below is shown as \n and keeps the message on one line.
  bad[5] = '\'';
  EXPECT_EQ(parse_pool_pubkey(bad).error(), "pool_pubkey is not hex: Invalid character '\\'' at position 5");
  bad[5] = '\n';
  EXPECT_EQ(parse_pool_pubkey(bad).error(), "pool_pubkey is not hex: Invalid character '\\n' at position 5");
}

TEST(ParsePoolPubkey, SplitsTheKeys) {
  std::string text;
  // Bytes 00 to 3F in order, as 128 characters. Since each byte equals its own index, a swapped or
  // shifted half would show at once, and the capital letters show that upper-case hex is accepted.
  for (int i = 0; i < 64; ++i) text += fmt::format("{:02X}", i);
  auto keys = parse_pool_pubkey(text);
  ASSERT_TRUE(keys);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(keys->sign_key[static_cast<size_t>(i)], i);
    // The second key starts at byte 32 of the decoded text, right after the 32 bytes of the
    // signing key.
    EXPECT_EQ(keys->box_key[static_cast<size_t>(i)], 32 + i);
  }
  // A typing slip in a built-in constant that breaks its length or its hex digits would fail here.
  EXPECT_TRUE(parse_pool_pubkey(kBuiltinPoolPubkeySolo));
  EXPECT_TRUE(parse_pool_pubkey(kBuiltinPoolPubkeyPplns));
}

}  // namespace
}  // namespace kovan_gateway::config

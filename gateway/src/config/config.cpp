/*
 * Turns configuration bytes into a checked Config: load_config deserializes them, then `check`
 * validates and adjusts the same object in one pass. A fatal problem ends the load with its text,
 * while lesser ones are appended to `deferred` with a log level and loading goes on. The order
 * inside `check` matters, because the clamped work interval feeds the slot and timeout limits, and
 * the built-in pool's overrides are applied before the pool settings are validated.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "chain/target.h"
#include "config/address.h"
#include "config/json_reader.h"
#include "util/hex.h"
#include "util/text.h"

namespace kovan_gateway::config {

namespace {

// A work interval outside these two bounds is clamped silently, whereas the thread, client and
// stale limits below reject the configuration.
constexpr uint64_t kMinWorkUpdateSeconds = 5;
constexpr uint64_t kMaxWorkUpdateSeconds = 120;
constexpr uint64_t kMaxThreads = 64;
constexpr uint64_t kMaxClientsPerThread = 4096;
constexpr uint64_t kMinShareStaleSeconds = 60;
constexpr uint64_t kMaxShareStaleSeconds = 150;
constexpr size_t kMaxTagBytes = 60;
// Tighter than two full tags: 60 and 28 bytes pass together, 60 and 29 do not.
constexpr size_t kMaxTagsBytes = 88;
constexpr uint64_t kMaxJobSlots = 256;
constexpr uint64_t kGlobalTimeoutMargin = 5;
constexpr uint32_t kMaxFeeBps = 10000;
// Two 32-byte keys at two hex digits a byte.
constexpr size_t kPubkeyHexLength = 128;

void hold(Config& c, std::string text) { c.deferred.push_back({kovan::log::Level::Warn, std::move(text)}); }

// A byte of the key text as the hex decoder names it: the byte read as a
// Latin-1 character, in single quotes, with the usual escapes.
std::string quote_hex_char(uint8_t b) {
  switch (b) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\0':
      return "'\\0'";
    default:
      break;
  }
  if (b < 0x20 || (b >= 0x7f && b < 0xa0) || b == 0xad) return fmt::format("'\\u{{{:x}}}'", b);
  std::string out = "'";
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    // Bytes from 0xa0 up become two bytes of UTF-8, so the message stays valid text: 0xe9 turns
    // into 0xc3 0xa9.
    out.push_back(static_cast<char>(0xc0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
  }
  out.push_back('\'');
  return out;
}

// Returns the first fatal problem, or nullopt when the configuration is accepted. It also writes
// to `c`: clamped and rounded values, the payout script, the built-in pool's settings and the
// deferred messages.
std::optional<std::string> check(Config& c) {
  Bitcoind& b = c.bitcoind;
  Stratum& s = c.stratum;
  Mining& m = c.mining;
  Orvel& o = c.orvel;

  if (b.rpcurl.empty()) return "Required configuration option (bitcoind.rpcurl) not found";
  // A user name requires a password even when a cookie file is also set; the cookie file counts as
  // enough only without a user name.
  if (!b.rpcuser.empty() && b.rpcpassword.empty()) return "bitcoind.rpcpassword is required with bitcoind.rpcuser";
  if (b.rpcuser.empty() && b.rpccookiefile.empty()) {
    return "Either bitcoind.rpcuser (and bitcoind.rpcpassword) or bitcoind.rpccookiefile is required.";
  }
  // Must come before `w` is read: the lower bound of 5 also keeps the slot calculation from
  // dividing by zero.
  b.work_update_seconds = std::clamp(b.work_update_seconds, kMinWorkUpdateSeconds, kMaxWorkUpdateSeconds);
  const uint64_t w = b.work_update_seconds;

  if (s.max_threads > kMaxThreads) return fmt::format("stratum.max_threads must be at most {}", kMaxThreads);
  if (s.max_clients_per_thread > kMaxClientsPerThread) {
    return fmt::format("stratum.max_clients_per_thread must be at most {}", kMaxClientsPerThread);
  }
  // Both factors are bounded above, so the product is at most 64 * 4096 = 262144 and cannot
  // overflow.
  if (s.max_threads * s.max_clients_per_thread < s.max_clients) {
    return "stratum.max_clients exceeds max_clients_per_thread * max_threads";
  }
  // Zero has to be refused before the power-of-two test further down, which it would pass.
  if (s.vardiff_min < 1) return "stratum.vardiff_min must be at least 1";
  if (s.vardiff_target_shares_min < 1) return "stratum.vardiff_target_shares_min must be at least 1";
  if (s.vardiff_quickdiff_count < 4) return "stratum.vardiff_quickdiff_count must be at least 4";
  if (s.vardiff_quickdiff_delta < 3) return "stratum.vardiff_quickdiff_delta must be at least 3";
  if (s.share_stale_seconds < kMinShareStaleSeconds || s.share_stale_seconds > kMaxShareStaleSeconds) {
    return fmt::format("stratum.share_stale_seconds must be {}..{}", kMinShareStaleSeconds, kMaxShareStaleSeconds);
  }
  // A power of two has a single bit set, so clearing the lowest bit leaves zero: 8 & 7 is 0, but 6
  // & 5 is 4.
  if ((s.vardiff_min & (s.vardiff_min - 1)) != 0) {
    uint64_t rounded = kovan::chain::prev_power_of_two(s.vardiff_min);
    hold(c, fmt::format("stratum.vardiff_min {} is not a power of two; using {}", s.vardiff_min, rounded));
    s.vardiff_min = rounded;
  }
  if (s.trust_proxy != -1) {
    hold(c,
         "stratum.trust_proxy is set but the PROXY protocol is not supported; a connection that sends a PROXY line is "
         "closed");
  }

  if (m.pool_address.empty()) return "Required configuration option (mining.pool_address) not found";
  if (m.coinbase_tag_primary.size() > kMaxTagBytes || m.coinbase_tag_secondary.size() > kMaxTagBytes ||
      m.coinbase_tag_primary.size() + m.coinbase_tag_secondary.size() > kMaxTagsBytes) {
    return fmt::format(
        "mining.coinbase_tag_primary and mining.coinbase_tag_secondary must be at most {} bytes each and {} bytes "
        "together",
        kMaxTagBytes, kMaxTagsBytes);
  }
  // Parsed whether or not a pool is configured; the stricter mainnet test below applies only with
  // a pool host.
  auto script = parse_payout_address(m.pool_address);
  if (!script) return "mining.pool_address is not an address a coinbase output can pay";
  c.pool_script = std::move(*script);

  if (c.api.allow_insecure_auth)
    hold(c, "api.allow_insecure_auth has no effect: the API uses HTTP Basic authentication");
  if (c.api.modify_conf && c.api.admin_password.empty()) {
    hold(c, "api.modify_conf is set but api.admin_password is empty, so the settings page cannot save");
  }
  if (c.logger.log_rotate_daily.has_value()) {
    hold(c, "logger.log_rotate_daily has no effect: the file is held open, so rotate it with logrotate's copytruncate");
  }

  // The built-in pool's port and keys follow the reward mode and overrule
  // the file; any other host is taken as written.
  if (const BuiltinPool& builtin = builtin_pool(); o.pool_host == builtin.host) {
    // The mode is checked only for the built-in host. Solo also turns pool_pass_full_users off
    // whatever the file says, and the later checks see that, so solo with a non-zero gateway fee
    // is refused.
    if (o.tovik_mode == "solo") {
      o.pool_port = builtin.port_solo;
      o.pool_pubkey = builtin.pubkey_solo;
      o.pool_pass_full_users = false;
    } else if (o.tovik_mode == "pplns") {
      o.pool_port = builtin.port_pplns;
      o.pool_pubkey = builtin.pubkey_pplns;
    } else {
      return "orvel.tovik_mode must be pplns or solo";
    }
  }
  if (o.protocol_job_slots < 1 || o.protocol_job_slots > kMaxJobSlots) {
    return fmt::format("orvel.protocol_job_slots must be 1..{}", kMaxJobSlots);
  }
  // Enough slots that no job still within the stale window loses its slot.
  const uint64_t needed = (w + s.share_stale_seconds + w - 1) / w + 2;
  // `needed` is the stale window plus one interval, in whole intervals rounded up, plus two. With
  // w = 30 and 120 stale seconds it is 179 / 30 = 5, plus 2, so 7 slots. The largest case, w = 5
  // with 150 seconds, needs 33, well under the upper limit.
  if (o.protocol_job_slots < needed) {
    return fmt::format(
        "orvel.protocol_job_slots must be at least {} for stratum.share_stale_seconds {} and "
        "bitcoind.work_update_seconds {}",
        needed, s.share_stale_seconds, w);
  }
  // Uses the clamped interval: a file that asks for 1 second gets 5, so the timeout must be at
  // least 10.
  if (o.protocol_global_timeout < w + kGlobalTimeoutMargin) {
    return fmt::format("orvel.protocol_global_timeout must be at least bitcoind.work_update_seconds + {}",
                       kGlobalTimeoutMargin);
  }
  if (o.pooled_mining_only && o.pool_host.empty()) return "orvel.pooled_mining_only requires orvel.pool_host";
  if (o.gateway_fee_bps > kMaxFeeBps) return fmt::format("orvel.gateway_fee_bps must be 0..{}", kMaxFeeBps);
  // Without a fee, the fee address is not looked at. With one, an empty address is accepted and a
  // non-empty one must be payable.
  if (o.gateway_fee_bps != 0) {
    if (!o.pool_pass_full_users) {
      return "orvel.gateway_fee_bps requires orvel.pool_pass_full_users, since a fee share is credited to the fee "
             "address in place of the miner's own username";
    }
    if (!o.gateway_fee_address.empty() && !is_payable_address(o.gateway_fee_address)) {
      return "orvel.gateway_fee_address is not an address a coinbase output can pay";
    }
  }
  if (!o.pool_host.empty()) {
    if (!is_mainnet_payout_address(m.pool_address)) {
      return "mining.pool_address must be a Bitcoin mainnet address (bc1..., 1..., or 3...)";
    }
    // Parsed here only to reject a bad key at load time; the decoded keys are dropped and the text
    // stays in the configuration. For the built-in host this is the key chosen by mode above.
    auto keys = parse_pool_pubkey(o.pool_pubkey);
    if (!keys) return "orvel.pool_pubkey: " + keys.error();
  }
  if (o.gateway_fee_bps != 0 && o.pool_host.empty()) {
    hold(c, "orvel.gateway_fee_bps is set but orvel.pool_host is empty; a fee applies only to pooled shares");
  }
  if (s.require_address_username && !o.pool_pass_full_users) {
    hold(c,
         "stratum.require_address_username is set but orvel.pool_pass_full_users is not, so the pool never receives "
         "the address the username was checked for");
  }
  if (o.always_pay_self.has_value()) {
    hold(c, "orvel.always_pay_self has no effect: the coinbase always pays the pool script the split leaves");
  }
  return check_username_modifiers(c);
}

}  // namespace

Config config_default() { return Config{}; }
Stratum stratum_defaults() { return Stratum{}; }
Orvel orvel_defaults() { return Orvel{}; }

// The byte-order mark is looked for only after parsing has failed, to add a hint to the parser's
// message.
kovan::Result<Config, std::string> load_config(std::string_view bytes) {
  auto parsed = deserialize_config(bytes);
  if (!parsed) {
    // Editors on Windows like to save one; the reader's own words would not
    // tell what is wrong with a file that looks right.
    if (bytes.starts_with(kUtf8ByteOrderMark)) {
      return kovan::Err(
          fmt::format("{} (the file begins with a UTF-8 byte-order mark; save it without one)", parsed.error()));
    }
    return kovan::Err(std::move(parsed).error());
  }
  Config config = std::move(parsed).value();
  if (auto stop = check(config)) return kovan::Err(std::move(*stop));
  return config;
}

// A negative weight is fatal, but weights that fall short of the whole only add an error-level
// message to `deferred`, so the configuration still loads.
std::optional<std::string> check_username_modifiers(Config& config) {
  for (const UsernameModifier& mod : config.stratum.username_modifiers) {
    double sum = 0.0;
    bool passed = false;
    for (const ModifierTarget& t : mod.targets) {
      // Names and targets are escaped: a line break in one could forge a log line.
      if (t.weight < 0.0) {
        return fmt::format("stratum.username_modifiers.{}.{} is negative", kovan::escape_control(mod.name),
                           kovan::escape_control(t.target));
      }
      // The limit is slightly under 1, which absorbs rounding in the sum: 0.99999 * 65536 is about
      // 65535.3, rounds up to 65536, and passes after subtracting one. A sum of 0.9999 reaches
      // only 65529 and does not.
      sum += t.weight;
      // The share pick maps a 16-bit value into the cumulative weights; once
      // they reach its last step every share finds a target.
      if (std::ceil(sum * 65536.0) - 1.0 >= 65535.0) {
        passed = true;
        break;
      }
    }
    // Weights of 0.5 and 0.25 are reported as 25% not distributed; a modifier without targets
    // keeps a sum of 0 and is reported as 100%.
    if (!passed) {
      config.deferred.push_back({kovan::log::Level::Error,
                                 fmt::format("Username modifier '{}' is configured to not distribute {}% of shares!",
                                             kovan::escape_control(mod.name), float_plain_text((1.0 - sum) * 100.0))});
    }
  }
  return std::nullopt;
}

kovan::Result<PoolPubkey, std::string> parse_pool_pubkey(std::string_view text) {
  // The exact length guarantees that the loop fills all 64 bytes of the buffer and writes no
  // further.
  if (text.size() != kPubkeyHexLength) {
    return kovan::Err(fmt::format("pool_pubkey must be {} hex characters, got {}", kPubkeyHexLength, text.size()));
  }
  uint8_t bytes[64];
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    int v = kovan::hex_digit(c);
    if (v < 0) {
      return kovan::Err(
          fmt::format("pool_pubkey is not hex: Invalid character {} at position {}", quote_hex_char(c), i));
    }
    // An even position assigns the high half of a byte and the odd one after it ORs in the low
    // half, so "a7" gives 0xa0, then 0xa7. The assignment has to come first because the buffer
    // starts uninitialised.
    if (i % 2 == 0) {
      bytes[i / 2] = static_cast<uint8_t>(v << 4);
    } else {
      bytes[i / 2] |= static_cast<uint8_t>(v);
    }
  }
  PoolPubkey key;
  // The signing key is the first half of the text and the box key the second; swapped halves would
  // still parse, since only length and digits are checked.
  std::memcpy(key.sign_key.data(), bytes, 32);
  std::memcpy(key.box_key.data(), bytes + 32, 32);
  return key;
}

}  // namespace kovan_gateway::config

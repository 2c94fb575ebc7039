// The gateway's configuration: one record per section of the JSON file, with
// every key at its default, plus what loading derives from it (the payout
// script and the warnings held for the log). `load_config` builds it once at
// start-up; afterwards it is shared read-only (std::shared_ptr<const Config>)
// by every thread without a lock. The functions here are pure and may be
// called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/builtin_pool.h"
#include "util/log.h"
#include "util/result.h"

namespace kovan_gateway::config {

// Field order in every section is the order of the values when the section
// is written as a JSON array; keep it.

struct Bitcoind {
  std::string rpccookiefile;
  std::string rpcuser;
  std::string rpcpassword;
  std::string rpcurl;
  uint64_t work_update_seconds = 40;  // clamped to 5..120 by load_config
  bool notify_fallback = true;
  std::string wallet_name;
  bool operator==(const Bitcoind&) const = default;
};

// One payout target of a username modifier and its share of the work.
struct ModifierTarget {
  std::string target;
  double weight = 0.0;
  bool operator==(const ModifierTarget&) const = default;
};

// A username modifier: a name miners may put in their username and the
// weighted targets its shares are spread over. File order is kept at both
// levels and repeats are further entries.
struct UsernameModifier {
  std::string name;
  std::vector<ModifierTarget> targets;
  bool operator==(const UsernameModifier&) const = default;
};

struct Stratum {
  std::string listen_addr;
  uint16_t listen_port = 23334;
  uint64_t max_clients_per_thread = 128;
  uint64_t max_threads = 8;
  uint64_t max_clients = 1024;
  int64_t trust_proxy = -1;
  uint64_t vardiff_min = 16384;  // a power of two after load_config
  uint64_t vardiff_target_shares_min = 8;
  uint64_t vardiff_quickdiff_count = 8;
  uint64_t vardiff_quickdiff_delta = 8;
  uint64_t share_stale_seconds = 120;
  bool fingerprint_miners = true;
  uint64_t idle_timeout_no_subscribe = 15;
  uint64_t idle_timeout_no_shares = 7200;
  uint64_t idle_timeout_max_last_work = 0;
  bool require_address_username = false;
  bool sia_4byte_extranonce2 = false;
  std::vector<std::string> sia4_useragents{"obelisk"};
  std::vector<UsernameModifier> username_modifiers;
  bool operator==(const Stratum&) const = default;
};

struct Mining {
  std::string pool_address;
  std::string coinbase_tag_primary;
  std::string coinbase_tag_secondary;
  uint32_t coinbase_unique_id = 4242;
  std::string save_submitblocks_dir;
  bool operator==(const Mining&) const = default;
};

struct Api {
  std::string admin_password;
  bool allow_insecure_auth = false;
  std::string listen_addr;
  uint16_t listen_port = 0;
  std::string miner_listen_addr;
  uint16_t miner_listen_port = 8000;
  bool modify_conf = false;
  bool lan_view = false;
  uint16_t lan_view_port = 7153;
  bool operator==(const Api&) const = default;
};

struct ExtraBlockSubmissions {
  std::vector<std::string> urls;
  bool operator==(const ExtraBlockSubmissions&) const = default;
};

struct Logging {
  bool log_to_console = true;
  bool log_to_stderr = false;
  bool log_to_file = false;
  std::string log_file;
  std::optional<bool> log_rotate_daily;  // accepted only to warn about it
  bool log_calling_function = true;
  uint8_t log_level_console = 2;
  uint8_t log_level_file = 1;
  bool operator==(const Logging&) const = default;
};

struct Orvel {
  std::string tovik_mode = "pplns";
  std::string pool_host = kBuiltinPoolHost;
  uint16_t pool_port = kBuiltinPoolPort;
  std::string pool_url;
  std::string pool_pubkey = kBuiltinPoolPubkey;
  bool pool_pass_workers = true;
  uint64_t protocol_job_slots = 256;
  bool pool_pass_full_users = true;
  uint32_t gateway_fee_bps = 0;
  std::string gateway_fee_address;
  std::optional<bool> always_pay_self;  // accepted only to warn about it
  bool pooled_mining_only = true;
  uint64_t protocol_global_timeout = 60;
  bool protocol_v3 = true;
  bool operator==(const Orvel&) const = default;
};

struct Config {
  Bitcoind bitcoind;
  Stratum stratum;
  Mining mining;
  Api api;
  ExtraBlockSubmissions extra_block_submissions;
  Logging logger;
  Orvel orvel;
  // Filled by load_config, empty after reading alone: the warnings (and
  // modifier errors) to log right after the start line, in check order...
  kovan::log::DeferredLog deferred;
  // ...and the output script that mining.pool_address stands for.
  std::vector<uint8_t> pool_script;
  bool operator==(const Config&) const = default;
};

// Every section at its defaults; `deferred` and `pool_script` empty.
Config config_default();
Stratum stratum_defaults();
Orvel orvel_defaults();

// Reads the JSON document into a Config without any check beyond syntax,
// types, integer ranges and repeated keys. The error is the full message,
// "<what> at line L column C".
kovan::Result<Config, std::string> deserialize_config(std::string_view bytes);

// A file that begins with these bytes is refused by the reader; the message
// then names them.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Reads and checks the configuration file's bytes. Pure: no file access, no
// logging. The error is the whole text to show, without a line break.
kovan::Result<Config, std::string> load_config(std::string_view bytes);

// The last check of load_config: refuses a negative weight and appends an
// error-level held message for a modifier that leaves part of its shares
// undistributed. Returns the stopping message, if any.
std::optional<std::string> check_username_modifiers(Config& config);

struct PoolPubkey {
  std::array<uint8_t, 32> sign_key{};
  std::array<uint8_t, 32> box_key{};
  bool operator==(const PoolPubkey&) const = default;
};

// 128 hexadecimal characters: the pool's signing key, then its box key.
kovan::Result<PoolPubkey, std::string> parse_pool_pubkey(std::string_view text);

}  // namespace kovan_gateway::config

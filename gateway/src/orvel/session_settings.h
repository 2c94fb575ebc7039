// The pool session's settings: what the next pool connection uses, built
// from the configuration at start-up (and by the settings editor), and the
// username a share carries to the pool under them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace kovan_gateway::orvel {

using Key32 = std::array<uint8_t, 32>;

inline constexpr size_t kMaxUserAgent = 256;
inline constexpr size_t kMaxPoolUsername = 384;

// The longest silence watchdog the session uses; larger configured values
// are clamped to it.
inline constexpr uint64_t kMaxNoMessageTimeoutSeconds = 365ull * 86400;

// What the next pool connection uses.
struct SessionSettings {
  std::string pool_host;
  std::string user_agent;  // at most kMaxUserAgent bytes
  std::string payee;       // mining.pool_address
  std::string mode;        // orvel.tovik_mode
  std::chrono::seconds no_message_timeout{60};
  Key32 pool_sign_key{};
  Key32 pool_box_key{};
  std::optional<std::string> expected_pool_name;
  uint16_t pool_port = 0;
  bool pass_full_users = false;
  bool pass_workers = false;
  bool protocol_v3 = false;
  bool operator==(const SessionSettings&) const = default;
};

// The session settings a configuration asks for. The configuration checks
// have accepted it already, so a bad key, an unknown mode on the built-in
// host or an over-long agent is an internal error (panic).
SessionSettings orvel_session_settings(const config::Config& config);

// The name tag of the user agent on the built-in pool host (" tovik-name=…"),
// or empty.
std::string agent_name_tag(std::string_view coinbase_tag_primary);

// The username a share carries to the pool under the settings' username
// flags, at most kMaxPoolUsername bytes. A username ends at its first NUL
// byte: the share message is NUL-terminated, so anything after it could not
// reach the pool as the same name.
std::string pool_username(const SessionSettings& settings, std::string_view username);

}  // namespace kovan_gateway::orvel

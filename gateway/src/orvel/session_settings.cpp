/*
 * Turns the configuration into the record the next pool connection uses, and works out the
 * username that goes with a share under that record. The pool keys are parsed first, then the
 * plain values are copied, then the user agent is built up in steps. On the built-in pool host the
 * mode adds its own tags and, for solo, also changes the username flags and the expected pool
 * name. pool_username later reads the payee and those flags, so a change in the mode branch also
 * changes the names the pool sees.
 */
#include "orvel/session_settings.h"

#include <algorithm>

#include "config/builtin_pool.h"
#include "kovan_version.h"
#include "orvel/messages.h"
#include "util/panic.h"
#include "util/text.h"

namespace kovan_gateway::orvel {

namespace {

// "0.1.29 (960e303aa514)" -> "0.1.29/960e303aa514".
std::string agent_version() {
  std::string_view text = KOVAN_VERSION_TEXT;
  size_t open = text.find(" (");
  size_t close = text.rfind(')');
  // Text without a well-formed " (...)" part is used unchanged, so a plain version number still
  // gives a valid agent.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::string(text);
  return fmt::format("{}/{}", text.substr(0, open), text.substr(open + 2, close - open - 2));
}

}  // namespace

// Reduces the tag to ASCII letters, digits, '_' and '-', so no space can split the user agent.
// "Café Bar" becomes " tovik-name=Caf--Bar": one dash for the two-byte é, one for the space.
std::string agent_name_tag(std::string_view primary) {
  std::string_view trimmed = kovan::trim(primary);
  if (trimmed.empty() || trimmed == "Tovik Pool") return {};
  std::string safe;
  safe.reserve(trimmed.size());
  for (unsigned char c : trimmed) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    safe.push_back(keep ? char(c) : '-');
  }
  // A character of several UTF-8 bytes is one character: it becomes one '-'.
  std::string collapsed;
  collapsed.reserve(safe.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    auto c = static_cast<unsigned char>(trimmed[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte of the previous character
    // safe has one byte for each byte of trimmed, so the index i fits both strings.
    collapsed.push_back(safe[i]);
  }
  auto trim_dashes = [](std::string_view s) {
    size_t b = s.find_first_not_of('-');
    if (b == std::string_view::npos) return std::string_view{};
    size_t e = s.find_last_not_of('-');
    return s.substr(b, e - b + 1);
  };
  std::string_view name = trim_dashes(collapsed);
  // The cut at 24 can leave a dash at the end, hence the second trim. The text is pure ASCII by
  // now, so the cut cannot split a character.
  name = trim_dashes(name.substr(0, std::min<size_t>(24, name.size())));
  if (name.empty()) return {};
  return fmt::format(" tovik-name={}", name);
}

SessionSettings orvel_session_settings(const config::Config& config) {
  const auto& o = config.orvel;
  auto keys = config::parse_pool_pubkey(o.pool_pubkey);
  if (!keys) KOVAN_PANIC("orvel.pool_pubkey: {}", keys.error());
  SessionSettings s;
  s.pool_host = o.pool_host;
  s.payee = config.mining.pool_address;
  s.mode = o.tovik_mode;
  // A year is as good as never; beyond it the deadline arithmetic of the
  // session's clock would overflow.
  s.no_message_timeout =
      std::chrono::seconds(std::min<uint64_t>(o.protocol_global_timeout, kMaxNoMessageTimeoutSeconds));
  s.pool_sign_key = keys->sign_key;
  s.pool_box_key = keys->box_key;
  s.pool_port = o.pool_port;
  s.pass_full_users = o.pool_pass_full_users;
  s.pass_workers = o.pool_pass_workers;
  s.protocol_v3 = o.protocol_v3;

  std::string agent = "kovan-gateway/" + agent_version();
  if (o.pool_host == config::builtin_pool().host) {
    std::string name_tag = agent_name_tag(config.mining.coinbase_tag_primary);
    if (o.tovik_mode == "pplns") {
      agent += " tovik-mode=pplns" + name_tag;
    } else if (o.tovik_mode == "solo") {
      agent += " tovik-mode=solo tovik-payee=" + config.mining.pool_address + name_tag;
      // With full users off, a solo share's name starts with the payee: "rig1" goes as payee.rig1
      // when workers are passed, otherwise as the payee alone.
      s.pass_full_users = false;
      // The session ends with ModeMismatch when the pool's configuration carries another tag.
      s.expected_pool_name = "Tovik Pool SOLO";
    } else {
      KOVAN_PANIC("orvel.tovik_mode {} on the built-in pool host", kovan::debug_quote(o.tovik_mode));
    }
  }
  // Checked after the last tag is added, since the address and name tag make up part of the
  // length.
  if (agent.size() > kMaxUserAgent) KOVAN_PANIC("ORVEL user agent exceeds protocol limit");
  s.user_agent = std::move(agent);
  return s;
}

// ---- Usernames ----

std::string pool_username(const SessionSettings& s, std::string_view username) {
  username = username.substr(0, username.find('\0'));
  std::string out;
  if (username.empty() || (!s.pass_full_users && !s.pass_workers)) {
    out = s.payee;
  } else if (s.pass_full_users) {
    // A name that starts with '.' is a bare worker name, so it gets the payee in front even when
    // full names pass: ".rig1" becomes payee.rig1.
    out = username.starts_with('.') ? s.payee + std::string(username) : std::string(username);
  } else if (username.starts_with('.')) {
    out = s.payee + std::string(username);
  } else {
    out = s.payee + "." + std::string(username);
  }
  return std::string(cut_at_char_boundary(out, kMaxPoolUsername));
}

}  // namespace kovan_gateway::orvel

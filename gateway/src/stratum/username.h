// Miner usernames and what the gateway reads out of them, the character
// filters for text that miners send, and the memory of peers that need the
// 4-byte extranonce2.
//
// A username reads as ADDRESS[.WORKER][~MODIFIER]: the address part is the
// text before the first '~' or '.', the worker part runs from the first '.'
// to the first '~', and the modifier name is everything after the first '~'.
// A configured modifier spreads the pool credit of a miner's shares over
// weighted target usernames, chosen per share from the share's own hash.
//
// The free functions are pure and safe from any thread. `LearnedAddresses`
// is a plain value: the Stratum server keeps it behind its `learned` mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "util/clock.h"
#include "util/text.h"

namespace kovan::net {
struct SocketAddress;
}

namespace kovan_gateway {

// The address part: the text before the first '~' or '.'.
std::string_view username_address_part(std::string_view username);

// True when the address part is an address a coinbase output can pay.
bool username_is_payable(std::string_view username);

// The username a pooled share is credited to, or none when the username
// names no configured modifier (then the submitted username is used as is).
// `hash` is the share's proof-of-work hash in comparison order (byte 0 most
// significant); its two least significant bytes select the target, so a
// share always gets the same username.
std::optional<std::string> apply_username_modifier(const std::vector<config::UsernameModifier>& modifiers,
                                                   std::string_view pool_address, std::string_view username,
                                                   const std::array<uint8_t, 32>& hash);

// The text's ASCII letters, digits and the characters ". -_=@,|/:<>';", in
// order, up to `max_count` kept; everything else is dropped and not counted.
std::string sanitize_username(std::string_view text, size_t max_count);

// Printable ASCII kept, every other character shown as '?': the one way miner text
// enters a log line.
using kovan::printable_ascii;

// True when the username has a '.' and the text after the first '.' starts
// with "sc1" in any letter case: the worker names of miners that run with the
// 4-byte extranonce2.
bool worker_name_starts_with_sc1(std::string_view username);

// A peer's IP address without its port, as a map key.
struct PeerIp {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four bytes
  bool v6 = false;

  static PeerIp v4(std::array<uint8_t, 4> a);
  static PeerIp from_v6(const std::array<uint8_t, 16>& a);
  // None for a family other than IPv4 or IPv6.
  static std::optional<PeerIp> of(const kovan::net::SocketAddress& addr);
  std::string to_string() const;
  bool operator==(const PeerIp&) const = default;
};

struct PeerIpHash {
  size_t operator()(const PeerIp& ip) const noexcept;
};

// Peers known to need the 4-byte extranonce2, remembered for 30 days so that
// a miner reconnected into that mode once gets it at once next time.
class LearnedAddresses {
 public:
  static constexpr size_t kMaxEntries = 4096;
  // An entry has expired when its age in whole seconds is above this, that
  // is from 30 days on.
  static constexpr int64_t kMaxAgeSeconds = 2'591'999;

  // Drops expired entries, then stores (or renews) the address unless the
  // table is full of other addresses.
  void remember(const PeerIp& ip, kovan::SteadyTime now);
  // True when the address is stored and not expired; renews it then. An
  // expired entry stays until the next `remember`.
  bool recall(const PeerIp& ip, kovan::SteadyTime now);

  size_t size() const { return entries_.size(); }

 private:
  static bool expired(kovan::SteadyTime at, kovan::SteadyTime now);
  std::unordered_map<PeerIp, kovan::SteadyTime, PeerIpHash> entries_;
};

}  // namespace kovan_gateway

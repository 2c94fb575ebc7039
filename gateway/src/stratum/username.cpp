/*
 * Reads miner usernames and remembers peers by IP address. A username is cut at its separators
 * into views of the caller's text, and the share's hash then picks a weighted target, the base
 * name or the pool address. Miner text is filtered byte by byte against a fixed set. Peer
 * addresses become fixed-size keys for a table with a size cap, where each successful lookup
 * restarts an entry's age and only storing removes old entries.
 */
#include "stratum/username.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "config/address.h"
#include "net/socket.h"

namespace kovan_gateway {

namespace {

bool allowed_in_username(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kExtra = ". -_=@,|/:<>';";
  return kExtra.find(c) != std::string_view::npos;
}

// ceil(sum x 65536) as a signed 64-bit integer, saturating (NaN gives 0).
int64_t cumulative_limit(double sum) {
  const double v = std::ceil(sum * 65536.0);
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // As a double this constant rounds up to 2^63, so the test catches the first value that does not
  // fit in int64_t.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view username_address_part(std::string_view username) {
  return username.substr(0, std::min(username.find_first_of("~."), username.size()));
}

bool username_is_payable(std::string_view username) {
  return config::is_payable_address(username_address_part(username));
}

std::optional<std::string> apply_username_modifier(const std::vector<config::UsernameModifier>& modifiers,
                                                   std::string_view pool_address, std::string_view username,
                                                   const std::array<uint8_t, 32>& hash) {
  const size_t tilde = username.find('~');
  if (tilde == std::string_view::npos) return std::nullopt;
  const std::string_view base = username.substr(0, tilde);
  const std::string_view name = username.substr(tilde + 1);

  const config::UsernameModifier* modifier = nullptr;
  // The first modifier with the name wins; later duplicates are ignored.
  for (const auto& m : modifiers) {
    if (m.name == name) {
      modifier = &m;
      break;
    }
  }
  if (modifier == nullptr) return std::nullopt;

  // Big-endian value of the last two bytes, 0 to 65535: bytes 0x40 0x00 give 16384.
  const int64_t selector = int64_t{hash[30]} * 256 + hash[31];
  const size_t dot = base.find('.');
  // Keeps its leading '.', so it can be appended to a target as it is; empty when the base has no
  // worker.
  const std::string_view worker = dot == std::string_view::npos ? std::string_view{} : base.substr(dot);

  double sum = 0.0;
  for (const auto& t : modifier->targets) {
    if (t.weight > 0.0) sum += t.weight;  // false for zero, negative and NaN weights
    // m becomes the highest selector covered by the targets so far. A running sum of 0.25 gives
    // 16384 - 1 = 16383, so selectors 0 to 16383 stop here. The minimum value is left alone
    // because subtracting 1 would overflow.
    int64_t m = cumulative_limit(sum);
    m = m == std::numeric_limits<int64_t>::min() ? m : m - 1;
    if (std::min<int64_t>(m, 65535) >= selector) {
      if (t.target.empty()) return std::string(base);
      std::string out = t.target;
      out += worker;
      return out;
    }
  }
  // Reached when the weights add up to less than the selector needs; the worker part is not
  // carried over.
  return std::string(pool_address);
}

std::string sanitize_username(std::string_view text, size_t max_count) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max_count) break;
    if (allowed_in_username(c)) out.push_back(c);
  }
  return out;
}

bool worker_name_starts_with_sc1(std::string_view username) {
  const size_t dot = username.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view worker = username.substr(dot + 1);
  if (worker.size() < 3) return false;
  // The three bytes must end at a character boundary of the text.
  if (worker.size() > 3 && (static_cast<uint8_t>(worker[3]) & 0xC0) == 0x80) return false;
  return lower(worker[0]) == 's' && lower(worker[1]) == 'c' && worker[2] == '1';
}

PeerIp PeerIp::v4(std::array<uint8_t, 4> a) {
  PeerIp ip;
  // The other 12 bytes stay zero, which equality and hashing rely on because both read all 16.
  std::memcpy(ip.bytes.data(), a.data(), 4);
  return ip;
}

PeerIp PeerIp::from_v6(const std::array<uint8_t, 16>& a) {
  PeerIp ip;
  ip.bytes = a;
  ip.v6 = true;
  return ip;
}

std::optional<PeerIp> PeerIp::of(const kovan::net::SocketAddress& addr) {
  if (addr.family() == AF_INET) {
    sockaddr_in sin{};
    std::memcpy(&sin, &addr.storage, sizeof sin);
    std::array<uint8_t, 4> a{};
    std::memcpy(a.data(), &sin.sin_addr, 4);
    return v4(a);
  }
  if (addr.family() == AF_INET6) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, &addr.storage, sizeof sin6);
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), &sin6.sin6_addr, 16);
    return from_v6(a);
  }
  return std::nullopt;
}

std::string PeerIp::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf) == nullptr) return "?";
  return buf;
}

size_t PeerIpHash::operator()(const PeerIp& ip) const noexcept {
  // FNV-1a over the address bytes and the family.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : ip.bytes) h = (h ^ b) * 1099511628211ull;
  // Mixing in the family gives an IPv4 and an IPv6 key with equal bytes different hash input.
  h = (h ^ (ip.v6 ? 1u : 0u)) * 1099511628211ull;
  return static_cast<size_t>(h);
}

bool LearnedAddresses::expired(kovan::SteadyTime at, kovan::SteadyTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - at).count() > kMaxAgeSeconds;
}

void LearnedAddresses::remember(const PeerIp& ip, kovan::SteadyTime now) {
  // Sweeping first frees room before the size check, and a stale entry for this same address is
  // simply stored anew.
  std::erase_if(entries_, [&](const auto& e) { return expired(e.second, now); });
  auto it = entries_.find(ip);
  if (it != entries_.end()) {
    it->second = now;
  } else if (entries_.size() < kMaxEntries) {
    entries_.emplace(ip, now);
  }
}

bool LearnedAddresses::recall(const PeerIp& ip, kovan::SteadyTime now) {
  auto it = entries_.find(ip);
  if (it == entries_.end() || expired(it->second, now)) return false;
  it->second = now;
  return true;
}

}  // namespace kovan_gateway

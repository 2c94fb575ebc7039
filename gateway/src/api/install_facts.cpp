/*
 * Finds the host under which other devices can reach this machine. The environment setting comes
 * first; without it the kernel is asked, through a connected UDP socket, which local address it
 * would send from, and unusable answers are filtered out. The setting alone decides the container
 * flag. The default environment and probe are static objects without changing state, so the facts
 * themselves are read again at each call.
 */
#include "api/install_facts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "settings/apply.h"
#include "util/text.h"

namespace kovan_gateway::api {

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const char* name) const override {
    // getenv's pointer may be invalidated by a later change of the environment, so the value is
    // copied at once.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

const Environment& process_environment() {
  static const ProcessEnvironment env;
  return env;
}

LocalAddressProbe udp_local_address_probe(std::string target, uint16_t port) {
  return [target = std::move(target), port]() -> std::optional<kovan::net::SocketAddress> {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Accepts only a dotted IPv4 literal, so a host name ends here with none and no name lookup.
    if (::inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) return std::nullopt;
    kovan::net::OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = 0;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    // A UDP connect only fixes the peer and the route; no datagram leaves.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
    auto local = kovan::net::local_address(fd.get());
    if (!local.ok()) return std::nullopt;
    return *local;
  };
}

const LocalAddressProbe& default_lan_probe() {
  // Only the closure is kept; each call of it opens a new socket and sees the current routes.
  static const LocalAddressProbe probe = udp_local_address_probe("192.0.2.1", 80);
  return probe;
}

std::optional<std::string> advertise_host_setting(const Environment& env) {
  std::optional<std::string> raw = env.get(kAdvertiseHostVar);
  if (!raw || !kovan::is_valid_utf8(*raw)) return std::nullopt;
  std::string_view trimmed = settings::trim_unicode(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_containerized(const Environment& env) { return advertise_host_setting(env).has_value(); }

std::optional<std::string> lan_host_of(const kovan::net::SocketAddress& local) {
  char text[INET6_ADDRSTRLEN] = {};
  if (local.family() == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(local.storage);
    const uint32_t host = ntohl(v4.sin_addr.s_addr);
    if (host == 0 || (host >> 24) == 127) return std::nullopt;
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  if (local.family() == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(local.storage);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr) || IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return std::nullopt;
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::string> advertised_lan_host(const Environment& env, const LocalAddressProbe& probe) {
  if (auto host = advertise_host_setting(env)) return host;
  // Calling an empty std::function would throw.
  if (!probe) return std::nullopt;
  std::optional<kovan::net::SocketAddress> local = probe();
  if (!local) return std::nullopt;
  return lan_host_of(*local);
}

bool lan_view_running() {
  // The guard holds the lock until the function returns, which covers the comparison.
  auto slot = kovan::lock_or_recover(LAN_VIEW_SERVER);
  return *slot != nullptr;
}

}  // namespace kovan_gateway::api

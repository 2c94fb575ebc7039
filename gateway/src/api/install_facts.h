// Three facts about the running install that several dashboard parts read:
// whether it is a container install (`is_containerized`), the host that
// devices on the home network should use to reach this PC
// (`advertised_lan_host`), and whether the read-only network view runs
// (`LAN_VIEW_SERVER`, `lan_view_running`).
//
// A container install is told by one environment variable,
// TOVIK_ADVERTISE_HOST, which the app platforms set to the host they
// advertise; nothing else is detected. Without it the LAN address is the
// local address of a UDP socket connected towards an outside address:
// connecting a UDP socket only picks a route, it sends no datagram.
//
// The environment and the socket probe sit behind small seams so tests can
// set the variable and choose what the probe connects to. Both facts are
// read afresh at every call and keep no state; safe from any thread.
// `LAN_VIEW_SERVER` is locked through kovan::lock_or_recover, only for a
// test here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/socket.h"
#include "util/sync.h"

namespace kovan_gateway::api {

inline constexpr const char* kAdvertiseHostVar = "TOVIK_ADVERTISE_HOST";

// Reads environment variables. The process environment unless a test swaps
// in its own.
class Environment {
 public:
  virtual ~Environment() = default;
  // The raw bytes of the variable, or none when it is unset.
  virtual std::optional<std::string> get(const char* name) const = 0;
};

const Environment& process_environment();

// Where the LAN-address probe connects its UDP socket; the answer is the
// socket's local address, or none when the socket cannot be made or
// connected. Production connects to 192.0.2.1:80 (reserved for
// documentation); tests aim at loopback or a private-range address.
using LocalAddressProbe = std::function<std::optional<kovan::net::SocketAddress>()>;

// The probe of a UDP socket bound to 0.0.0.0:0 and connected to `target`
// (an IPv4 literal) and `port`. Sends nothing.
LocalAddressProbe udp_local_address_probe(std::string target, uint16_t port);
const LocalAddressProbe& default_lan_probe();

// The trimmed value of TOVIK_ADVERTISE_HOST when it is set, valid UTF-8 and
// not blank (Unicode white space trimmed at both ends); else none.
std::optional<std::string> advertise_host_setting(const Environment& env = process_environment());

// True exactly when `advertise_host_setting` gives a value.
bool is_containerized(const Environment& env = process_environment());

// A local address as the host to advertise: none for 0.0.0.0, 127.0.0.0/8,
// :: and ::1, otherwise its address text without the port.
std::optional<std::string> lan_host_of(const kovan::net::SocketAddress& local);

// The advertised setting when there is one, else the probe's local address
// through `lan_host_of`; none when both fail.
std::optional<std::string> advertised_lan_host(const Environment& env = process_environment(),
                                               const LocalAddressProbe& probe = default_lan_probe());

// The running network view's server, defined by the network view itself.
class LanViewServer;

// The network view slot: holds the running view's server, empty while the
// view is off. Filled and emptied only by the network view's start and stop.
inline kovan::Mutex<std::shared_ptr<LanViewServer>> LAN_VIEW_SERVER;

// True while `LAN_VIEW_SERVER` holds a server.
bool lan_view_running();

}  // namespace kovan_gateway::api

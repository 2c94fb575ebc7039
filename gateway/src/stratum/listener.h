// The Stratum listener: binds stratum.listen_addr:stratum.listen_port, then
// accepts miners for the life of the process on its "stratum-listener"
// thread and starts one "stratum-client" thread per admitted connection. It
// closes new connections without a reply while the server refuses (the pool
// is away under orvel.pooled_mining_only) or while stratum.max_clients
// connections are registered.
//
// Also the listen candidates of a host and port, shared with the dashboard
// servers, and the start-up step that raises the open-files limit so that a
// thousand miners do not run the process out of descriptors.
//
// Thread-safety: `run_stratum_listener` runs on its own thread and touches
// the server only through its atomics and the registry lock (held only to
// read the count). The other functions are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/helpers.h"
#include "net/socket.h"
#include "stratum/server.h"
#include "util/clock.h"
#include "util/result.h"

namespace kovan_gateway::stratum {

inline constexpr const char* kStratumTarget = "kovan_gateway::stratum";

// The stack of one "stratum-client" thread. The deepest path (a block
// submission through libcurl, TLS included) uses a small part of it; below
// the 2 MiB of a huge page, a miner's stack can never be backed by one.
inline constexpr size_t kClientStackBytes = size_t{512} << 10;

// The addresses to try, in order: "host:port" for a given host ("[v6]:port"
// for an IPv6 literal), else "[::]:port" then "0.0.0.0:port"; the same list
// the dashboard servers bind from.
using kovan::http::listen_candidates;

// A listening socket on the first candidate that binds (each candidate's
// addresses tried in turn), or the last failure as "{candidate}: {error}"
// (empty when there was no candidate). Listeners use SO_REUSEADDR.
kovan::Result<kovan::net::OwnedFd, std::string> bind_stratum_listener(std::string_view host, uint16_t port);

// Closes refused connections and tells the operator at most once per 5 s.
class RefusalLog {
 public:
  // Counts one refused connection; true when the warning is due now.
  bool refuse(kovan::SteadyTime now);
  uint64_t refused() const { return refused_; }

 private:
  uint64_t refused_ = 0;
  std::optional<kovan::SteadyTime> last_warning_;
};

// What the listener does with one accepted socket: closes it while the
// server refuses, is full, or has as many connections as its descriptor
// budget allows (a warning at most every 5 s), else hands it to a new
// "stratum-client" thread.
void admit_connection(const StratumServerPtr& server, kovan::net::OwnedFd socket, RefusalLog& refusals);

// Descriptors one miner connection holds: its socket and its poller.
inline constexpr uint64_t kDescriptorsPerMiner = 2;
// Descriptors kept beyond the miners' for everything else: the node client's
// kept and concurrent connections, the pool link, the dashboard and its
// connections, the log and the other files, the listener and the standard
// streams; more for each extra node blocks are submitted to.
inline constexpr uint64_t kReservedDescriptors = 96;
inline constexpr uint64_t kReservedPerExtraNode = 6;

// The most miners an open-files limit leaves room for, with the reserve
// for `extra_nodes`; 0 when the reserve alone does not fit.
uint64_t miner_budget(uint64_t open_files_limit, size_t extra_nodes);

// Serves an already bound listening socket for ever: logs the bound address,
// sets the server's `listening` flag and accepts. Returns only when the
// bound address cannot be read, with that error's text.
std::string serve_stratum_listener(const StratumServerPtr& server, kovan::net::OwnedFd listener);

// Body of "stratum-listener": binds, then serves. A failed bind logs
// "stratum listener: {}" (target "kovan_gateway") and ends the process
// with 1. Never returns.
[[noreturn]] void run_stratum_listener(const StratumServerPtr& server);

// Body of "stratum-client": serves the connection; an end by a protocol
// error is logged at info.
void run_stratum_client(const StratumServerPtr& server, kovan::net::OwnedFd socket);

// Raises this process's open-files soft limit to its hard limit. Called once
// at start-up; returns the new soft limit, or the system's error text.
kovan::Result<uint64_t, std::string> raise_open_files_limit();

}  // namespace kovan_gateway::stratum

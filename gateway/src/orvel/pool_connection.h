// One connection to the pool: resolve, connect, the sealed hello and the
// pool's answer over a blocking socket, then the session loop over the
// resulting polled stream until it ends.
//
// Thread-safety: runs on the one "orvel" thread; it takes the pool link's
// resume-record and session-waker locks one at a time, each for a copy or a
// store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/socket.h"
#include "orvel/session.h"
#include "orvel/shared.h"
#include "util/clock.h"
#include "util/io_error.h"
#include "util/result.h"

namespace kovan_gateway::orvel {

// Exactly n bytes from a connected blocking socket (with a short receive
// timeout), failing once more than `timeout` has passed since `start`:
// TimedOut "read exceeded its deadline", UnexpectedEof "connection closed",
// or the system's error.
kovan::Result<std::vector<uint8_t>, kovan::IoError> read_exact_before(int fd, size_t n, kovan::SteadyTime start,
                                                                      std::chrono::nanoseconds timeout,
                                                                      const kovan::Clock& clock);

// A connection to the first of the pool's addresses (in resolver order)
// that accepts; each refusal is logged at debug level. The last address's
// error when none accepts, or an Other error for an empty list.
kovan::Result<kovan::net::OwnedFd, kovan::IoError> connect_first(
    const std::vector<kovan::net::SocketAddress>& addresses, std::chrono::milliseconds timeout);

// One connection: resolve, connect, hello, the pool's answer, then the
// session loop until it ends. Ok only when the settings generation moved.
kovan::Result<kovan::Unit, SessionError> connect_pool_session(const SessionSettings& settings,
                                                              const OrvelSharedPtr& shared, const Identity& identity,
                                                              uint64_t generation, const SessionTiming& timing = {});

}  // namespace kovan_gateway::orvel

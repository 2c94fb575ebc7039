// The "orvel" thread: connect, run the session, reset the session state,
// count the failure, back off, again, for the life of the process.
//
// Thread-safety: runs on the one "orvel" thread; it meets the rest of the
// gateway only through `OrvelShared`.
#pragma once

#include <cstdint>
#include <optional>

#include "orvel/session.h"
#include "orvel/shared.h"

namespace kovan_gateway::orvel {

// The reconnect loop of the "orvel" thread: connect, run the session, reset
// the session state, count the failure, back off, again. `rounds` bounds the
// number of connections for tests; none runs for ever.
void run_orvel_connections(const OrvelSharedPtr& shared, const Identity& identity, const SessionTiming& timing,
                           std::optional<uint64_t> rounds);

// Body of the "orvel" thread; never returns. Reads kTimingEnvVar once.
[[noreturn]] void run_orvel_thread(OrvelSharedPtr shared, Identity identity);

}  // namespace kovan_gateway::orvel

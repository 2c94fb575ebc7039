// The gateway's long-term identity on the pool link and its key file
// "orvel_gateway_identity.key" beside the configuration file: loaded at start,
// created on first use, and set aside when it is not a key file. Always
// yields a key set: when the file cannot be read or written the gateway runs
// with a temporary identity and says so.
//
// Runs once on the main thread at start-up; not meant for concurrent calls
// on the same path.
#pragma once

#include <string>
#include <string_view>

#include "orvel/client/identity.h"
#include "util/clock.h"

namespace kovan_gateway {

using Identity = kovan::orvel::Identity;

inline constexpr const char* kIdentityFileName = "orvel_gateway_identity.key";

// The key path for a configuration path: its last component replaced by the
// key file name (a bare file name gives the name alone, in the working
// directory).
std::string identity_path_beside(std::string_view config_path);

// The path with the extension of its file name (the part after the last '.')
// replaced, or added when there is none.
std::string with_extension(std::string_view path, std::string_view extension);

// Loads the key file, or creates it (mode 0600, written under "<name>.key.new"
// and renamed into place), or moves a file of the wrong size aside to
// "<name>.key.invalid-<unix seconds>" and creates a new one. Logs what it did
// (target "kovan_gateway::identity").
Identity load_or_create_identity(const std::string& path, const kovan::Clock& clock = kovan::SystemClock::instance());

}  // namespace kovan_gateway

// Facts about the running install that several dashboard parts read. Here:
// whether it is a container install (`is_containerized`). A container install
// is told by one environment variable, TOVIK_ADVERTISE_HOST, which the app
// platforms set to the host they advertise; nothing else is detected. Such an
// install is updated by its app store, never by the gateway's updater.
//
// The environment sits behind a small seam so tests can set the variable.
// Read afresh at every call, no state; safe from any thread.
#pragma once

#include <optional>
#include <string>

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

// The trimmed value of TOVIK_ADVERTISE_HOST when it is set, valid UTF-8 and
// not blank (Unicode white space trimmed at both ends); else none.
std::optional<std::string> advertise_host_setting(const Environment& env = process_environment());

// True exactly when `advertise_host_setting` gives a value.
bool is_containerized(const Environment& env = process_environment());

}  // namespace kovan_gateway::api

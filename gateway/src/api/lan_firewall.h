// The firewall rule that lets devices of the local subnet reach the network
// view: an inbound rule "Tovik-QEN-LAN-View" made with the system's netsh
// tool. The rule is always deleted first (so a changed port or program path
// never leaves a stale rule), then added again when the view goes on.
//
// netsh is the program of that name found on PATH, started with the rule's
// argument text as its one argument, unchanged (nothing is quoted or escaped
// on the way, and no shell sees it). Where no netsh exists (Linux) the status
// text says so and the operator opens the port by hand; the view is started
// by its caller either way. A netsh that does not finish within
// kNetshTimeout is stopped and counts as failed, so the dashboard's request
// thread is never held by it.
//
// Runs on the dashboard's "api" thread and once at start-up; keeps no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kovan_gateway::api {

inline constexpr std::string_view kLanFirewallRule = "Tovik-QEN-LAN-View";
inline constexpr std::chrono::seconds kNetshTimeout{30};

// Runs netsh with one argument text: none on success, else the error text.
using NetshRunner = std::function<std::optional<std::string>(const std::string& arguments)>;

// The running program's path, or the error text.
using ProgramPathSource = std::function<kovan::Result<std::string, std::string>()>;

// The argument texts of the two netsh calls.
std::string netsh_delete_rule_text();
std::string netsh_add_rule_text(uint16_t port, std::string_view program_path);

// The error of a netsh run that ended with `exit_code` and printed
// `standard_output`: none for exit code 0, else the first line that is not
// blank (trimmed; invalid UTF-8 replaced), or "netsh failed".
std::optional<std::string> netsh_outcome(int exit_code, std::string_view standard_output);

// netsh found on `search_path` (a PATH value) run with `arguments`. Errors:
// "could not run netsh: {system error}" when it is missing or cannot be
// started, else `netsh_outcome`'s.
std::optional<std::string> run_netsh(const std::string& arguments, std::string_view search_path);
// The same over this process's PATH.
std::optional<std::string> run_netsh(const std::string& arguments);

// /proc/self/exe as text (invalid UTF-8 replaced).
kovan::Result<std::string, std::string> running_program_path();

// Deletes the rule (its outcome ignored: a missing rule is no error); with
// `add` set, adds it again for `port` and the running program. "ok", or
// "failed: {}" with the reason.
std::string open_lan_firewall(bool add, uint16_t port, const NetshRunner& netsh, const ProgramPathSource& program);
// The same with the real netsh and program path.
std::string open_lan_firewall(bool add, uint16_t port);

}  // namespace kovan_gateway::api

/*
 * Builds the two netsh argument texts, runs netsh with them and turns the results into one status
 * text. open_lan_firewall drives the sequence through two callables, so it can run without a real
 * netsh; the short overload plugs in run_netsh and running_program_path. Errors travel as optional
 * text, where none means success.
 */
#include "api/lan_firewall.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "update/request.h"
#include "util/process.h"
#include "util/text.h"
#include "util/utf8_lossy.h"

namespace kovan_gateway::api {

namespace {

constexpr const char* kNetsh = "netsh";

}  // namespace

std::string netsh_delete_rule_text() {
  return fmt::format("advfirewall firewall delete rule name=\"{}\"", kLanFirewallRule);
}

std::string netsh_add_rule_text(uint16_t port, std::string_view program_path) {
  return fmt::format(
      "advfirewall firewall add rule name=\"{}\" dir=in action=allow protocol=TCP localport={} program=\"{}\" "
      "profile=private remoteip=localsubnet enable=yes",
      kLanFirewallRule, port, program_path);
}

std::optional<std::string> netsh_outcome(int exit_code, std::string_view standard_output) {
  // The exit code alone decides success; whatever was printed is then ignored.
  if (exit_code == 0) return std::nullopt;
  const std::string text = kovan::utf8_lossy(standard_output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = kovan::trim(rest.substr(0, end));
    if (!line.empty()) return std::string(line);
    // Has to come before the remove_prefix: with no line feed left, end + 1 wraps to 0, nothing
    // would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string("netsh failed");
}

std::optional<std::string> run_netsh(const std::string& arguments, std::string_view search_path) {
  const auto program = update::find_program(kNetsh, search_path);
  // A failed search sets no errno, so ENOENT is named here to give the usual system wording.
  if (!program) return fmt::format("could not run netsh: {}", std::strerror(ENOENT));
  auto run = kovan::run_for_output(*program, {kNetsh, arguments}, kNetshTimeout);
  if (!run) return fmt::format("could not run netsh: {}", run.error());
  return netsh_outcome(run->exit_code, run->standard_output);
}

std::optional<std::string> run_netsh(const std::string& arguments) {
  const char* path = std::getenv("PATH");
  // A string_view must not be made from a null pointer, so an unset PATH becomes an empty one.
  return run_netsh(arguments, path != nullptr ? path : "");
}

kovan::Result<std::string, std::string> running_program_path() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kovan::Err(ec.message());
  return kovan::utf8_lossy(exe.native());
}

std::string open_lan_firewall(bool add, uint16_t port, const NetshRunner& netsh, const ProgramPathSource& program) {
  (void)netsh(netsh_delete_rule_text());
  if (!add) return "ok";
  // Asked for only after the delete and only when adding. If the path cannot be read, the old rule
  // has already been dealt with and no new one is added.
  auto path = program();
  if (!path) return "failed: " + path.error();
  if (auto failure = netsh(netsh_add_rule_text(port, *path))) return "failed: " + *failure;
  return "ok";
}

std::string open_lan_firewall(bool add, uint16_t port) {
  return open_lan_firewall(
      add, port, [](const std::string& arguments) { return run_netsh(arguments); }, running_program_path);
}

}  // namespace kovan_gateway::api

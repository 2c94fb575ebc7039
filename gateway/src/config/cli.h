// The command line: kovan-gateway [--check-config] [--fetch-update PLATFORM]
// [--into DIR] [--min-serial MIN_SERIAL] [-c|--config CONFIG], each at most
// once and in any order, plus --help/-h and --version/-V. There are no
// positional arguments. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kovan_gateway::config {

inline constexpr const char* kCommandName = "kovan-gateway";
inline constexpr const char* kCommandAbout = "ORVEL Gateway for the Bitcoin Knots BLAKE2b hardfork";
inline constexpr const char* kDefaultConfigPath = "orvel_gateway_config.json";

struct Cli {
  bool check_config = false;
  std::optional<std::string> fetch_update;
  std::string into = ".";
  uint64_t min_serial = 0;
  std::string config = kDefaultConfigPath;
  bool operator==(const Cli&) const = default;
};

// What to print instead of running: help or version (exit 0, standard
// output) or a command-line error with the usage (exit 2, standard error).
struct CliExit {
  int code = 0;
  bool to_stderr = false;
  std::string text;  // ends with a line break
};

// `args` are the arguments after the program name; `version` is the text
// shown by --version ("0.1.29 (960e303aa514)").
kovan::Result<Cli, CliExit> parse_cli(const std::vector<std::string>& args, std::string_view version);

std::string cli_help();
std::string cli_usage();

}  // namespace kovan_gateway::config

/*
 * Parses the command line against one option table, which also supplies the help text and the
 * names in error messages. parse_cli walks the arguments once, finds the option, settles help and
 * version, rejects repeats, then takes a value from the same argument or the next one. Whatever
 * ends the run early, help and version included, comes back as a CliExit through the error side of
 * the result, so nothing is printed here.
 */
#include "config/cli.h"

#include <fmt/format.h>

#include <charconv>

namespace kovan_gateway::config {

namespace {

// The numeric values index `seen` in parse_cli, so a new enumerator needs that array enlarged.
enum class OptionId : uint8_t { CheckConfig, FetchUpdate, Into, MinSerial, Config, Help, Version };

struct Option {
  OptionId id;
  const char* long_name;
  char short_name;         // 0: none
  const char* value_name;  // nullptr: a flag
  const char* help;
  const char* default_text;  // nullptr: none shown
};

// The order here is the order of the help rows; lookups compare names and do not depend on it.
const Option kOptions[] = {
    {OptionId::CheckConfig, "check-config", 0, nullptr,
     "Validate configuration and payout address without connecting or starting mining", nullptr},
    {OptionId::FetchUpdate, "fetch-update", 0, "PLATFORM",
     "Used by the Tovik updater only: download and verify the signed release for linux|windows", nullptr},
    {OptionId::Into, "into", 0, "DIR", "Directory the verified package is saved in (with --fetch-update)", "."},
    {OptionId::MinSerial, "min-serial", 0, "MIN_SERIAL",
     "Refuse a signed release older than this serial (with --fetch-update)", "0"},
    {OptionId::Config, "config", 'c', "CONFIG", "", kDefaultConfigPath},
    {OptionId::Help, "help", 'h', nullptr, "Print help", nullptr},
    {OptionId::Version, "version", 'V', nullptr, "Print version", nullptr},
};

std::string option_display(const Option& o) {
  if (o.value_name) return fmt::format("--{} <{}>", o.long_name, o.value_name);
  return fmt::format("--{}", o.long_name);
}

// cli_usage() ends with its own line break, so the one after it in the format leaves a blank line
// before the hint.
CliExit usage_error(std::string message) {
  return CliExit{2, true, fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, cli_usage())};
}

// Decimal digits only: no sign, no blanks, no prefix.
std::optional<std::string> parse_u64(std::string_view text, uint64_t& out) {
  // The return value is the reason for failure; nullopt means that `out` was set.
  if (text.empty()) return "cannot parse integer from empty string";
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The text is known to be all digits by now, so overflow is the failure left:
  // 18446744073709551615 fits and one more does not.
  if (ec != std::errc() || ptr != text.data() + text.size()) return "number too large to fit in target type";
  return std::nullopt;
}

const Option* find_long(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.long_name) return &o;
  }
  return nullptr;
}

const Option* find_short(char c) {
  for (const auto& o : kOptions) {
    if (o.short_name != 0 && o.short_name == c) return &o;
  }
  return nullptr;
}

}  // namespace

std::string cli_usage() { return fmt::format("Usage: {} [OPTIONS]\n", kCommandName); }

std::string cli_help() {
  std::string out = fmt::format("{}\n\n{}\nOptions:\n", kCommandAbout, cli_usage());
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const auto& o : kOptions) {
    // Four blanks take the place of "-c, " so that the long names line up.
    std::string left = o.short_name ? fmt::format("-{}, ", o.short_name) : "    ";
    left += option_display(o);
    std::string right = o.help;
    if (o.default_text) right += fmt::format("{}[default: {}]", right.empty() ? "" : " ", o.default_text);
    // The widest left column is known only after all rows are built, hence the second loop for the
    // output.
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  for (const auto& [left, right] : rows) {
    out += fmt::format("  {:<{}}  {}\n", left, width, right);
  }
  return out;
}

kovan::Result<Cli, CliExit> parse_cli(const std::vector<std::string>& args, std::string_view version) {
  Cli cli;
  // One flag for each OptionId, indexed by its value.
  bool seen[7] = {};
  bool only_positionals = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The length test also catches an empty argument and a lone "-", neither of which can be an
    // option.
    if (only_positionals || arg.size() < 2 || arg[0] != '-') {
      return kovan::Err(usage_error(fmt::format("unexpected argument '{}' found", arg)));
    }
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    const Option* opt = nullptr;
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      std::string_view body = std::string_view(arg).substr(2);
      size_t eq = body.find('=');
      // Splits at the first '=' only, so "--config=a=b.json" yields the value "a=b.json". Without
      // '=', `eq` is npos and the whole body is the name.
      opt = find_long(body.substr(0, eq));
      if (!opt) return kovan::Err(usage_error(fmt::format("unexpected argument '{}' found", arg)));
      if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));
    } else {
      opt = find_short(arg[1]);
      if (!opt) return kovan::Err(usage_error(fmt::format("unexpected argument '-{}' found", arg[1])));
      // "-cFILE" and "-c=FILE" carry the value; after -h or -V the rest of
      // a cluster does not matter.
      if (arg.size() > 2 && opt->value_name) {
        std::string_view rest = std::string_view(arg).substr(2);
        // `rest` has at least one character here. "-c=" leaves an empty inline value, which counts
        // as given and does not pull in the next argument.
        if (rest[0] == '=') rest.remove_prefix(1);
        inline_value = std::string(rest);
      }
    }
    // Help and version return before the repeat check and before later arguments are read, but an
    // error in an earlier argument has already returned.
    switch (opt->id) {
      case OptionId::Help:
        return kovan::Err(CliExit{0, false, cli_help()});
      case OptionId::Version:
        return kovan::Err(CliExit{0, false, fmt::format("{} {}\n", kCommandName, version)});
      case OptionId::CheckConfig:
      case OptionId::FetchUpdate:
      case OptionId::Into:
      case OptionId::MinSerial:
      case OptionId::Config:
        break;
    }
    auto index = static_cast<size_t>(opt->id);
    // The short and long forms share an id, so "-c a --config b" is a repeat.
    if (seen[index]) {
      return kovan::Err(
          usage_error(fmt::format("the argument '{}' cannot be used multiple times", option_display(*opt))));
    }
    seen[index] = true;
    if (!opt->value_name) {
      if (inline_value) {
        return kovan::Err(usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                  *inline_value, option_display(*opt))));
      }
      // Help and version have returned above, so check-config is the one flag that gets here;
      // another flag would need a case of its own.
      cli.check_config = true;
      continue;
    }
    std::string value;
    // An inline value is taken as it is, even with a leading dash. A separate one may be empty or
    // "-", but anything else starting with a dash is left alone and the value reported as missing.
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size() && (args[i + 1] == "-" || args[i + 1].empty() || args[i + 1][0] != '-')) {
      // Advancing `i` consumes the value, so the loop does not read it again as an argument.
      value = args[++i];
    } else {
      return kovan::Err(
          usage_error(fmt::format("a value is required for '{}' but none was supplied", option_display(*opt))));
    }
    switch (opt->id) {
      case OptionId::FetchUpdate:
        cli.fetch_update = std::move(value);
        break;
      case OptionId::Into:
        cli.into = std::move(value);
        break;
      case OptionId::MinSerial:
        // `value` is passed without a move because the error message still quotes it.
        if (auto why = parse_u64(value, cli.min_serial)) {
          return kovan::Err(
              usage_error(fmt::format("invalid value '{}' for '{}': {}", value, option_display(*opt), *why)));
        }
        break;
      case OptionId::Config:
        cli.config = std::move(value);
        break;
      case OptionId::CheckConfig:
      case OptionId::Help:
      case OptionId::Version:
        break;
    }
  }
  return cli;
}

}  // namespace kovan_gateway::config

// Command-line parsing: accepted forms, help and version, and the errors
// that end the process with 2.
#include "config/cli.h"

#include <gtest/gtest.h>

namespace kovan_gateway::config {
namespace {

// Fixes the version text so that the --version output can be compared in full.
kovan::Result<Cli, CliExit> parse(std::vector<std::string> args) { return parse_cli(args, "0.1.29 (abcdef012345)"); }

// The comparison with Cli{} alone would still pass if a default changed in the struct, so the
// values are spelled out as well.
TEST(Cli, Defaults) {
  auto r = parse({});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Cli{});
  EXPECT_FALSE(r->check_config);
  EXPECT_FALSE(r->fetch_update);
  EXPECT_EQ(r->into, ".");
  EXPECT_EQ(r->min_serial, 0u);
  EXPECT_EQ(r->config, "orvel_gateway_config.json");
}

// Covers the ways to attach a value: next argument, glued to the short name, and after '='. Also
// pinned are a value containing '=', a lone "-" as a value, the largest 64-bit serial, leading
// zeros read as decimal (0042 is 42), and a trailing "--" with nothing after it.
TEST(Cli, AcceptedForms) {
  // `want` is filled by position, so the initialisers follow the member order of Cli:
  // check_config, fetch_update, into, min_serial, config. Reordering those members breaks this
  // table.
  struct Case {
    std::vector<std::string> args;
    Cli want;
  } cases[] = {
      {{"--check-config"}, {true, std::nullopt, ".", 0, "orvel_gateway_config.json"}},
      {{"-c", "a.json"}, {false, std::nullopt, ".", 0, "a.json"}},
      {{"-ca.json"}, {false, std::nullopt, ".", 0, "a.json"}},
      {{"-c=a.json"}, {false, std::nullopt, ".", 0, "a.json"}},
      {{"--config=a=b.json"}, {false, std::nullopt, ".", 0, "a=b.json"}},
      {{"--config", "-"}, {false, std::nullopt, ".", 0, "-"}},
      {{"--fetch-update", "linux", "--into", "/tmp/x", "--min-serial", "18446744073709551615", "--check-config"},
       {true, "linux", "/tmp/x", UINT64_MAX, "orvel_gateway_config.json"}},
      {{"--min-serial=0042", "--"}, {false, std::nullopt, ".", 42, "orvel_gateway_config.json"}},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // The message uses args[0], so a case here needs at least one argument; the error text is read
    // only when the parse has failed.
    ASSERT_TRUE(r) << c.args[0] << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.args[0];
  }
}

TEST(Cli, HelpAndVersionGoToStandardOutputWithZero) {
  // The last list shows that help still wins after a valid option has been accepted.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"--check-config", "-h"}}) {
    auto r = parse(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 0);
    EXPECT_FALSE(r.error().to_stderr);
    EXPECT_EQ(r.error().text, cli_help());
  }
  // cli_help() returns by value; binding it to a const reference keeps the string alive to the end
  // of the test.
  const std::string& help = cli_help();
  for (const char* needle :
       {"ORVEL Gateway for the Bitcoin Knots BLAKE2b hardfork", "Usage: kovan-gateway [OPTIONS]", "--check-config",
        "Validate configuration and payout address without connecting or starting mining", "--fetch-update <PLATFORM>",
        "Used by the Tovik updater only: download and verify the signed release for linux|windows", "--into <DIR>",
        "Directory the verified package is saved in (with --fetch-update) [default: .]", "--min-serial <MIN_SERIAL>",
        "Refuse a signed release older than this serial (with --fetch-update) [default: 0]", "-c, --config <CONFIG>",
        "[default: orvel_gateway_config.json]", "-h, --help", "-V, --version"}) {
    // Looks for fragments rather than the whole text, so the column padding between names and
    // descriptions may change freely.
    EXPECT_NE(help.find(needle), std::string::npos) << needle;
  }
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"-V"}}) {
    auto r = parse(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 0);
    EXPECT_EQ(r.error().text, "kovan-gateway 0.1.29 (abcdef012345)\n");
  }
}

// The dash cases differ by form: "--min-serial -5" fails as a missing value because a separate
// argument starting with a dash is not taken, while "--min-serial=-5" reaches the digit check.
// "+5" has no dash, so it is taken and then refused as a number. 18446744073709551616 is one above
// the 64-bit maximum.
TEST(Cli, ErrorsGoToStandardErrorWithTwo) {
  // `first_line` is the message up to, but not including, its first line break.
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"my.json"}, "error: unexpected argument 'my.json' found"},
      {{"--", "my.json"}, "error: unexpected argument 'my.json' found"},
      {{"-"}, "error: unexpected argument '-' found"},
      {{"--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"-x"}, "error: unexpected argument '-x' found"},
      {{"--Config", "a"}, "error: unexpected argument '--Config' found"},
      {{"--config"}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"--into", "--check-config"}, "error: a value is required for '--into <DIR>' but none was supplied"},
      {{"--min-serial", "-5"}, "error: a value is required for '--min-serial <MIN_SERIAL>' but none was supplied"},
      {{"--min-serial=-5"}, "error: invalid value '-5' for '--min-serial <MIN_SERIAL>': invalid digit found in string"},
      {{"--min-serial", "+5"},
       "error: invalid value '+5' for '--min-serial <MIN_SERIAL>': invalid digit found in string"},
      {{"--min-serial", "0x10"},
       "error: invalid value '0x10' for '--min-serial <MIN_SERIAL>': invalid digit found in string"},
      {{"--min-serial", ""},
       "error: invalid value '' for '--min-serial <MIN_SERIAL>': cannot parse integer from empty string"},
      {{"--min-serial", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--min-serial <MIN_SERIAL>': number too large to fit in "
       "target type"},
      {{"-c", "a", "--config", "b"}, "error: the argument '--config <CONFIG>' cannot be used multiple times"},
      {{"--check-config", "--check-config"}, "error: the argument '--check-config' cannot be used multiple times"},
      {{"--check-config=yes"}, "error: unexpected value 'yes' for '--check-config' found; no more were expected"},
      // An error before --help wins.
      {{"--bogus", "--help"}, "error: unexpected argument '--bogus' found"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r) << c.first_line;
    EXPECT_EQ(r.error().code, 2) << c.first_line;
    EXPECT_TRUE(r.error().to_stderr);
    const std::string& text = r.error().text;
    // Compares just the first line exactly; the usage that follows is looked for separately below.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    EXPECT_NE(text.find("Usage: kovan-gateway [OPTIONS]"), std::string::npos);
  }
}

}  // namespace
}  // namespace kovan_gateway::config

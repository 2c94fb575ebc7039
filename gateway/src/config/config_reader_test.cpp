// The configuration reader: what it reads, and the exact message and
// position of every way a document can be wrong.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "config/config.h"
#include "config/json_reader.h"

namespace kovan_gateway::config {
namespace {

// Feeds JSON text to deserialize_config and compares either the exact error text or the resulting
// Config. Failure tests run tables of ErrorCase through read_error, which turns an unexpected
// success into "<ok>" so that it shows up as a plain mismatch. Success tests go through read_ok
// and then look at single members or compare the whole record with the defaults. A seeded mutation
// test covers damaged documents in bulk, and the last two tests check the number formatting
// helpers on their own.
std::string read_error(std::string_view json) {
  auto r = deserialize_config(json);
  if (r) return "<ok>";
  return r.error();
}

// A failed read is recorded without stopping the test, and an empty Config is returned so the
// caller can go on. Checks that index into a list therefore need an ASSERT on its size first.
Config read_ok(std::string_view json) {
  auto r = deserialize_config(json);
  EXPECT_TRUE(r) << json << " -> " << (r ? "" : r.error());
  return r ? std::move(r).value() : Config{};
}

// The document is a std::string and not a literal because some cases are built at run time, such
// as the one with 100000 opening brackets.
struct ErrorCase {
  std::string json;
  std::string message;
};

TEST(ConfigReader, SyntaxErrors) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{}\xff", "trailing characters at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{\"bitcoind\":{", "EOF while parsing an object at line 1 column 13"},
      {"{\"bitcoind\":[", "EOF while parsing a list at line 1 column 13"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":\"abc", "EOF while parsing a string at line 1 column 9"},
      {"{\"a\":\"\\x\"}", "invalid escape at line 1 column 8"},
      {"{\"a\":\"\\u12", "EOF while parsing a string at line 1 column 10"},
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
      // A skipped string stops at the control character itself, a read one
      // just past it.
      {"{\"a\":\"x\ty\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"mining\":{\"pool_address\":\"x\ty\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 29"},
      {"{\"mining\":{\"pool_address\":\"x\ny\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"mining\":{\"pool_address\":\"\xff\"}}", "invalid unicode code point at line 1 column 29"},
      {"{\"mining\":{\"pool_address\":\"\\udc00\"}}", "lone leading surrogate in hex escape at line 1 column 33"},
      {"{\"mining\":{\"pool_address\":\"\\ud800x\"}}", "unexpected end of hex escape at line 1 column 34"},
      {"{\"mining\":{\"pool_address\":\"\\ud800\\u0041\"}}",
       "lone leading surrogate in hex escape at line 1 column 39"},
      {"{\"mining\":{\"pool_address\":\"\\u12\"}}", "invalid escape at line 1 column 33"},
      // Skipped values: syntax only, any depth.
      {"{\"x\":[1,]}", "expected value at line 1 column 9"},
      {"{\"x\":{\"a\":1,}}", "key must be a string at line 1 column 13"},
      {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"{\"x\":{\"a\" 1}}", "expected `:` at line 1 column 11"},
      {"{\"x\":{\"a\":1", "EOF while parsing an object at line 1 column 11"},
      {"{\"x\":01}", "invalid number at line 1 column 7"},
      {"{\"x\":-}", "invalid number at line 1 column 7"},
      {"{\"x\":1.}", "invalid number at line 1 column 8"},
      {"{\"x\":" + std::string(100000, '['), "EOF while parsing a list at line 1 column 100005"},
      // Positions count lines and the bytes of the last one.
      {"{\n  \"api\": {\n    \"listen_port\": 70000\n  }\n}",
       "invalid value: integer `70000`, expected u16 at line 3 column 24"},
  };
  // The document is printed with a mismatch, since the loop would otherwise not show which case
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.json), c.message) << c.json;
  }
}

// "invalid type" means the wrong kind of value, "invalid value" an integer outside the field's
// range. A fraction or exponent makes a number floating point even when it is whole, so 1e2 is
// reported as `100.0`; an integer too large for 64 bits is treated the same way and shows as
// `1e20`. Scalars are reported after their last byte, but arrays and objects before their opening
// bracket: [1] for listen_port gives column 22, the byte count up to and including the colon.
TEST(ConfigReader, TypeAndRangeErrors) {
  const ErrorCase cases[] = {
      {"null", "invalid type: null, expected struct Config at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct Config at line 1 column 3"},
      {"{\"bitcoind\":null}", "invalid type: null, expected struct Bitcoind at line 1 column 16"},
      {"[null]", "invalid type: null, expected struct Bitcoind at line 1 column 5"},
      {"{\"stratum\":true}", "invalid type: boolean `true`, expected struct Stratum at line 1 column 15"},
      {"{\"stratum\":{\"listen_port\":70000}}", "invalid value: integer `70000`, expected u16 at line 1 column 31"},
      {"{\"stratum\":{\"vardiff_min\":-1}}", "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {"{\"stratum\":{\"trust_proxy\":9223372036854775808}}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 45"},
      {"{\"logger\":{\"log_level_console\":256}}", "invalid value: integer `256`, expected u8 at line 1 column 34"},
      {"{\"mining\":{\"coinbase_unique_id\":4294967296}}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
      {"{\"bitcoind\":{\"work_update_seconds\":40.0}}",
       "invalid type: floating point `40.0`, expected u64 at line 1 column 39"},
      {"{\"bitcoind\":{\"work_update_seconds\":\"40\"}}",
       "invalid type: string \"40\", expected u64 at line 1 column 39"},
      {"{\"bitcoind\":{\"work_update_seconds\":1e2}}",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 38"},
      {"{\"bitcoind\":{\"work_update_seconds\":1.5e-7}}",
       "invalid type: floating point `1.5e-7`, expected u64 at line 1 column 41"},
      {"{\"bitcoind\":{\"work_update_seconds\":100000000000000000000}}",
       "invalid type: floating point `1e20`, expected u64 at line 1 column 56"},
      {"{\"bitcoind\":{\"work_update_seconds\":-0}}",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 37"},
      {"{\"bitcoind\":{\"notify_fallback\":1}}", "invalid type: integer `1`, expected a boolean at line 1 column 32"},
      {"{\"bitcoind\":{\"notify_fallback\":null}}", "invalid type: null, expected a boolean at line 1 column 35"},
      {"{\"logger\":{\"log_rotate_daily\":\"yes\"}}",
       "invalid type: string \"yes\", expected a boolean at line 1 column 35"},
      {"{\"api\":{\"listen_port\":1e400}}", "number out of range at line 1 column 27"},
      {"{\"api\":{\"listen_port\":-}}", "invalid number at line 1 column 24"},
      {"{\"api\":{\"listen_port\":1.}}", "invalid number at line 1 column 25"},
      {"{\"api\":{\"listen_port\":01}}", "invalid number at line 1 column 24"},
      {"{\"api\":{\"listen_port\":\"a\\nb\"}}", "invalid type: string \"a\\nb\", expected u16 at line 1 column 28"},
      {"{\"api\":{\"listen_port\":[1]}}", "invalid type: sequence, expected u16 at line 1 column 22"},
      {"{\"api\":{\"listen_addr\":{}}}", "invalid type: map, expected a string at line 1 column 22"},
      {"{\"stratum\":{\"sia4_useragents\":\"obelisk\"}}",
       "invalid type: string \"obelisk\", expected a sequence at line 1 column 39"},
      {"{\"stratum\":{\"sia4_useragents\":[\"a\",1]}}",
       "invalid type: integer `1`, expected a string at line 1 column 36"},
      {"{\"extra_block_submissions\":[\"http://a\"]}",
       "invalid type: string \"http://a\", expected a sequence at line 1 column 38"},
      {"{\"stratum\":{\"username_modifiers\":[]}}", "invalid type: sequence, expected an object at line 1 column 33"},
      {"{\"stratum\":{\"username_modifiers\":{\"m\":5}}}",
       "invalid type: integer `5`, expected an object at line 1 column 39"},
      {"{\"stratum\":{\"username_modifiers\":{\"m\":{\"a\":\"1\"}}}}",
       "invalid type: string \"1\", expected f64 at line 1 column 46"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.json), c.message) << c.json;
  }
}

// The position is the end of the repeated key. For rpcurl, the text up to and including the comma
// is 26 bytes and the quoted key adds 8, giving column 34.
TEST(ConfigReader, RepeatedKeysAreRefusedAtTheKey) {
  const ErrorCase cases[] = {
      {"{\"bitcoind\":{\"rpcurl\":\"a\",\"rpcurl\":\"b\"}}", "duplicate field `rpcurl` at line 1 column 34"},
      {"{\"bitcoind\":{},\"bitcoind\":{}}", "duplicate field `bitcoind` at line 1 column 25"},
      // Blanks between the repeated key and its colon are part of the
      // position.
      {"{\"api\":{\"lan_view\":true,\"lan_view\" :false}}", "duplicate field `lan_view` at line 1 column 35"},
      // The value of the repeated key is never read.
      {"{\"api\":{\"lan_view\":true,\"lan_view\":[[[}}", "duplicate field `lan_view` at line 1 column 34"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.json), c.message) << c.json;
  }
  // Unknown keys may repeat: they are skipped.
  read_ok("{\"x\":1,\"x\":2}");
}

TEST(ConfigReader, SecretsNeverReachAMessage) {
  // A wrong-typed value is the case at risk, because the message normally quotes what it found;
  // the kind of value is still named, but its digits are masked.
  std::string e = read_error("{\"bitcoind\":{\"rpcpassword\":12345}}");
  EXPECT_EQ(e, "invalid type: integer `***`, expected a string at line 1 column 32");
  // The array form must mask as well: admin_password is the first member of Api, so the first
  // element is read as a secret.
  e = read_error("{\"api\":[-271.5]}");
  EXPECT_EQ(e, "invalid type: floating point `***`, expected a string at line 1 column 14");
  // urls is not a secret field, yet the user and password part of a URL inside the quoted text is
  // masked while the scheme and host stay visible.
  e = read_error("{\"extra_block_submissions\":{\"urls\":\"http://u:pw@h:1\"}}");
  EXPECT_EQ(e, "invalid type: string \"http://***@h:1\", expected a sequence at line 1 column 52");
}

// Skipped values are held to a looser standard than read ones: a lone surrogate escape, bytes that
// are not UTF-8 and a number beyond the range of a double all pass here, though a known field
// refuses each of them. Keys match by exact case, so Bitcoind is unknown and its value 5 raises no
// type error.
TEST(ConfigReader, EmptyFormsAndUnknownKeysGiveTheDefaults) {
  for (const char* json :
       {"{}", "[]", " {} \n\t\r", "{\"unknown\":[1,{\"a\":null,\"b\":\"\\ud800\"}],\"Bitcoind\":5}",
        "{\"bitcoind\":{},\"stratum\":[],\"orvel\":{\"pool_hosts\":1}}", "{\"x\":\"\xff\xfe\"}", "{\"x\":1e999}"}) {
    // The defaulted operator== compares every member, so a field added to a section is covered
    // without a change here.
    EXPECT_EQ(read_ok(json), config_default()) << json;
  }
  Config d = config_default();
  EXPECT_EQ(d.orvel.pool_host, "pool1.orvel.invalid");
  EXPECT_EQ(d.orvel.pool_host.size(), 19u);
  EXPECT_EQ(d.stratum.sia4_useragents, std::vector<std::string>{"obelisk"});
  // These two are filled by load_config, so they must still be empty when only the reader has run.
  EXPECT_TRUE(d.deferred.empty());
  EXPECT_TRUE(d.pool_script.empty());
}

// A skipper that called itself once per level would risk exhausting the stack at 200000 levels.
// Here the brackets are balanced, so the document must read successfully and not merely fail in an
// orderly way.
TEST(ConfigReader, DeepNestingInASkippedValueIsFine) {
  std::string json = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(read_ok(json), config_default());
}

// The document is a raw string literal, so the backslash escapes in it reach the JSON reader
// undecoded.
TEST(ConfigReader, ReadsValues) {
  Config c = read_ok(R"({
    "bitcoind": {"rpcurl": "http://127.0.0.1:8332", "rpc\u0075ser": "u", "work_update_seconds": 7,
                 "notify_fallback": false},
    "stratum": {"trust_proxy": -5, "vardiff_min": 18446744073709551615, "sia4_useragents": [],
                "username_modifiers": {"m": {"a": 0.5, "a": 1, "b": -2e-1}, "m": {}, "n": {}}},
    "mining": {"pool_address": "a\"b\\c\/\n\u00e9\ud83d\ude00", "coinbase_unique_id": 4294967295},
    "logger": {"log_rotate_daily": null, "log_level_console": 255},
    "orvel": {"always_pay_self": false, "pool_host": ""}
  })");
  EXPECT_EQ(c.bitcoind.rpcurl, "http://127.0.0.1:8332");
  EXPECT_EQ(c.bitcoind.rpcuser, "u");
  EXPECT_EQ(c.bitcoind.work_update_seconds, 7u);
  EXPECT_FALSE(c.bitcoind.notify_fallback);
  EXPECT_EQ(c.stratum.trust_proxy, -5);
  // The largest 64-bit value comes through unchanged: rounding vardiff_min to a power of two is
  // the work of load_config, not of the reader.
  EXPECT_EQ(c.stratum.vardiff_min, UINT64_MAX);
  // An explicit empty array overrides the default entry "obelisk"; leaving the key out would keep
  // it.
  EXPECT_TRUE(c.stratum.sia4_useragents.empty());
  // The file names m twice and n once, which makes three entries. Merging repeated names would
  // give two. The ASSERT protects the indexing below.
  ASSERT_EQ(c.stratum.username_modifiers.size(), 3u);
  const auto& m = c.stratum.username_modifiers[0];
  EXPECT_EQ(m.name, "m");
  ASSERT_EQ(m.targets.size(), 3u);
  // Both entries for a survive with their own weights, 0.5 and then 1, followed by b. The negative
  // weight of b is accepted because the reader does not judge weights.
  EXPECT_EQ(m.targets[0], (ModifierTarget{"a", 0.5}));
  EXPECT_EQ(m.targets[1], (ModifierTarget{"a", 1.0}));
  EXPECT_EQ(m.targets[2], (ModifierTarget{"b", -0.2}));
  EXPECT_EQ(c.stratum.username_modifiers[1].name, "m");
  EXPECT_TRUE(c.stratum.username_modifiers[1].targets.empty());
  EXPECT_EQ(c.stratum.username_modifiers[2].name, "n");
  EXPECT_EQ(c.mining.pool_address, "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(c.mining.coinbase_unique_id, 4294967295u);
  // null leaves the optional without a value, while the explicit false for always_pay_self below
  // is kept as a value. The two must stay distinct, since presence is what shows that the key was
  // set.
  EXPECT_FALSE(c.logger.log_rotate_daily.has_value());
  EXPECT_EQ(c.logger.log_level_console, 255);
  EXPECT_EQ(c.orvel.always_pay_self, std::optional<bool>(false));
  // An empty string counts as given and replaces the built-in host.
  EXPECT_EQ(c.orvel.pool_host, "");
  // Untouched keys and sections keep their defaults.
  EXPECT_EQ(c.orvel.pool_port, 28915);
  EXPECT_EQ(c.api, config_default().api);
}

TEST(ConfigReader, ArrayFormFillsInDeclarationOrder) {
  Config c = read_ok(R"({"stratum": ["0.0.0.0", 3333]})");
  EXPECT_EQ(c.stratum.listen_addr, "0.0.0.0");
  EXPECT_EQ(c.stratum.listen_port, 3333);
  // Changing just the two given members of a default record and comparing the whole proves that
  // the other 17 were left alone.
  Stratum rest = stratum_defaults();
  rest.listen_addr = "0.0.0.0";
  rest.listen_port = 3333;
  EXPECT_EQ(c.stratum, rest);

  // The document itself may be an array, and the forms can be mixed: an array for bitcoind, an
  // empty object for stratum and a short array for mining. The four sections after them are
  // missing and keep their defaults.
  c = read_ok(R"([["cookie", "user", "pass", "http://h:1", 9, false, "w"], {}, ["bc1q"]])");
  EXPECT_EQ(c.bitcoind.rpccookiefile, "cookie");
  EXPECT_EQ(c.bitcoind.rpcpassword, "pass");
  EXPECT_EQ(c.bitcoind.wallet_name, "w");
  EXPECT_EQ(c.mining.pool_address, "bc1q");

  // Too many values and a dangling comma are different errors: after the seventh value of
  // bitcoind, ",1" is trailing characters while ",]" is a trailing comma. The document level
  // follows the same rule, with an eighth section refused at its opening brace in column 23.
  const ErrorCase cases[] = {
      {R"({"bitcoind":["c","u","p","url",40,true,"w",1]})", "trailing characters at line 1 column 44"},
      {R"({"bitcoind":["c","u","p","url",40,true,"w",]})", "trailing comma at line 1 column 44"},
      {R"({"bitcoind":["c",]})", "trailing comma at line 1 column 18"},
      {R"({"bitcoind":["c" "u"]})", "expected `,` or `]` at line 1 column 18"},
      {"[{},{},{},{},{},{},{},{}]", "trailing characters at line 1 column 23"},
      {"[{},]", "trailing comma at line 1 column 5"},
      {"[{} {}]", "expected `,` or `]` at line 1 column 5"},
      {R"({"stratum":["",1,1,1,1,1,1,1,1,1,1,true,1,1,1,true,true,[],{},"x"]})",
       "trailing characters at line 1 column 63"},
  };
  for (const auto& e : cases) {
    EXPECT_EQ(read_error(e.json), e.message) << e.json;
  }
}

// Mutated documents never crash the reader, and every error carries its
// position.
TEST(ConfigReader, MutatedDocumentsGivePositionedErrors) {
  // The base mixes an object section, a full 19-value array section, a skipped section and nested
  // modifiers, so that edits land in each of the reader's paths.
  const std::string base = R"({"bitcoind":{"rpcurl":"http://h:1","work_update_seconds":40,"notify_fallback":true},
    "stratum":["0.0.0.0",3333,128,8,1024,-1,16384,8,8,8,120,true,15,7200,0,false,false,["a"],{"m":{"a":0.5}}],
    "junk":{"x":[1.5e3,-2,null,"\u00e9",{}]},"logger":{"log_rotate_daily":null},"mining":{"pool_address":"bc1q\n"}})";
  // The unedited text has to read; otherwise most rounds would stop at the same early error and
  // test little.
  ASSERT_TRUE(deserialize_config(base));
  // Mostly characters that carry meaning in JSON, plus a control character and a byte that cannot
  // occur in UTF-8.
  const char alphabet[] = "{}[]:,\"\\-+.eE0123456789 \ntfnul\x01\xff";
  // A fixed seed gives the same documents on every run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string doc = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    // The emptiness check keeps the modulo below from dividing by zero.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0:
          // sizeof counts the terminating zero of the literal, so one is taken off to keep it out
          // of the choice.
          doc[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          // Removes one to three bytes; erase stops at the end of the string when fewer are left.
          doc.erase(at, 1 + rng() % 3);
          break;
        default:
          doc.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
      }
    }
    auto r = deserialize_config(doc);
    // An edited document can still be valid, for instance after a changed digit, so success is
    // accepted and only the form of an error is checked.
    if (!r) {
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << doc;
    }
  }
}

// Whole numbers keep a ".0", which tells them from integers in a message. The cases pin where the
// exponent form starts: 1e15 is written out but 1e16 is not, and 1e-5 is written out but 1e-6 is
// not. Negative zero keeps its sign.
TEST(FloatText, MessageForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {40.0, "40.0"},    {0.0, "0.0"},         {-0.0, "-0.0"},
      {0.1, "0.1"},      {123.456, "123.456"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},    {1.5e16, "1.5e16"},   {0.0001, "0.0001"},
      {1e-5, "0.00001"}, {1e-6, "1e-6"},       {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},  {-2.5, "-2.5"},       {1.8446744073709552e19, "1.8446744073709552e19"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_message_text(c.v), c.text) << c.text;
}

// This form has no exponent and no ".0", however large or small the number: 1e21 is written with
// all its zeros. Rounding noise is kept and not hidden, so 0.1 + 0.2 gives 0.30000000000000004.
TEST(FloatText, PlainForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {50.0, "50"},
      {12.5, "12.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {(1 - 0.99998) * 100, "0.002000000000002"},
      {100.0, "100"},
      {-0.5, "-0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_plain_text(c.v), c.text) << c.text;
}

}  // namespace
}  // namespace kovan_gateway::config

// The written layout of the configuration file, and the member rules that
// keep the operator's key order through edits.
#include "settings/document.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kovan_gateway::settings {
namespace {

// A parse failure is recorded with its message and gives an empty string. That can never equal
// written text, which ends with at least a line feed, so the caller's comparison fails too.
std::string rewrite(std::string_view text) {
  auto doc = parse_config_document(text);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error());
  return doc ? pretty_config_json(*doc) : "";
}

// The input mixes what a hand edit may contain with values that need care when written: nested
// empty containers, an integer that fits only an unsigned 64-bit type, and escapes that have a
// shorter form.
TEST(PrettyConfigJson, WritesTheFixedLayout) {
  // Hand-written with CRLF line ends, a 2-space indent and blank lines.
  const std::string file =
      "{\r\n"
      "  \"bitcoind\": {\"rpcurl\": \"http://127.0.0.1:8332/\", \"work_update_seconds\": 40},\r\n"
      "\r\n"
      "  \"zz_unknown\": {\"nested\": {\"deeper\": [1, [2, {}], []]}, \"empty\": {}},\r\n"
      "  \"extra_block_submissions\": {\"urls\": []},\r\n"
      "  \"numbers\": [1.50, 1e2, -7, 18446744073709551615, 0.1, 1e300, 1.5e-7, true, false, null],\r\n"
      "  \"text\": \"tab\\there \\\"quoted\\\" \\\\ \\/ \\u0001\\u001f\\b\\f\\n\\r \xc3\xa9t\xc3\xa9 \\u00e9\"\r\n"
      "}\r\n";
  const std::string expected =
      "{\n"
      "    \"bitcoind\": {\n"
      "        \"rpcurl\": \"http://127.0.0.1:8332/\",\n"
      "        \"work_update_seconds\": 40\n"
      "    },\n"
      "    \"zz_unknown\": {\n"
      "        \"nested\": {\n"
      "            \"deeper\": [\n"
      "                1,\n"
      "                [\n"
      "                    2,\n"
      "                    {}\n"
      "                ],\n"
      "                []\n"
      "            ]\n"
      "        },\n"
      "        \"empty\": {}\n"
      "    },\n"
      "    \"extra_block_submissions\": {\n"
      "        \"urls\": []\n"
      "    },\n"
      "    \"numbers\": [\n"
      "        1.5,\n"
      "        100.0,\n"
      "        -7,\n"
      "        18446744073709551615,\n"
      "        0.1,\n"
      "        1e300,\n"
      "        1.5e-7,\n"
      "        true,\n"
      "        false,\n"
      "        null\n"
      "    ],\n"
      "    \"text\": \"tab\\there \\\"quoted\\\" \\\\ / \\u0001\\u001f\\b\\f\\n\\r \xc3\xa9t\xc3\xa9 \xc3\xa9\"\n"
      "}\n";
  EXPECT_EQ(rewrite(file), expected);
  // The layout is a fixed point: writing it again changes nothing.
  EXPECT_EQ(rewrite(expected), expected);
}

// The root takes a separate path when it is a scalar or empty: it is written on one line, still
// with the closing line feed.
TEST(PrettyConfigJson, EmptyAndScalarDocuments) {
  EXPECT_EQ(pretty_config_json(Json::object()), "{}\n");
  EXPECT_EQ(pretty_config_json(Json::array()), "[]\n");
  EXPECT_EQ(pretty_config_json(Json(3)), "3\n");
  // JSON has no way to write infinity, so such a number, which can only be set in memory, becomes
  // null.
  EXPECT_EQ(pretty_config_json(Json(std::numeric_limits<double>::infinity())), "null\n");
}

// The bad byte is put in through set_member, since parsing would refuse it. It comes out as EF BF
// BD, the UTF-8 form of U+FFFD, and its neighbours are kept.
TEST(PrettyConfigJson, TextThatIsNotUtf8IsRepaired) {
  Json doc = Json::object();
  set_member(doc, "tag",
             std::string("a\xff"
                         "b"));
  EXPECT_EQ(pretty_config_json(doc),
            "{\n    \"tag\": \"a\xef\xbf\xbd"
            "b\"\n}\n");
}

// Columns count from 1 and name the offending character: in "[1, 2,]" the bracket after the stray
// comma is the seventh. Empty text has no character to name, hence column 0.
TEST(ParseConfigDocument, NamesTheFaultAndItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1, 2,]", "expected value at line 1 column 7"},
      {"{\"a\": 1,}", "key must be a string at line 1 column 9"},
      {"{\"a\": 1}\nx", "trailing characters at line 2 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto doc = parse_config_document(c.text);
    // ASSERT ends the test if a text parses after all, because there would be no error to read on
    // the next line.
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error(), c.message) << c.text;
  }
}

// Members a, b, c, d; each case removes one and shows the order after.
TEST(RemoveMember, TheLastMemberTakesTheRemovedPlace) {
  // Removing "a" brings "d" to the front and leaves "b" and "c" where they were. Removing "d", the
  // last member, moves nothing, and a key that is not there leaves the object as it was.
  struct Case {
    const char* key;
    bool removed;
    const char* after;
  } cases[] = {
      {"a", true, R"({"d":4,"b":2,"c":3})"},
      {"b", true, R"({"a":1,"d":4,"c":3})"},
      {"d", true, R"({"a":1,"b":2,"c":3})"},
      {"x", false, R"({"a":1,"b":2,"c":3,"d":4})"},
  };
  for (const auto& c : cases) {
    // Parsed anew for each row, since remove_member changes the document in place.
    Json doc = Json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
    EXPECT_EQ(remove_member(doc, c.key), c.removed) << c.key;
    EXPECT_EQ(doc.dump(), c.after) << c.key;
  }
  // An array has no members to remove, so the call must answer false rather than throw.
  Json array = Json::array({1, 2});
  EXPECT_FALSE(remove_member(array, "a"));
  // The sole member is also the last one, so nothing may be moved into its place; the object just
  // becomes empty.
  Json single = Json::parse(R"({"only":{"deep":[1]}})");
  EXPECT_TRUE(remove_member(single, "only"));
  EXPECT_EQ(single.dump(), "{}");
}

// The new value may be of another type, as "b" goes from a number to a string, and still keeps the
// old place. An unknown key goes to the end.
TEST(SetMember, ReplacesInPlaceAndAppendsNewKeys) {
  Json doc = Json::parse(R"({"a":1,"b":2,"c":3})");
  set_member(doc, "b", "two");
  set_member(doc, "z", Json::object());
  EXPECT_EQ(doc.dump(), R"({"a":1,"b":"two","c":3,"z":{}})");
}

}  // namespace
}  // namespace kovan_gateway::settings

/*
 * Compares json_text with the library's own dump(), first over a hand-picked corpus and then over
 * random strings, valid and broken. Random doubles are checked by parsing their text back instead.
 * The random tests use fixed seeds, so a failure returns with the same input on the next run of
 * the same build.
 */
#include "api/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace kovan_gateway::api {
namespace {

// The library's own compact text is the reference for everything that can
// be compared byte for byte.
TEST(JsonWriter, SameTextAsTheLibrary) {
  // Each string here must be valid UTF-8, since the plain dump() used as the reference throws on
  // anything else. Broken text belongs in the tests below, which pass the replacing handler.
  std::vector<Json> corpus = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<uint64_t>::max(),
      "",
      "plain",
      "quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f nul " + std::string(1, '\0') + " esc \x1b del \x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      Json::array(),
      Json::object(),
      Json::parse(R"({"b":1,"a":[1,2,{"z":null,"y":[[]]}],"c":{"":""}})"),
  };
  for (double d : {0.0,
                   -0.0,
                   1.0,
                   -1.0,
                   2.5,
                   0.1,
                   1e-5,
                   1.5e-4,
                   0.001,
                   123456789012345.0,
                   1234567890123456.0,
                   1e15,
                   1e16,
                   1e17,
                   1.5e18,
                   3.12501,
                   0.07158278826666667,
                   1.0000152590218967,
                   65535.0,
                   1e308,
                   5e-324,
                   std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::min(),
                   1e21,
                   1e-7,
                   99.95,
                   100.0}) {
    corpus.push_back(d);
    corpus.push_back(-d);
  }
  for (const Json& v : corpus) EXPECT_EQ(json_text(v), v.dump()) << v.dump();
}

TEST(JsonWriter, NonFiniteAndInvalidText) {
  EXPECT_EQ(json_text(Json(std::nan(""))), "null");
  EXPECT_EQ(json_text(Json::array({HUGE_VAL, -HUGE_VAL})), "[null,null]");
  // Invalid UTF-8 is replaced instead of failing the reply.
  const std::string bad =
      "a\xff"
      "b\xe2\x82";
  // The cut-off sequence e2 82 gives one U+FFFD for its two bytes, not two. The literals are split
  // before "b" because b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(json_text(Json(bad)),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  EXPECT_EQ(json_text(Json(bad)), Json(bad).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Strings of every length up to a few words, with the characters that need
// attention at every offset (the writer looks at eight bytes at a time).
TEST(JsonWriter, RandomStringsAsTheLibraryWritesThem) {
  const std::vector<std::string> pieces = {"a",    "Z",    " ",    "\"",       "\\",           "\n",
                                           "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                           "/",    "~"};
  const std::vector<std::string> broken = {"\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf"};
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 40);
    for (int i = 0; i < length; ++i) {
      // Mostly plain letters, as miner names are.
      text += rng() % 4 == 0 ? pieces[rng() % pieces.size()] : std::string(1, static_cast<char>('a' + rng() % 26));
    }
    ASSERT_EQ(json_text(Json(text)), Json(text).dump()) << Json(text).dump();
    std::string bad = text;
    // The position counts bytes, not characters, so the broken piece can also land inside a
    // multi-byte character and split it. The + 1 lets it go at the very end.
    bad.insert(rng() % (bad.size() + 1), broken[rng() % broken.size()]);
    ASSERT_EQ(json_text(Json(bad)), Json(bad).dump(-1, ' ', false, Json::error_handler_t::replace))
        << Json(bad).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// Every double reads back as itself.
TEST(JsonWriter, DoublesReadBack) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, rather than a random value, spread the exponents over the whole range, tiny
    // numbers included. NaN and infinity are skipped below because they are written as null and
    // could not read back.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = json_text(Json(d));
    const Json back = Json::parse(text);
    // An integral double must keep a fraction or an exponent in its text: "1" would parse back as
    // an integer, and the value comparison alone would not notice.
    ASSERT_TRUE(back.is_number_float()) << text;
    ASSERT_EQ(back.get<double>(), d) << text;
  }
}

}  // namespace
}  // namespace kovan_gateway::api

/*
 * Pins down the text and framing rules of the stratum wire helpers, from raw bytes to the finished
 * reply. Input flows through LineBuffer, which cuts lines at the newline, then clean_line and
 * parse_request, and the parsed id and params feed the reply, subscribe, authorize and configure
 * helpers. Each test calls the helpers directly with literal input and no socket, and the cases
 * share no state. Expected values are mostly exact strings, so a changed message, key order or
 * space in a reply fails here.
 */
#include "stratum/connection_wire.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace kovan_gateway::stratum {
namespace {

using Json = nlohmann::ordered_json;

// The span only views the characters. A temporary string passed here lives until the end of the
// full expression, which is long enough for an append call but not for a span kept in a variable.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(ParseRequest, RefusedLinesEndWithTheirText) {
  // The limit counts the JSON text of the id, quotes included: 63 letters plus two quotes make 65
  // bytes, one more than the longest id accepted in IdsAreEchoedAsCompactJson.
  const std::string id65 = "\"" + std::string(63, 'a') + "\"";
  // Each line has one defect, so the expected text shows which check refused it. In the first case
  // that defect is the space before the brace: the line must begin with the object itself.
  struct Case {
    std::string line;
    std::string text;
  } cases[] = {
      {R"( {"id":1,"method":"mining.subscribe","params":[]})", kNotAnObject},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 1234 23334", kNotAnObject},
      {R"([{"id":1}])", kNotAnObject},
      {R"({"id":1,"params":[]})", kNoMethod},
      {R"({"id":1,"method":5,"params":[]})", kMethodNotString},
      {R"({"id":1,"method":"","params":[]})", kEmptyMethod},
      {R"({"method":"mining.subscribe","params":[]})", kNoId},
      {R"({"id":)" + id65 + R"(,"method":"m","params":[]})", kIdTooLong},
      {R"({"id":1,"method":"mining.subscribe"})", kNoParams},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error(), c.text) << c.line;
  }
}

// The id is stored as JSON text rather than as a value, so a string keeps its quotes and escapes
// and can be pasted into a reply unchanged. Spaces around and inside the value go. The two longest
// numbers are the largest unsigned and the smallest signed 64-bit integers.
TEST(ParseRequest, IdIsKeptAsItsCompactJson) {
  const struct {
    const char* sent;
    const char* kept;
  } cases[] = {
      {"7", "7"},
      {"0", "0"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"null", "null"},
      {R"("a\"b")", R"("a\"b")"},
      {R"( "x" )", R"("x")"},
      {"[1, 2]", "[1,2]"},
  };
  for (const auto& c : cases) {
    auto r = parse_request(std::string(R"({"id":)") + c.sent + R"(,"method":"m","params":[]})");
    ASSERT_TRUE(r.ok()) << c.sent;
    EXPECT_EQ(r->id, c.kept) << c.sent;
  }
}

TEST(ParseRequest, BadJsonKeepsTheReadersFaultButNotTheLine) {
  // U+202E (direction override), U+009B (C1 control), U+2028 (line
  // separator) and 40 KB of text in a line the reader refuses.
  const std::string odd = "\xE2\x80\xAE\xC2\x9B\xE2\x80\xA8";
  // The odd characters come first, so even a short excerpt of the line in the error text would
  // carry them and fail the printable check. The long run of letters does the same for the length
  // check.
  const std::string big = odd + std::string(40'000, 'a');
  struct Case {
    std::string line;
    std::string fault;
  } cases[] = {
      {R"({"id":1,"method":)", "unexpected end of input"},
      {R"({"id":1,"method":")" + big, "missing closing quote"},
      {R"({"id":1,"method":")" + big + "\x01\"}", "control character U+0001 (SOH) must be escaped"},
      {R"({"id":1,"method":)" + odd + big, "invalid literal"},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.line);
    ASSERT_FALSE(r.ok());
    const std::string& text = r.error();
    EXPECT_TRUE(text.starts_with("bad JSON: [json.exception.parse_error.101] parse error at line 1, column ")) << text;
    EXPECT_NE(text.find(c.fault), std::string::npos) << text;
    EXPECT_LE(text.size(), 210u);
    // The JSON library's own message quotes the token it was reading after the words "last read",
    // which here could be the whole 40 KB. That part must be cut out while the fault after it is
    // kept.
    EXPECT_EQ(text.find("last read"), std::string::npos) << text;
    EXPECT_EQ(text.find("aaaa"), std::string::npos) << text;
    EXPECT_EQ(kovan::printable_ascii(text), text);
  }
}

TEST(ParseRequest, DeepNestingIsRefusedBeforeParsing) {
  // 50 KB of brackets: refused by the depth check, not by the stack.
  std::string line = R"({"id":1,"method":"mining.submit","params":)" + std::string(50'000, '[');
  auto r = parse_request(line);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bad JSON: nesting deeper than 32 levels");

  // Brackets inside strings do not count; 32 levels are fine.
  std::string nested = std::string(30, '[') + std::string(30, ']');
  // The request object is itself a level, so 30 arrays in params make a depth of 31. The brackets
  // in the id would push the count over the limit if strings were not skipped.
  auto ok = parse_request(R"({"id":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[","method":"m","params":)" + nested + "}");
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The braces are never closed: the count depends on what is open at once, not on balanced input.
  EXPECT_TRUE(json_nesting_exceeds(std::string(33, '{'), 32));
  // The escaped quote does not end the string. A scan that ignored the backslash would leave the
  // string there and count four open brackets against a limit of one.
  EXPECT_FALSE(json_nesting_exceeds(R"("\"[[[[")", 1));
}

TEST(ParseRequest, IdsAreEchoedAsCompactJson) {
  // 62 letters plus two quotes are exactly 64 bytes, the longest id that passes.
  const std::string id64 = "\"" + std::string(62, 'a') + "\"";
  struct Case {
    std::string id;
    std::string echoed;
  } cases[] = {{"null", "null"},
               {"7", "7"},
               {R"( "x" )", R"("x")"},
               {"[1, 2]", "[1,2]"},
               {id64, id64},
               {"true", "true"},
               {R"({"a" : [null, false], "b":{}})", R"({"a":[null,false],"b":{}})"},
               {R"("\u00e9\n")", "\"\xc3\xa9\\n\""},
               // Beyond 64 bits, and numbers with a fraction or an exponent:
               // exactly as sent, never a rounded float.
               {"18446744073709551615", "18446744073709551615"},
               {"18446744073709551616", "18446744073709551616"},
               {"-9223372036854775809", "-9223372036854775809"},
               {"123456789012345678901234567890", "123456789012345678901234567890"},
               {"1.5E+3", "1.5E+3"},
               {"[ 0.10000000000000000001 , {\"k\": -0.0}]", "[0.10000000000000000001,{\"k\":-0.0}]"}};
  for (const auto& c : cases) {
    auto r = parse_request(R"({"id":)" + c.id + R"(,"method":"m","params":{}})");
    ASSERT_TRUE(r.ok()) << c.id;
    EXPECT_EQ(r->id, c.echoed);
    EXPECT_EQ(r->method, "m");
    // Params must be present but need not be an array; the helpers that read them have to cope
    // with an object.
    EXPECT_TRUE(r->params.is_object());
  }
  // A repeated id is the last one, as the document holds it; an "id" inside
  // another member is not the request's.
  auto twice = parse_request(R"({"id":1,"method":"m","id":[2e99],"params":[{"id":3}]})");
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->id, "[2e99]");
  EXPECT_EQ(parse_request(R"({"method":"m","params":{"id":3}})").error(), kNoId);
}

TEST(LineBuffer, LimitCountsEveryPendingByte) {
  LineBuffer keep;
  EXPECT_TRUE(keep.append(bytes(std::string(kMaxPendingInput, 'x'))));
  LineBuffer over;
  // One byte below the limit plus two line breaks is one byte over. The size is checked before any
  // line is taken out, so the breaks do not make room for themselves.
  EXPECT_TRUE(over.append(bytes(std::string(kMaxPendingInput - 1, 'x'))));
  // One more than the limit ends it even when a line break came with it.
  EXPECT_FALSE(over.append(bytes("\n\n")));

  // Byte by byte the same: the limit itself is allowed, one more is not.
  LineBuffer slow;
  for (size_t i = 0; i < kMaxPendingInput; ++i) {
    ASSERT_TRUE(slow.append(bytes("x"))) << i;
    // Asking for a line after every byte must neither consume the partial line nor lower the
    // pending count, or the limit would not be reached at the right byte.
    ASSERT_EQ(slow.next_line(), std::nullopt);
  }
  EXPECT_FALSE(slow.append(bytes("\n")));
}

TEST(LineBuffer, LimitCountsOnlyUnconsumedBytes) {
  // A consumed line still in the buffer does not count.
  LineBuffer b;
  // Three bytes of "ab" and its break plus the rest fill the buffer exactly to the limit. Taking
  // the line frees those three bytes, so "xxx" fits again and the next single byte does not.
  ASSERT_TRUE(b.append(bytes("ab\n" + std::string(kMaxPendingInput - 3, 'x'))));
  EXPECT_EQ(b.next_line(), "ab");
  EXPECT_EQ(b.pending(), kMaxPendingInput - 3);
  EXPECT_TRUE(b.append(bytes("xxx")));
  EXPECT_EQ(b.pending(), kMaxPendingInput);
  EXPECT_FALSE(b.append(bytes("\n")));
}

TEST(LineBuffer, SameLinesWhateverTheReadSizes) {
  // Lines of many lengths, fed in pieces of several sizes with the lines
  // taken after every piece: the pieces never change the lines.
  std::string stream;
  std::vector<std::string> want;
  for (size_t i = 0; i < 300; ++i) {
    // Lengths run from 0 to 2093 in steps of 7, so the first line is empty, small pieces cut a
    // line many times, and a piece of 4096 can hold many lines.
    want.push_back(std::string(i * 7 % 5000, static_cast<char>('a' + i % 26)));
    stream += want.back() + "\n";
  }
  stream += "rest";
  for (size_t piece : {1u, 2u, 3u, 7u, 100u, 4096u}) {
    LineBuffer b;
    std::vector<std::string> got;
    for (size_t off = 0; off < stream.size(); off += piece) {
      ASSERT_TRUE(b.append(bytes(std::string_view(stream).substr(off, piece)))) << piece;
      while (auto line = b.next_line()) got.push_back(*line);
    }
    EXPECT_EQ(got, want) << piece;
    // Only the unfinished "rest" may remain, four bytes, until its line break arrives.
    EXPECT_EQ(b.pending(), 4u) << piece;
    ASSERT_TRUE(b.append(bytes("\n")));
    EXPECT_EQ(b.next_line(), "rest");
  }
}

TEST(LineBuffer, SplitsLinesAndKeepsTheRest) {
  LineBuffer b;
  ASSERT_TRUE(b.append(bytes("one\r\ntwo\n\r\nthr")));
  // The buffer splits at the newline alone and leaves the carriage return in place; clean_line
  // removes it later. A line holding just a carriage return is therefore still returned here.
  EXPECT_EQ(b.next_line(), "one\r");
  EXPECT_EQ(b.next_line(), "two");
  EXPECT_EQ(b.next_line(), "\r");
  EXPECT_EQ(b.next_line(), std::nullopt);
  EXPECT_EQ(b.pending(), 3u);
  ASSERT_TRUE(b.append(bytes("ee\n")));
  EXPECT_EQ(b.next_line(), "three");
  EXPECT_EQ(b.pending(), 0u);
}

TEST(CleanLine, DropsTrailingCarriageReturnsAndMendsUtf8) {
  EXPECT_EQ(clean_line("{}\r\r"), "{}");
  EXPECT_EQ(clean_line("\r"), "");
  // The byte 0xFF is never valid UTF-8 and becomes U+FFFD. The literals are split because a hex
  // escape takes every hex digit that follows, so the "b" would otherwise join it.
  EXPECT_EQ(clean_line("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Reply, Lines) {
  EXPECT_EQ(reply_line("1", std::nullopt, "true"), R"({"error":null,"id":1,"result":true})");
  // The id and the result go in as ready JSON text, so a string id must arrive with its quotes.
  EXPECT_EQ(reply_line(R"("a")", kMethodNotFound, "null"),
            R"({"error":[-3,"Method not found",null],"id":"a","result":null})");
  EXPECT_EQ(reply_line("null", kUnauthorizedWorker, "false"),
            R"({"error":[24,"unauthorized-worker",null],"id":null,"result":false})");
}

TEST(Subscribe, ResultInBothExtranonceModes) {
  const uint32_t en1 = extranonce1_of(1);
  EXPECT_EQ(en1, 0xB10CF00Cu);
  EXPECT_EQ(extranonce1_of(0x1'0000'0001ull), 0xB10CF00Cu);  // low 32 bits only
  // The XOR is zero, which shows that leading zeros are kept: the text has eight digits for any
  // value.
  EXPECT_EQ(extranonce1_text(0xB10CF00D ^ 0xB10CF00D), "00000000");
  // Without the flag the extranonce is padded in front with four zero bytes and the last number is
  // 8; with it the bare four bytes go out with a 4. The subscription ids are the unpadded text
  // followed by 1 or 2.
  EXPECT_EQ(subscribe_result(en1, false),
            R"([[["mining.notify","b10cf00c1"],["mining.set_difficulty","b10cf00c2"]],"00000000b10cf00c",8])");
  EXPECT_EQ(subscribe_result(en1, true),
            R"([[["mining.notify","b10cf00c1"],["mining.set_difficulty","b10cf00c2"]],"b10cf00c",4])");
}

TEST(Subscribe, UserAgentAndAuthorizeName) {
  EXPECT_EQ(subscribe_user_agent(Json::parse(R"(["cgminer/4.1 (x)\n"])")), "cgminer/4.1 x");
  EXPECT_EQ(subscribe_user_agent(Json::parse(R"([5])")), "");
  EXPECT_EQ(subscribe_user_agent(Json::parse(R"({"a":1})")), "");
  // A user agent is cut to 127 characters rather than refused.
  EXPECT_EQ(subscribe_user_agent(Json::parse(R"([")" + std::string(200, 'a') + R"("])")), std::string(127, 'a'));
  EXPECT_EQ(authorize_name(Json::parse(R"(["addr.w","x"])")), "addr.w");
  // A missing name becomes the literal text "NULL", not an empty string, both for a null entry and
  // for params that are not an array.
  EXPECT_EQ(authorize_name(Json::parse(R"([null])")), "NULL");
  EXPECT_EQ(authorize_name(Json::parse(R"("addr")")), "NULL");
}

TEST(FirstChars, CountsCharactersNotBytes) {
  // Each of these characters takes two bytes, so two characters are four bytes; a cut by bytes
  // would keep just one.
  EXPECT_EQ(first_chars("abc", 2), "ab");
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(first_chars("ab", 191), "ab");
}

// The answer lists the known extensions in the order first asked, each once and each false.
// Unknown names and entries that are not strings are skipped, so a list of nothing else gives an
// empty object. The second element must exist, though null will do.
TEST(Configure, AnswersTheKnownExtensions) {
  struct Case {
    const char* params;
    const char* result;  // or the end text
    bool ok;
  } cases[] = {
      {R"([["version-rolling","minimum-difficulty","subscribe-extranonce"],{}])",
       R"({"version-rolling":false,"minimum-difficulty":false})", true},
      {R"([["minimum-difficulty","version-rolling","minimum-difficulty"],{"x":1}])",
       R"({"minimum-difficulty":false,"version-rolling":false})", true},
      {R"([["other",5],null])", "{}", true},
      {R"([["version-rolling"]])", kConfigureNoOptions, false},
      {R"([])", kConfigureNoList, false},
      {R"(["version-rolling",{}])", kConfigureNoList, false},
      {R"({"a":[]})", kConfigureNoList, false},
  };
  for (const auto& c : cases) {
    auto r = configure_result(Json::parse(c.params));
    // This must stop the test on a mismatch, because the next line reads either the value or the
    // error according to the expected outcome.
    ASSERT_EQ(r.ok(), c.ok) << c.params;
    EXPECT_EQ(c.ok ? r->dump() : r.error(), c.result) << c.params;
  }
}

TEST(Sia4Reason, FirstReasonWins) {
  const std::vector<std::string> agents{"  Obelisk ", "", "bitaxe"};
  int asked = 0;
  // The answer is captured by value since the parameter is gone once the function is returned; the
  // counter is captured by reference so that calls made inside sia4_reason are seen here.
  auto learned = [&](bool answer) {
    return std::function<bool()>([&asked, answer] {
      ++asked;
      return answer;
    });
  };
  EXPECT_EQ(sia4_reason(true, agents, "obelisk", learned(true), ""), "switch on for all miners");
  // The configured agent matches without its outer spaces, in either letter case and anywhere in
  // the miner's text.
  EXPECT_EQ(sia4_reason(false, agents, "my-OBELISK-sc1/2", learned(true), ""), "user agent");
  EXPECT_EQ(asked, 0);  // the learned entry is not renewed when an earlier reason applies
  EXPECT_EQ(sia4_reason(false, agents, "cgminer", learned(true), "a.sc1"), "learned for this address");
  EXPECT_EQ(sia4_reason(false, agents, "cgminer", learned(false), "a.Sc1x"), "worker name");
  EXPECT_EQ(sia4_reason(false, agents, "cgminer", learned(false), "a.s1"), std::nullopt);
  // A blank entry must not match, although an empty string is found in every text. An empty
  // function means nothing was learned and must not be called, which would throw. "sc1" with no
  // dot before it is no worker name.
  EXPECT_EQ(sia4_reason(false, {""}, "anything", nullptr, "sc1"), std::nullopt);
}

TEST(ConnectionEnd, DisplayAndDebugForms) {
  EXPECT_EQ(ConnectionEnd::protocol("no id").display(), "no id");
  EXPECT_EQ(ConnectionEnd::protocol("no id").debug(), R"(Protocol("no id"))");
  EXPECT_EQ(ConnectionEnd::idle("not subscribing").display(), "idle: not subscribing");
  EXPECT_EQ(ConnectionEnd::idle("not subscribing").debug(), R"(Idle("not subscribing"))");
  EXPECT_EQ(ConnectionEnd::killed().display(), "kill request");
  EXPECT_EQ(ConnectionEnd::killed().debug(), "Killed");
  const auto eof = ConnectionEnd::io(kovan::IoError::of(kovan::IoKind::UnexpectedEof));
  EXPECT_EQ(eof.display(), "unexpected end of file");
  EXPECT_EQ(eof.debug(), R"(Io("unexpected end of file"))");
  // A miner's bytes in a protocol or idle text cannot break or reorder the
  // debug line: only printable ASCII, quoted with escapes.
  EXPECT_EQ(ConnectionEnd::protocol("a\nb\"").debug(), R"(Protocol("a?b\""))");
  // Replacement is by character, not by byte: the three-byte U+202E and the two-byte U+009B each
  // become one question mark.
  EXPECT_EQ(ConnectionEnd::protocol("x\xE2\x80\xAEy\xC2\x9Bz\xE2\x80\xA8").debug(), R"(Protocol("x?y?z?"))");
  EXPECT_EQ(ConnectionEnd::idle("\xE2\x80\xAEidle\\").debug(), R"(Idle("?idle\\"))");
}

}  // namespace
}  // namespace kovan_gateway::stratum

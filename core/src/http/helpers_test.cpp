/*
 * Exercises the HTTP helpers with tables for the pure text functions and with made-up requests
 * whose recording exchange counts interim replies and body reads. Binding is tested on real
 * loopback sockets, and replies are compared down to the order of their headers. The last test
 * swaps the process-ending panic for an exception and must restore it afterwards, because that
 * hook is shared by the whole process.
 */
#include "http/helpers.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "util/panic.h"

namespace kovan::http {
namespace {

// Covers both digit cases, escapes that are cut short or malformed, and bytes that are not UTF-8,
// where each lone byte gets its own replacement character. The expected text with a zero byte is
// given its length, as a plain literal would end at that byte.
TEST(FormDecode, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"x+y%20z", "x y z"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},  // a lone byte that is no UTF-8 becomes U+FFFD
      {"100%", "100%"},
      {"%2B", "+"},  // a decoded byte is not decoded again
      {"%252B", "%2B"},
      {"%zz", "%zz"},
      {"%4", "%4"},  // a final percent sign with one digit stays
      {"%%41", "%A"},
      {"%aF%Af", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
      {"a%00b", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.in), c.out) << c.in;
}

// In the first row the empty pieces vanish, but "b" stays with an empty value and "=x" with an
// empty name. The second '=' in "k=a=b" belongs to the value.
TEST(ParseQuery, Table) {
  struct Case {
    std::string query;
    QueryPairs pairs;
  } cases[] = {
      {"&&a=1&&b&=x&", {{"a", "1"}, {"b", ""}, {"", "x"}}},
      {"", {}},
      {"k=a=b", {{"k", "a=b"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"n%61me=v+1&x=%zz", {{"name", "v 1"}, {"x", "%zz"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.query), c.pairs) << c.query;
}

// Unlike parse_query, which turns "n%61me" into "name", this lookup does not match an escaped
// name; the value is still decoded. A present but empty value must stay distinct from an absent
// one.
TEST(QueryParam, Table) {
  struct Case {
    std::string query;
    std::optional<std::string> value;
  } cases[] = {
      {"format=json", "json"},
      {"format", ""},
      {"x=1", std::nullopt},
      {"format=a&format=b", "a"},
      {"fo%72mat=json", std::nullopt},  // the name is compared undecoded
      {"&&format=j%73on&", "json"},
      {"Format=json", std::nullopt},
      {"", std::nullopt},
      {"formats=1&format=2", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, "format"), c.value) << c.query;
}

// An escaped question mark does not cut the path and stays escaped in the result, and "/?" gives
// the same pair as "/".
TEST(SplitTarget, AtTheFirstQuestionMark) {
  struct Case {
    std::string target, path, query;
  } cases[] = {
      {"/stats.json?x=1?y", "/stats.json", "x=1?y"},
      {"/", "/", ""},
      {"/?", "/", ""},
      {"/a%3Fb?c", "/a%3Fb", "c"},
  };
  for (const auto& c : cases) {
    auto request = make_test_request({.target = c.target});
    EXPECT_EQ(split_path_query(request), std::make_pair(c.path, c.query)) << c.target;
  }
}

TEST(HeaderValue, FirstMatchWithoutCaseUntrimmed) {
  // The first two names differ only in case, so the result shows that the earlier header wins and
  // that its blanks are kept.
  auto request = make_test_request({.headers = {{"content-type", " a "}, {"Content-Type", "b"}, {"X-Empty", ""}}});
  EXPECT_EQ(header_value(request, "Content-Type"), " a ");
  EXPECT_EQ(header_value(request, "CONTENT-TYPE"), " a ");
  EXPECT_EQ(header_value(request, "x-empty"), "");
  EXPECT_EQ(header_value(request, "Content-Typ"), std::nullopt);
  // Only ASCII letters fold: the Kelvin sign is not a k.
  auto kelvin = make_test_request({.headers = {{"\xE2\x84\xAA", "v"}}});
  EXPECT_EQ(header_value(kelvin, "k"), std::nullopt);
}

TEST(ReadBody, CapUtf8AndTheInterimReply) {
  // Twice the limit, so the comparison shows that the surplus is dropped and the body is not
  // refused.
  const std::string big(2 * kMaxBodyBytes, 'a');
  std::shared_ptr<RecordingExchange> ex;
  auto request = make_test_request({.body = big}, &ex);
  EXPECT_EQ(read_body(request), big.substr(0, kMaxBodyBytes));
  // This request carries no Expect header, so no interim reply may be counted.
  EXPECT_EQ(ex->continues, 0);

  auto bad = make_test_request({.body = "ok\xFF"});
  EXPECT_EQ(read_body(bad), "");
  // A cut inside a character makes the whole body unreadable.
  auto cut = make_test_request({.body = std::string(kMaxBodyBytes - 1, 'a') + "\xC3\xA9"});
  EXPECT_EQ(read_body(cut), "");

  // The interim reply goes out once, and only to a client that asked.
  auto waiting = make_test_request({.headers = {{"Expect", "100-continue"}}, .body = "x=1"}, &ex);
  EXPECT_EQ(read_body(waiting), "x=1");
  // The second call must give the same text although the exchange counts a single body read below,
  // so the bytes are kept with the request.
  EXPECT_EQ(read_body(waiting), "x=1");
  EXPECT_EQ(ex->continues, 1);
  EXPECT_EQ(ex->body_reads, 1);
}

// An empty host gives the IPv6 wildcard before the IPv4 one. A bare IPv6 literal and its bracketed
// form must end up as the same candidate.
TEST(ListenCandidates, Table) {
  struct Case {
    std::string host;
    uint16_t port;
    std::vector<std::string> candidates;
  } cases[] = {
      {"", 7153, {"[::]:7153", "0.0.0.0:7153"}}, {"127.0.0.1", 8080, {"127.0.0.1:8080"}},
      {"localhost", 1, {"localhost:1"}},         {"::1", 8080, {"[::1]:8080"}},
      {"[::1]", 8080, {"[::1]:8080"}},
  };
  for (const auto& c : cases) EXPECT_EQ(listen_candidates(c.host, c.port), c.candidates) << c.host;
}

TEST(BindListener, OnlyTheLastFailureSurvives) {
  // Port 0 lets the system choose a free port. The socket stays open in this variable, which is
  // what makes the second bind to that port fail.
  auto taken = bind_listener("127.0.0.1", 0);
  ASSERT_TRUE(taken.ok()) << taken.error();
  const uint16_t port = net::local_address(taken->get())->port();
  auto again = bind_listener("127.0.0.1", port);
  ASSERT_FALSE(again.ok());
  // The number and wording are those of Linux for an address in use.
  EXPECT_EQ(again.error(), fmt::format("127.0.0.1:{}: Address already in use (os error 98)", port));
  // The .invalid domain is reserved and does not resolve. Only the prefix is compared, since the
  // rest of the text comes from the resolver.
  auto unknown = bind_listener("no-such-host.invalid", 80);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().starts_with("no-such-host.invalid:80: ")) << unknown.error();
}

TEST(Replies, HeadersOfEachShape) {
  nlohmann::ordered_json v;
  v["ok"] = false;
  v["error"] = "x";
  // JSON has no NaN, so null is expected, and the stray byte in the next field must come out as
  // U+FFFD. The keys are expected in the order of these assignments.
  v["nan"] = std::nan("");
  v["bad"] = std::string("a\xFF");
  Response json = json_response(v);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, "{\"ok\":false,\"error\":\"x\",\"nan\":null,\"bad\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(json.headers, (std::vector<Header>{{"Content-Type", "application/json"}, {"Cache-Control", kNoCache}}));

  Response html = html_response("<p>");
  EXPECT_EQ(html.headers,
            (std::vector<Header>{{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", kNoCache}}));

  Response nf = not_found();
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "not found");
  EXPECT_EQ(nf.headers, (std::vector<Header>{{"Content-Type", "text/plain; charset=UTF-8"}}));
  Response na = method_not_allowed();
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.body, "method not allowed");
  EXPECT_EQ(text_response(403, "no").headers, nf.headers);

  // A second Content-Type replaces the first in its place.
  Response r = Response::from_text("b");
  r.add_header({"X-A", "1"});
  r.add_header({"content-type", "image/png"});
  EXPECT_EQ(r.headers, (std::vector<Header>{{"content-type", "image/png"}, {"X-A", "1"}}));
}

// Stands in for the normal end of the process, so that a panic can be observed as an exception.
[[noreturn]] void throw_panic(const std::string& message) { throw std::runtime_error(message); }

TEST(StaticHeader, ABrokenHeaderIsAProgrammingError) {
  EXPECT_EQ(static_header("Location", "/"), (Header{"Location", "/"}));
  set_panic_interceptor(throw_panic);
  // One broken header each for a blank in the name, a line break in the value, an empty name and a
  // colon in the name.
  for (auto [name, value] : {std::pair{"Bad Name", "v"}, {"X", "a\r\nInjected: 1"}, {"", "v"}, {"A:B", "v"}}) {
    EXPECT_THROW(static_header(name, value), std::runtime_error) << name;
  }
  // Without this, a panic in a later test of the same process would also throw instead of ending
  // it.
  set_panic_interceptor(nullptr);
}

}  // namespace
}  // namespace kovan::http

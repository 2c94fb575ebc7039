// Miner input fed deterministic mutations: request lines of every method
// (byte mutations and JSON value mutations), deep nesting, and the line
// framing over random read sizes. The checks must accept or give their
// protocol text, never throw or read out of bounds (the sanitizer build
// checks), and an accepted request must make a reply line that is JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stratum/connection_wire.h"
#include "util/mutation_testing.h"
#include "util/text.h"

namespace kovan_gateway::stratum {
namespace {

using kovan::testing::for_each_json_mutation;
using kovan::testing::for_each_mutation;
using kovan::testing::MutationPlan;
using Json = nlohmann::ordered_json;

const char* const kValidLines[] = {
    R"({"id":1,"method":"mining.subscribe","params":["cgminer/4.10.0",null,"pool",3333]})",
    R"({"id":"auth-2","method":"mining.authorize","params":["bc1qexampleaddress.rig_1","x"]})",
    R"({"params":["rig","1a","0000000000000000","65a1b2c3","12345678","1fffe000"],"id":3,"method":"mining.submit"})",
    R"({"id":4,"method":"mining.configure","params":[["version-rolling","minimum-difficulty"],)"
    R"({"version-rolling.mask":"1fffe000","minimum-difficulty.value":2048}]})",
    R"({"id":null,"method":"mining.extranonce.subscribe","params":[]})",
    R"({"id":[1,{"a":"\u00e9\"\\"}],"method":"x","params":{"k":[[["deep"]]]}})",
};

struct Tally {
  size_t accepted = 0;
  size_t refused = 0;
};

// One line as the connection handles it, through every helper a request of
// its method reaches.
void check_line(std::string_view raw, Tally& tally) {
  const std::string line = clean_line(raw);
  EXPECT_TRUE(kovan::is_valid_utf8(line));
  if (line.empty()) return;
  auto req = parse_request(line);
  if (!req) {
    EXPECT_FALSE(req.error().empty());
    ++tally.refused;
    return;
  }
  ++tally.accepted;
  EXPECT_FALSE(req->method.empty());
  EXPECT_FALSE(req->id.empty());
  EXPECT_LE(req->id.size(), kMaxIdLength);
  const std::string agent = subscribe_user_agent(req->params);
  EXPECT_LE(agent.size(), kMaxUserAgent);
  const std::string name = first_chars(authorize_name(req->params), kMaxUsername);
  EXPECT_TRUE(kovan::is_valid_utf8(name));
  auto configured = configure_result(req->params);
  std::string result = configured ? configured->dump() : std::string("null");
  const std::string reply = reply_line(req->id, kMethodNotFound, result);
  EXPECT_FALSE(Json::parse(reply, nullptr, false).is_discarded()) << reply;
}

TEST(StratumWireFuzz, MutatedRequestLines) {
  Tally tally;
  uint64_t seed = 0x57a7;
  for (const char* valid : kValidLines) {
    SCOPED_TRACE(valid);
    Tally before = tally;
    check_line(valid, tally);
    ASSERT_EQ(tally.accepted, before.accepted + 1) << "the valid line is a request";
    MutationPlan plan;
    plan.seed = seed++;
    plan.random_rounds = 800;
    // No binary length fields in a text line; the random rounds flip bits.
    plan.edge_fields = false;
    plan.bit_flips = false;
    for_each_mutation(kovan::testing::bytes_of(valid), plan,
                      [&](std::span<const uint8_t> bytes) { check_line(kovan::testing::as_text(bytes), tally); });
    // The same request with its values replaced, removed or repeated.
    for_each_json_mutation(Json::parse(valid), seed++, 300, [&](const Json& doc) {
      check_line(doc.dump(-1, ' ', false, Json::error_handler_t::replace), tally);
    });
  }
  EXPECT_GT(tally.accepted, 1000u);
  EXPECT_GT(tally.refused, 1000u);
}

TEST(StratumWireFuzz, NestingAndLongInput) {
  Tally tally;
  const size_t depths[] = {kMaxJsonDepth - 2, kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1, 100000};
  for (size_t depth : depths) {
    for (const char* open_close : {"[]", "{}"}) {
      // Nesting in params, and the same brackets hidden inside a string.
      std::string nested = std::string(depth, open_close[0]);
      std::string closed = std::string(depth, open_close[1]);
      if (open_close[0] == '{') {
        nested.clear();
        for (size_t i = 0; i < depth; ++i) nested += "{\"a\":";
        closed = "1" + closed;
      }
      check_line(R"({"id":1,"method":"m","params":)" + nested + closed + "}", tally);
      check_line(R"({"id":1,"method":"m","params":)" + nested, tally);
      check_line(R"({"id":1,"method":"m","params":")" + nested + R"("})", tally);
      check_line(R"({"id":1,"method":"m","params":"\")" + nested + R"("})", tally);
    }
  }
  // A line of the longest length a connection keeps.
  check_line("{\"id\":1,\"method\":\"" + std::string(kMaxPendingInput, 'm') + "\",\"params\":[]}", tally);
  check_line(std::string(kMaxPendingInput, '{'), tally);
  EXPECT_GT(tally.accepted, 0u);
  EXPECT_GT(tally.refused, 0u);
}

// Lines split over random read sizes come out whole, in order, and nothing
// is lost or invented.
TEST(StratumWireFuzz, LineFramingOverRandomReads) {
  kovan::testing::Prng rng(0xf4a3e);
  for (int round = 0; round < 200; ++round) {
    std::string stream;
    std::vector<std::string> expected;
    const size_t lines = 1 + rng.below(20);
    for (size_t i = 0; i < lines; ++i) {
      std::string line;
      const size_t n = rng.below(300);
      for (size_t k = 0; k < n; ++k) {
        char c = char(rng.byte());
        line.push_back(c == '\n' ? 'n' : c);
      }
      expected.push_back(line);
      stream += line + "\n";
    }
    LineBuffer buffer;
    std::vector<std::string> got;
    size_t at = 0;
    while (at < stream.size()) {
      const size_t n = std::min(stream.size() - at, 1 + rng.below(kReadChunk));
      kovan::testing::with_exact_copy(kovan::testing::bytes_of(std::string_view(stream).substr(at, n)),
                                      [&](std::span<const uint8_t> chunk) { ASSERT_TRUE(buffer.append(chunk)); });
      at += n;
      while (auto line = buffer.next_line()) {
        EXPECT_EQ(line->find('\n'), std::string::npos);
        got.push_back(*line);
      }
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(buffer.pending(), 0u);
  }
}

}  // namespace
}  // namespace kovan_gateway::stratum

/*
 * Checks the node report in two ways. Two tests run node_status_json against a scripted node, to
 * pin which calls are made and in what order. The others feed prepared answers straight to
 * node_status_from_answers through `report`, mostly as tables in which a row changes a few members
 * of a healthy answer. Failure messages carry the row's name or input, so a broken row can be
 * found.
 */
#include "api/node_status.h"

#include <gtest/gtest.h>

#include <cmath>

#include "api/snapshot_testing.h"
#include "rpc/testing/scripted_node.h"

namespace kovan_gateway::api {
namespace {

using kovan::rpc::NodeReply;
using kovan::rpc::RpcError;
using Answer = kovan::Result<Json, RpcError>;

// Lists the member names in stored order, so a comparison checks order as well as presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Wraps `info` as a successful first answer and supplies good later answers by default, so a test
// states only what it varies.
Json report(const Json& info, const Answer& hashps = Json(2.0e18),
            const Answer& netinfo = Json(testing::network_info())) {
  return node_status_from_answers(Answer(info), hashps, netinfo);
}

TEST(NodeStatus, AllMembersInOrder) {
  auto shared = std::make_shared<kovan::rpc::ScriptedNode>();
  shared->reply("getblockchaininfo", NodeReply::result(testing::synced_chain_info()));
  shared->reply("getnetworkhashps", NodeReply::result(1.5e18));
  shared->reply("getnetworkinfo", NodeReply::result(testing::network_info()));
  const Json r = node_status_json(shared->client());
  // Comparing the dumped text pins the member order and the number forms, such as 1.0 and 1.5e+18,
  // along with the values.
  EXPECT_EQ(r.dump(),
            R"({"reachable":true,"synced":true,"syncing":false,"blocks":100,"headers":100,"blocks_remaining":0,)"
            R"("verification_progress":1.0,"sync_percent":100.0,"initial_block_download":false,"chain":"main",)"
            R"("best_block_hash":"ab","difficulty":2.5,"network_hashps":1.5e+18,"pruned":false,)"
            R"("knots_version":"29.4.3","knots_user_agent":"/Satoshi:29.4.3/Knots:20251010(tovik)/",)"
            R"("knots_required":"29.4.3","knots_ok":true,"knots_tovik":true,"size_on_disk":1234,"warnings":""})");
  std::vector<std::string> methods;
  for (const auto& call : shared->calls()) {
    methods.push_back(call.method);
    EXPECT_EQ(call.params, Json::array());
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"getblockchaininfo", "getnetworkhashps", "getnetworkinfo"}));
}

TEST(NodeStatus, FirstCallFailsAlone) {
  auto shared = std::make_shared<kovan::rpc::ScriptedNode>();
  // Only the first method is scripted; the call count at the end shows that the other two were not
  // tried.
  shared->reply("getblockchaininfo", NodeReply::error(-28, "Loading block index..."));
  const Json r = node_status_json(shared->client());
  EXPECT_EQ(keys(r), (std::vector<std::string>{"reachable", "synced", "error"}));
  EXPECT_EQ(r["reachable"], false);
  EXPECT_EQ(r["synced"], false);
  // The node's own error object appears inside the display text.
  EXPECT_EQ(r["error"], R"(rpc error: {"code":-28,"message":"Loading block index..."})");
  EXPECT_EQ(shared->calls().size(), 1u);
}

TEST(NodeStatus, LaterCallsFailQuietly) {
  const Json r = report(testing::synced_chain_info(), kovan::Err(RpcError::transport("timed out")),
                        kovan::Err(RpcError::node(R"({"code":-32601,"message":"Method not found"})")));
  // Failed later calls turn members into nulls and drop none, so the count stays at 21.
  EXPECT_EQ(r.size(), 21u);
  EXPECT_EQ(r["network_hashps"], nullptr);
  for (const char* k : {"knots_version", "knots_user_agent", "knots_ok", "knots_tovik"}) EXPECT_EQ(r[k], nullptr) << k;
  // This comes from the built-in minimum and so does not depend on the network answer.
  EXPECT_EQ(r["knots_required"], "29.4.3");
}

// The sync members from getblockchaininfo, one change per row.
TEST(NodeStatus, SyncRule) {
  // The fields after `changes` are the expected report values; `ibd` is the expected
  // "initial_block_download".
  struct Case {
    const char* name;
    Json changes;  // members replaced, or removed when null
    bool synced;
    uint64_t headers, remaining;
    double progress, percent;
    bool ibd;
  };
  // The base answer has 100 blocks and 100 headers. One behind passes because 100 + 1 >= 101, and
  // its progress of 0.9995 reaches the 0.999 limit; two behind fails because 101 < 102. Headers of
  // 102.0 are not an integer, so the block count stands in and the row is synced with 0 remaining.
  const std::vector<Case> cases = {
      {"synced", Json::object(), true, 100, 0, 1.0, 100.0, false},
      {"one behind, nearly verified",
       {{"headers", 101}, {"verificationprogress", 0.9995}},
       true,
       101,
       1,
       0.9995,
       99.95,
       false},
      {"two behind", {{"headers", 102}}, false, 102, 2, 1.0, 100.0, false},
      {"headers absent", {{"headers", nullptr}}, true, 100, 0, 1.0, 100.0, false},
      {"headers below blocks", {{"headers", 90}}, true, 90, 0, 1.0, 100.0, false},
      {"headers a float", {{"headers", 102.0}}, true, 100, 0, 1.0, 100.0, false},
      {"ibd absent", {{"initialblockdownload", nullptr}}, false, 100, 0, 1.0, 100.0, true},
      {"ibd not a bool", {{"initialblockdownload", 0}}, false, 100, 0, 1.0, 100.0, true},
      {"progress above one", {{"verificationprogress", 1.7}}, true, 100, 0, 1.0, 100.0, false},
      {"progress negative", {{"verificationprogress", -0.5}}, false, 100, 0, 0.0, 0.0, false},
      {"progress an integer", {{"verificationprogress", 1}}, true, 100, 0, 1.0, 100.0, false},
      {"progress a string", {{"verificationprogress", "1.0"}}, false, 100, 0, 0.0, 0.0, false},
      {"progress just short", {{"verificationprogress", 0.998}}, false, 100, 0, 0.998, 99.8, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's changes out of the next.
    Json info = testing::synced_chain_info();
    for (const auto& [k, v] : c.changes.items()) {
      if (v.is_null()) {
        info.erase(k);
      } else {
        info[k] = v;
      }
    }
    const Json r = report(info);
    EXPECT_EQ(r["synced"], c.synced) << c.name;
    EXPECT_EQ(r["syncing"], !c.synced) << c.name;
    EXPECT_EQ(r["headers"], c.headers) << c.name;
    EXPECT_EQ(r["blocks_remaining"], c.remaining) << c.name;
    // Compared with a tolerance because the percentage is a floating-point product, such as 0.9995
    // * 100.
    EXPECT_DOUBLE_EQ(r["verification_progress"].get<double>(), c.progress) << c.name;
    EXPECT_DOUBLE_EQ(r["sync_percent"].get<double>(), c.percent) << c.name;
    EXPECT_EQ(r["initial_block_download"], c.ibd) << c.name;
  }
}

// With an empty object the heights are both 0 and so agree; progress of 0 and the assumed initial
// download keep the node unsynced.
TEST(NodeStatus, MissingMembersTakeDefaults) {
  const Json r = report(Json::object());
  EXPECT_EQ(r["blocks"], 0u);
  EXPECT_EQ(r["headers"], 0u);
  EXPECT_EQ(r["synced"], false);  // initial download assumed
  for (const char* k : {"chain", "best_block_hash", "difficulty", "pruned", "size_on_disk", "warnings"}) {
    EXPECT_EQ(r[k], nullptr) << k;
  }
  // A result that is not an object reads as one without members.
  EXPECT_EQ(report(Json("odd"))["blocks"], 0u);
  // Members are copied whatever their type.
  Json info = testing::synced_chain_info();
  info["warnings"] = Json::array({"a", "b"});
  // A negative height is not accepted as unsigned and falls back to 0.
  info["blocks"] = -5;
  EXPECT_EQ(report(info)["warnings"], Json::array({"a", "b"}));
  EXPECT_EQ(report(info)["blocks"], 0u);
  // Blocks at the top of the range: the sync rule's +1 saturates.
  info = testing::synced_chain_info();
  // Without saturation the next height would wrap to 0, fall below the headers and make this node
  // unsynced.
  info["blocks"] = UINT64_MAX;
  info["headers"] = UINT64_MAX;
  EXPECT_EQ(report(info)["synced"], true);
}

TEST(NodeStatus, Difficulty) {
  struct Case {
    Json difficulty, blake2b, expected;
  };
  // A numeric "difficulty" wins over the other member, as in the row with 7 and 1.0. The text
  // "3.5" is not a number, so that row falls through to the scaled value: 2 * 2^48 gives 2 * 65535
  // = 131070.
  const std::vector<Case> cases = {
      {3.5, nullptr, 3.5},
      {7, 1.0, 7.0},
      {nullptr, std::ldexp(1.0, 48), 65535.0},
      {"3.5", 2.0 * std::ldexp(1.0, 48), 131070.0},
      {nullptr, nullptr, nullptr},
      {nullptr, 1e308, nullptr},  // overflows to infinity
  };
  for (const Case& c : cases) {
    Json info = testing::synced_chain_info();
    // The base answer has its own difficulty, which must go first so that a null row really lacks
    // the member.
    info.erase("difficulty");
    if (!c.difficulty.is_null()) info["difficulty"] = c.difficulty;
    if (!c.blake2b.is_null()) info["difficulty_blake2b"] = c.blake2b;
    EXPECT_EQ(report(info)["difficulty"], c.expected) << c.difficulty << " " << c.blake2b;
  }
}

TEST(NodeStatus, VersionAndBuildTag) {
  // `ok` is null where no version can be read, while `tovik` is false there because the subversion
  // text itself is present.
  struct Case {
    const char* subversion;
    Json version, ok, tovik;
  };
  // 4294967296 is 2^32, one past the 32-bit range, so as a major number it voids the version; an
  // oversized minor number only becomes 0. The rows with a second token show that the first one
  // decides. The tag rows show that no closing bracket is needed and that a capital T does not
  // match.
  const std::vector<Case> cases = {
      {"/Satoshi:29.4.3/Knots:20251010/", "29.4.3", true, false},
      {"/Satoshi:29.4.3(tovik)/", "29.4.3", true, true},
      {"/Satoshi:30/", "30.0.0", true, false},
      {"/Satoshi:29.4/", "29.4.0", false, false},
      {"/Satoshi:29..7/", "29.0.7", false, false},
      {"/Satoshi:29.4.2/", "29.4.2", false, false},
      {"/Satoshi:29.3.9/", "29.3.9", false, false},
      {"/Satoshi:29.5.0/", "29.5.0", true, false},
      {"/Satoshi:4294967296.0.0/", nullptr, nullptr, false},
      {"/Satoshi:4294967295.99999999999.1/", "4294967295.0.1", true, false},
      {"/Satoshi:v29.4.3/", nullptr, nullptr, false},
      {"/Knots:29.4.3/", nullptr, nullptr, false},
      {"/Satoshi:29.4.3.9/Satoshi:1.0/", "29.4.3", true, false},
      {"/Satoshi:29.4.3Satoshi:1.0/", "29.4.3", true, false},
      {"/Satoshi:29.4.3/(tovik", "29.4.3", true, true},
      {"/Satoshi:29.4.3/(Tovik)/", "29.4.3", true, false},
      {"", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    const Json r = report(testing::synced_chain_info(), Json(1.0), Json(testing::network_info(c.subversion)));
    EXPECT_EQ(r["knots_version"], c.version) << c.subversion;
    EXPECT_EQ(r["knots_ok"], c.ok) << c.subversion;
    EXPECT_EQ(r["knots_tovik"], c.tovik) << c.subversion;
    // The text is passed on unchanged, even when no version was found in it.
    EXPECT_EQ(r["knots_user_agent"], c.subversion);
  }
  // A subversion that is not a string counts as none.
  const Json r = report(testing::synced_chain_info(), Json(1.0), Json({{"subversion", 29}}));
  // Null here means that no subversion is known, unlike the false of a known one without the tag.
  EXPECT_EQ(r["knots_user_agent"], nullptr);
  EXPECT_EQ(r["knots_tovik"], nullptr);
}

TEST(NodeStatus, KeepDigitsAndDots) {
  EXPECT_EQ(keep_digits_and_dots("29.4.3/Knots"), "29.4.3");
  // Only the leading run is kept, so the 2 after the letter is lost. Dots are not checked for
  // sense here; the version parser deals with empty pieces.
  EXPECT_EQ(keep_digits_and_dots("..1a2"), "..1");
  EXPECT_EQ(keep_digits_and_dots("v1"), "");
  EXPECT_EQ(keep_digits_and_dots(""), "");
}

}  // namespace
}  // namespace kovan_gateway::api

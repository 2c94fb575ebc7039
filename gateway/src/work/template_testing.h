// Test fixtures for block templates: small, deterministic getblocktemplate
// answers that tests of templates, jobs and their users start from. Header
// only and used only by test and benchmark executables.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/hex.h"
#include "work/template.h"

namespace kovan_gateway::testing {

using json = nlohmann::ordered_json;

// 64 hexadecimal digits made from a seed, deterministic and distinct per seed.
inline std::string hex64(uint64_t seed) {
  std::string out;
  // Unsigned arithmetic wraps, and multiplying by an odd number modulo 2^64 loses nothing, so
  // different seeds give different start values. The shifts and the multiplication in the loop are
  // reversible too, so the first 16 digits already differ between seeds.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x1234567ull;
  // Each round adds 16 digits, so four rounds give exactly 64.
  while (out.size() < 64) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    // The zero padding keeps each round at 16 digits. Without it a small value would add fewer,
    // and a further round could push the result past 64.
    out += fmt::format("{:016x}", x);
  }
  return out;
}

// One template transaction: `data_bytes` bytes of raw data (made from the
// seed), ids from the seed.
inline json template_tx(uint64_t seed, size_t data_bytes = 60, uint64_t fee = 1000, uint64_t sigops = 4,
                        uint64_t weight = 0) {
  std::string data;
  // Two hex digits per byte, so the default 60 bytes need 120.
  data.reserve(data_bytes * 2);
  while (data.size() < data_bytes * 2) data += hex64(seed + 0x5151);
  // The loop adds whole blocks of 64 digits, so the text is cut to size: 60 bytes take two blocks,
  // 128 digits, trimmed to 120. Zero bytes skip the loop and leave an empty text.
  data.resize(data_bytes * 2);
  json tx;
  tx["data"] = data;
  // Odd seeds go to txid and even ones to hash, so no two ids coincide across transactions: seed 1
  // uses 3 and 4, seed 2 uses 5 and 6.
  tx["txid"] = hex64(seed * 2 + 1);
  tx["hash"] = hex64(seed * 2 + 2);
  tx["depends"] = json::array();
  tx["fee"] = fee;
  tx["sigops"] = sigops;
  // Zero means four weight units per data byte, so 60 bytes give 240. A real weight of 0 has to be
  // set on the returned object afterwards.
  tx["weight"] = weight == 0 ? data_bytes * 4 : weight;
  return tx;
}

// A complete answer at `height` with `tx_count` transactions.
inline json template_json(uint32_t height = 100, size_t tx_count = 2) {
  json t;
  t["capabilities"] = json::array({"proposal"});
  t["version"] = 0x20000000u;
  // "reduced_data" is left out, so the payout script check stays off until a test adds that rule.
  t["rules"] = json::array({"csv", "!segwit", "taproot", "!blake2b"});
  t["vbavailable"] = json::object();
  t["vbrequired"] = 0u;
  // 20 fixed digits plus the last 44 of the generated text make 64. The height is the seed, so the
  // previous hash changes with it.
  t["previousblockhash"] = "00000000000000000001" + hex64(height).substr(20);
  json txs = json::array();
  // Seeds start at 1 and do not depend on the height, so answers at different heights carry the
  // same transactions.
  for (size_t i = 0; i < tx_count; ++i) txs.push_back(template_tx(i + 1));
  t["transactions"] = std::move(txs);
  t["coinbaseaux"] = json::object();
  // Adds the default fee of 1000 per transaction: two give 312502000. Changing a fee later does
  // not update this value.
  t["coinbasevalue"] = 312500000u + 1000u * tx_count;
  t["longpollid"] = "x";
  t["target"] = std::string(64, '0');
  t["mintime"] = 1700000000u;
  t["mutable"] = json::array({"time", "transactions", "prevblock"});
  t["noncerange"] = "00000000ffffffff";
  t["sigoplimit"] = 80000u;
  t["sizelimit"] = 4000000u;
  t["weightlimit"] = 4000000u;
  // 600 seconds after mintime, so the current time is not before the earliest one allowed.
  t["curtime"] = 1700000600u;
  t["bits"] = "1d00ffff";
  t["height"] = height;
  // The 12 fixed digits are OP_RETURN, a push of 36 bytes and the four-byte marker of BIP141. With
  // the 64 generated digits that makes 76, or 38 bytes. The offset of 7 gives this hash a
  // different seed from the previous block hash of the same answer.
  t["default_witness_commitment"] = "6a24aa21a9ed" + hex64(height + 7);
  return t;
}

// One change to a valid answer, and the refusal text it must give.
using Mutate = std::function<void(json&)>;

// Holds its own copy of `v`, so the change can be applied to many answers. The key is kept as a
// pointer and must stay valid for as long as the function is used.
inline Mutate set(const char* key, json v) {
  return [key, v](json& j) { j[key] = v; };
}
// Erasing a key that is absent does nothing, but the answer must be an object, because nlohmann
// throws for other types.
inline Mutate drop(const char* key) {
  return [key](json& j) { j.erase(key); };
}
// An index past the end would not fail: operator[] fills the array with nulls up to it, and the
// case would then test something else.
inline Mutate tx_set(size_t i, const char* key, json v) {
  return [i, key, v](json& j) { j["transactions"][i][key] = v; };
}
inline Mutate tx_drop(size_t i, const char* key) {
  return [i, key](json& j) { j["transactions"][i].erase(key); };
}
// Applies `a` first, then `b`, so `b` wins if both touch the same key.
inline Mutate both(Mutate a, Mutate b) {
  return [a, b](json& j) {
    a(j);
    b(j);
  };
}

// To use a case, apply `mutate` to a fresh template_json(100, 2) and compare the refusal's display
// text with `expected`. `name` only labels the case in test output.
struct RefusalCase {
  const char* name;
  Mutate mutate;
  std::string expected;
};

// Every refusal of the parse, each made from template_json(100, 2) by one
// change (the parse's own tests and the template readers' equivalence tests
// share them).
inline std::vector<RefusalCase> refusal_cases() {
  const std::string missing = "Missing data from GBT JSON ";
  const std::string fee_text = kMissingFeeRefusal;
  // One digit too few for a hash; cases that append a non-hex letter get the right length and fail
  // on the digit instead.
  const std::string hex63(63, 'a');
  return {
      {"height missing", drop("height"), missing + "(height)"},
      {"height zero", set("height", 0u), missing + "(height)"},
      {"height as digits text", set("height", "100"), missing + "(height)"},
      {"height 5.0", set("height", 5.0), missing + "(height)"},
      {"height negative", set("height", -5), missing + "(height)"},
      {"height null", set("height", nullptr), missing + "(height)"},
      {"coinbasevalue zero", set("coinbasevalue", 0u), missing + "(coinbasevalue)"},
      {"mintime missing", drop("mintime"), missing + "(mintime)"},
      {"sigoplimit boolean", set("sigoplimit", true), missing + "(sigoplimit)"},
      {"curtime zero", set("curtime", 0u), missing + "(curtime)"},
      {"sizelimit float", set("sizelimit", 4e6), missing + "(sizelimit)"},
      {"weightlimit missing", drop("weightlimit"), missing + "(weightlimit)"},
      {"version text", set("version", "536870912"), missing + "(version)"},
      {"numbers in key order", both(drop("curtime"), drop("coinbasevalue")), missing + "(coinbasevalue)"},
      {"numbers before bits", both(drop("bits"), drop("version")), missing + "(version)"},
      {"bits 7 characters", set("bits", "1d00fff"), missing + "(bits)"},
      {"bits 9 characters", set("bits", "1d00ffff0"), missing + "(bits)"},
      {"bits as number", set("bits", 486604799u), missing + "(bits)"},
      {"bits not hex", set("bits", "1d00fffg"), missing + "(bits)"},
      {"bits minus sign", set("bits", "-1d00fff"), missing + "(bits)"},
      {"prev hash short", set("previousblockhash", hex63), missing + "(previousblockhash)"},
      {"prev hash not text", set("previousblockhash", 5u), missing + "(previousblockhash)"},
      {"prev hash not hex", set("previousblockhash", hex63 + "z"), missing + "(previousblockhash)"},
      {"commitment 37", set("default_witness_commitment", std::string(37, 'a')),
       missing + "(default_witness_commitment)"},
      {"commitment 96", set("default_witness_commitment", std::string(96, 'a')),
       missing + "(default_witness_commitment)"},
      {"commitment odd length", set("default_witness_commitment", std::string(39, 'a')),
       missing + "(default_witness_commitment)"},
      {"commitment not hex", set("default_witness_commitment", std::string(38, 'x')),
       missing + "(default_witness_commitment)"},
      // The length checks of steps 4-6 come before the digit checks of 7-8.
      {"commitment before bits digits", both(set("bits", "zzzzzzzz"), drop("default_witness_commitment")),
       missing + "(default_witness_commitment)"},
      {"bits digits before prev digits", both(set("bits", "zzzzzzzz"), set("previousblockhash", hex63 + "z")),
       missing + "(bits)"},
      {"prev length before commitment", both(set("previousblockhash", hex63), drop("default_witness_commitment")),
       missing + "(previousblockhash)"},
      {"transactions missing", drop("transactions"), missing + "(transactions)"},
      {"transactions object", set("transactions", json::object()), missing + "(transactions)"},
      {"txid missing", tx_drop(1, "txid"), missing + "(txid)"},
      {"txid short", tx_set(0, "txid", hex63), missing + "(txid)"},
      {"hash not hex", tx_set(0, "hash", hex63 + "g"), missing + "(hash)"},
      {"txid before hash", both(tx_drop(0, "hash"), tx_drop(0, "txid")), missing + "(txid)"},
      {"fee missing", tx_drop(1, "fee"), fee_text},
      {"fee negative", tx_set(0, "fee", -1), fee_text},
      {"fee fraction", tx_set(0, "fee", 1.5), fee_text},
      {"fee text", tx_set(0, "fee", "5"), fee_text},
      {"fee above 2^63-1", tx_set(0, "fee", uint64_t{1} << 63), fee_text},
      {"fee before data", both(tx_drop(0, "fee"), tx_drop(0, "data")), fee_text},
      {"data missing", tx_drop(0, "data"), missing + "(data)"},
      {"data odd", tx_set(0, "data", "abc"), missing + "(data)"},
      {"data not hex", tx_set(0, "data", "zz"), missing + "(data)"},
      {"data not text", tx_set(0, "data", json::array()), missing + "(data)"},
      {"transaction not an object", [](json& j) { j["transactions"][0] = 5; }, missing + "(txid)"},
      {"answer not an object",
       [](json& j) {
         // Swaps the root object for an array, so no field can be found and the height is the
         // first one reported.
         j = json::array({1, 2});
       },
       missing + "(height)"},
  };
}

// Answers with giant arrays and texts where `valid` has small ones, and
// transactions whose data is 2 MiB of hex digits (even and odd in length):
// what readers of the answer must refuse or take without trouble.
inline std::vector<json> oversized_template_answers(const json& valid) {
  // One element above the transaction limit, built with the count-and-value constructor of the
  // array type. The same array also serves as an oversized rules list.
  const json big_nulls = json::array_t(kMaxTemplateTransactions + 1, nullptr);
  const struct {
    const char* key;
    json value;
  } giants[] = {
      {"transactions", big_nulls},
      {"rules", big_nulls},
      {"rules", json::array_t(20000, "reduced_data")},
      {"previousblockhash", std::string(1 << 20, 'a')},
      {"default_witness_commitment", std::string(1 << 20, '0')},
  };
  std::vector<json> out;
  for (const auto& g : giants) {
    // Copies the valid answer first and then overwrites one key, so a single field is oversized
    // and the others stay as they were.
    out.push_back(valid);
    out.back()[g.key] = g.value;
  }
  // 2^21 digits are 1048576 whole bytes; one digit more cannot be split into bytes.
  for (size_t digits : {size_t{1} << 21, (size_t{1} << 21) + 1}) {
    out.push_back(valid);
    // Changes the second transaction, so `valid` must hold at least two, as template_json gives by
    // default.
    out.back()["transactions"][1]["data"] = std::string(digits, 'f');
  }
  return out;
}

}  // namespace kovan_gateway::testing

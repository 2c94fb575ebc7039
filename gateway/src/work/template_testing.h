// Test fixtures for block templates: small, deterministic getblocktemplate
// answers that tests of templates, jobs and their users start from. Header
// only and used only by test and benchmark executables.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "util/hex.h"

namespace kovan_gateway::testing {

using json = nlohmann::ordered_json;

// 64 hexadecimal digits made from a seed, deterministic and distinct per seed.
inline std::string hex64(uint64_t seed) {
  std::string out;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x1234567ull;
  while (out.size() < 64) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    out += fmt::format("{:016x}", x);
  }
  return out;
}

// One template transaction: `data_bytes` bytes of raw data (made from the
// seed), ids from the seed.
inline json template_tx(uint64_t seed, size_t data_bytes = 60, uint64_t fee = 1000, uint64_t sigops = 4,
                        uint64_t weight = 0) {
  std::string data;
  data.reserve(data_bytes * 2);
  while (data.size() < data_bytes * 2) data += hex64(seed + 0x5151);
  data.resize(data_bytes * 2);
  json tx;
  tx["data"] = data;
  tx["txid"] = hex64(seed * 2 + 1);
  tx["hash"] = hex64(seed * 2 + 2);
  tx["depends"] = json::array();
  tx["fee"] = fee;
  tx["sigops"] = sigops;
  tx["weight"] = weight == 0 ? data_bytes * 4 : weight;
  return tx;
}

// A complete answer at `height` with `tx_count` transactions.
inline json template_json(uint32_t height = 100, size_t tx_count = 2) {
  json t;
  t["capabilities"] = json::array({"proposal"});
  t["version"] = 0x20000000u;
  t["rules"] = json::array({"csv", "!segwit", "taproot", "!blake2b"});
  t["vbavailable"] = json::object();
  t["vbrequired"] = 0u;
  t["previousblockhash"] = "00000000000000000001" + hex64(height).substr(20);
  json txs = json::array();
  for (size_t i = 0; i < tx_count; ++i) txs.push_back(template_tx(i + 1));
  t["transactions"] = std::move(txs);
  t["coinbaseaux"] = json::object();
  t["coinbasevalue"] = 312500000u + 1000u * tx_count;
  t["longpollid"] = "x";
  t["target"] = std::string(64, '0');
  t["mintime"] = 1700000000u;
  t["mutable"] = json::array({"time", "transactions", "prevblock"});
  t["noncerange"] = "00000000ffffffff";
  t["sigoplimit"] = 80000u;
  t["sizelimit"] = 4000000u;
  t["weightlimit"] = 4000000u;
  t["curtime"] = 1700000600u;
  t["bits"] = "1d00ffff";
  t["height"] = height;
  t["default_witness_commitment"] = "6a24aa21a9ed" + hex64(height + 7);
  return t;
}

}  // namespace kovan_gateway::testing

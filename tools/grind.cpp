// grind: finds ground shares for the tests. For each fixture it builds a job
// the way the gateway does (the getblocktemplate answer through
// parse_block_template, the configuration, build_job on a fixed clock) and
// searches extranonce2 and nonce, on every core, for a share whose hash is at
// or below 2^224 (difficulty 1, about 2^32 hashes). Tests that need an
// accepted share or a block solution then run in milliseconds.
//
// Re-derive the fixtures whenever the job format or the header hashing
// changes (the share tests fail with "re-run tools/grind" when the stored
// hash no longer matches):
//
//   cmake --build build --target grind
//   build/tools/grind --json tests/functional/framework/fixtures/ground_shares.json
//                     --inc gateway/src/work/testdata/ground_shares.inc
//
// Each run takes a minute or a few, depending on the cores. The search is
// deterministic: the result is the first qualifying share in a fixed order
// (extranonce2 prefix, then nonce), whatever the number of threads.
//
// Each share is chosen so that it is valid in both extranonce2 modes and in
// both field forms: the extranonce2's last four bytes are zero (its first
// eight digits serve a 4-byte connection), the nonce's high four bytes are
// zero (so its 8-digit form gives the same bytes), and the time is the job's
// own (under 2^32, so the same holds).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chain/hash.h"
#include "chain/header.h"
#include "chain/target.h"
#include "config/config.h"
#include "stratum/connection_wire.h"
#include "stratum/ground_settings_testing.h"
#include "stratum/notify.h"
#include "stratum/share.h"
#include "util/clock.h"
#include "util/hex.h"
#include "work/job.h"
#include "work/pool_records.h"
#include "work/template.h"
#include "work/template_testing.h"

namespace {

using json = nlohmann::ordered_json;
using kovan::chain::Hash32;
using namespace kovan_gateway;

constexpr uint64_t kUnixTime = 1'700'000'000;
constexpr uint64_t kClientId = 1;  // the first connection of a fresh gateway
// The BIP173 example address and the script it stands for.
constexpr const char* kPoolAddress = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";
constexpr const char* kPoolScript = "0014751e76e8199196d454941c45d1b3a323f1433bd6";

enum class Want : uint8_t { ShareOnly, Block };

struct FixtureSpec {
  const char* name;
  const char* bits;  // the template's compact bits
  uint8_t selection;
  bool pooled;
  Want want;
};

// accepted:     an accepted share that is not a block (difficulty-256 bits).
// block_empty:  a block solution on the empty-block ("N") variant.
// pooled_block: a block solution on a pooled job, also an accepted share.
constexpr FixtureSpec kSpecs[] = {
    {"accepted", "1c00ffff", kSelectionFull, false, Want::ShareOnly},
    {"block_empty", "207fffff", kSelectionEmpty, false, Want::Block},
    {"pooled_block", "207fffff", kSelectionFull, true, Want::Block},
};

// The configuration the fixtures' jobs are built with: the defaults and
// these values (what job building and the share checks read).
json fixture_settings() {
  json j;
  j["pool_address"] = kPoolAddress;
  j["pool_script"] = kPoolScript;
  j["coinbase_tag_primary"] = "kovan-test";
  j["coinbase_tag_secondary"] = "grind";
  j["coinbase_unique_id"] = 4242;
  j["protocol_job_slots"] = 16;
  j["vardiff_min"] = 1;
  return j;
}

orvel::PoolParams pool_params() {
  orvel::PoolParams p;
  p.payout_script = *kovan::from_hex("0014feedfacefeedfacefeedfacefeedfacefeedface");
  p.tag = "test pool";
  p.prime_id = 0x01020304;
  p.min_diff = 1;
  return p;
}

json pool_params_json(const orvel::PoolParams& p) {
  json j;
  j["payout_script"] = kovan::to_hex(p.payout_script);
  j["tag"] = p.tag;
  j["prime_id"] = p.prime_id;
  j["min_diff"] = p.min_diff;
  j["v3"] = p.v3;
  j["abw_disabled"] = p.abw_disabled;
  return j;
}

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "grind: {}\n", what);
  std::exit(1);
}

struct Found {
  uint64_t index = UINT64_MAX;  // extranonce2 prefix << 32 | nonce
  Hash32 hash{};
};

// The first index (in order) whose share meets the want, searched in chunks
// handed out from one counter; a chunk beyond the best hit so far is not
// started, so the answer does not depend on the thread count or timing.
Found grind(const kovan::chain::ShareHashPrefix& prefix, uint32_t extranonce1, const kovan::chain::MinerWord8& time,
            const kovan::chain::Target& network_target, Want want) {
  constexpr uint64_t kChunk = uint64_t{1} << 22;
  const kovan::chain::Target share_target = kovan::chain::share_target(0);
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> best{UINT64_MAX};
  std::mutex found_mutex;
  Found found;

  auto worker = [&] {
    while (true) {
      const uint64_t start = next.fetch_add(kChunk);
      if (start >= best.load()) return;
      const uint32_t prefix_word = static_cast<uint32_t>(start >> 32);
      const std::string en2 = fmt::format("{:08x}00000000", prefix_word);
      const auto extranonce = stratum::parse_extranonce2(extranonce1, en2, false);
      const Hash32 p = kovan::chain::extranonce_commitment(prefix.h2, *extranonce);
      // The kind-0 header: commitment, nonce, miner time, P.
      std::array<uint8_t, 80> header{};
      std::memcpy(header.data(), prefix.prev.bytes.data(), 32);
      std::memcpy(header.data() + 40, time.data(), 8);
      std::memcpy(header.data() + 48, p.data(), 32);
      for (uint64_t i = start; i < start + kChunk; ++i) {
        const uint32_t n = static_cast<uint32_t>(i);
        header[32] = static_cast<uint8_t>(n);
        header[33] = static_cast<uint8_t>(n >> 8);
        header[34] = static_cast<uint8_t>(n >> 16);
        header[35] = static_cast<uint8_t>(n >> 24);
        const Hash32 h = kovan::chain::blake2b_256(header);
        if (h[0] | h[1] | h[2]) continue;  // fast reject: far above 2^224
        if (!kovan::chain::hash_meets_target(h, share_target)) continue;
        const bool block = kovan::chain::hash_meets_target(h, network_target);
        if (block != (want == Want::Block)) continue;
        std::lock_guard lock(found_mutex);
        if (i < found.index) {
          found.index = i;
          found.hash = h;
          best.store(i);
        }
        break;
      }
    }
  };

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  return found;
}

json make_fixture(const FixtureSpec& spec, const std::shared_ptr<const config::Config>& cfg) {
  json tmpl_json = testing::template_json(100, 2);
  tmpl_json["bits"] = spec.bits;

  std::optional<uint32_t> warned;
  auto tmpl = parse_block_template(tmpl_json, cfg->pool_script, warned);
  if (!tmpl) fail(fmt::format("{}: template refused: {}", spec.name, tmpl.error().display()));
  const kovan::ManualClock clock(kUnixTime);
  JobBuilderState state(cfg);
  std::optional<orvel::PoolParams> pool;
  if (spec.pooled) pool = pool_params();
  auto job = build_job(state, *tmpl, false, pool, std::nullopt, std::nullopt, clock);
  if (!job) fail(fmt::format("{}: job refused: {}", spec.name, job.error().display()));

  const uint8_t exponent = 0;
  auto commitment = stratum::compute_header_commitment(**job, spec.selection, exponent);
  if (!commitment) fail(fmt::format("{}: no commitment", spec.name));
  const kovan::chain::ShareHashPrefix prefix{commitment->commitment, (*job)->prev_commitment};
  const uint32_t extranonce1 = stratum::extranonce1_of(kClientId);
  const auto time = stratum::parse_hex_field((*job)->ntime);
  if (!time) fail("job time does not parse");

  fmt::print(stderr, "grind: {} ...\n", spec.name);
  const Found found = grind(prefix, extranonce1, *time, (*job)->target, spec.want);
  if (found.index == UINT64_MAX) fail(fmt::format("{}: nothing found", spec.name));

  const std::string extranonce2 = fmt::format("{:08x}00000000", static_cast<uint32_t>(found.index >> 32));
  const uint32_t n = static_cast<uint32_t>(found.index);
  kovan::chain::MinerWord8 nonce{};
  for (size_t i = 0; i < 4; ++i) nonce[i] = static_cast<uint8_t>(n >> (8 * i));

  // Check the find on the share path itself, from scratch.
  auto header = stratum::build_share_header(**job, spec.selection, exponent,
                                            *stratum::parse_extranonce2(extranonce1, extranonce2, false), nonce, *time);
  if (!header || stratum::share_hash(**job, *header) != found.hash)
    fail(fmt::format("{}: share path disagrees", spec.name));

  json f;
  f["name"] = spec.name;
  f["template"] = tmpl_json;
  if (pool) f["pool_params"] = pool_params_json(*pool);
  f["job_id"] = (*job)->job_id;
  f["selection"] = spec.selection;
  f["exponent"] = exponent;
  f["client_id"] = kClientId;
  f["extranonce1"] = stratum::extranonce1_text(extranonce1);
  f["extranonce2"] = extranonce2;
  f["ntime"] = (*job)->ntime;
  f["nonce"] = kovan::to_hex(nonce);
  f["nonce8"] = fmt::format("{:08x}", n);
  f["block"] = spec.want == Want::Block;
  f["hash"] = kovan::to_hex(found.hash);
  fmt::print(stderr, "grind: {} {}\n", spec.name, kovan::to_hex(found.hash));
  return f;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail(fmt::format("could not write {}", path));
}

}  // namespace

int main(int argc, char** argv) {
  std::string json_path, inc_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--json" || arg == "--inc") && i + 1 < argc) {
      (arg == "--json" ? json_path : inc_path) = argv[++i];
    } else {
      fmt::print(stderr, "usage: grind [--json FILE] [--inc FILE]  (without options: JSON on standard output)\n");
      return 2;
    }
  }

  const json settings = fixture_settings();
  const auto cfg = stratum::testing::ground_settings_config(settings);

  json doc;
  doc["about"] = "Ground shares made by tools/grind.cpp; re-run it when the job format changes.";
  doc["unix_time"] = kUnixTime;
  doc["config"] = settings;
  json shares = json::array();
  for (const FixtureSpec& spec : kSpecs) shares.push_back(make_fixture(spec, cfg));
  doc["shares"] = std::move(shares);

  const std::string text = doc.dump(2) + "\n";
  if (!json_path.empty()) write_file(json_path, text);
  if (!inc_path.empty()) {
    write_file(inc_path,
               "// Ground shares made by tools/grind.cpp (see its header for the command); do not edit.\n"
               "R\"ground(" +
                   text + ")ground\"\n");
  }
  if (json_path.empty() && inc_path.empty()) fmt::print("{}", text);
  return 0;
}

// Test fixtures for share validation: the ground shares that tools/grind.cpp
// found (shares whose hash meets difficulty 1 on jobs built from fixed
// templates and a fixed configuration), the jobs rebuilt from them through
// the real template and job code, and the request params a miner would send.
// Header only; used only by test and benchmark executables.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "stratum/ground_settings_testing.h"
#include "stratum/notify.h"
#include "stratum/server.h"
#include "stratum/share.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/panic.h"
#include "work/job.h"
#include "work/pool_records.h"
#include "work/template.h"

namespace kovan_gateway::stratum::testing {

using json = nlohmann::ordered_json;

// What one miner's connection keeps for share evaluation (the state a
// ShareSession refers to), for the tests, the benchmark and the fuzz target.
struct ConnectionShareState {
  ClientHandlePtr handle = std::make_shared<ClientHandle>(nullptr, ClientStats{});
  uint32_t extranonce1 = 0;
  bool sia4 = false;
  VarDiff vardiff;
  SlotDifficulty slots{};
  FeePick fee_pick;
  uint64_t sample_sum = 0;
  std::optional<kovan::SteadyTime> last_share_at;

  // `submit`: block submission; empty: the server's own.
  ShareSession session_on(StratumServer& server, BlockSubmitter submit = {}) {
    return ShareSession{server, *handle,  extranonce1, sia4,          vardiff,
                        slots,  fee_pick, sample_sum,  last_share_at, std::move(submit)};
  }
};

inline constexpr const char* kGroundText =
#include "work/testdata/ground_shares.inc"
    ;

struct GroundShare {
  std::string name;
  json template_json;
  std::optional<orvel::PoolParams> pool;
  std::string job_id;
  uint8_t selection = kSelectionFull;
  uint8_t exponent = 0;
  uint64_t client_id = 0;
  std::string extranonce1;
  std::string extranonce2;  // 16 digits; its first 8 serve a 4-byte connection
  std::string ntime;        // 16 digits, the job's own
  std::string nonce;        // 16 digits
  std::string nonce8;       // the same nonce as 8 digits
  bool block = false;
  std::string hash;

  // The job id as the miner got it: id + "01", or "N" + id + "ff".
  std::string notify_id() const { return selection == kSelectionEmpty ? "N" + job_id + "ff" : job_id + "01"; }
  uint32_t extranonce1_value() const { return static_cast<uint32_t>(std::stoul(extranonce1, nullptr, 16)); }
};

struct GroundFixtures {
  uint64_t unix_time = 0;
  json settings;  // the configuration values the jobs were built with
  std::vector<GroundShare> shares;

  const GroundShare& get(std::string_view name) const {
    for (const auto& s : shares) {
      if (s.name == name) return s;
    }
    KOVAN_PANIC("no ground share named {}", name);
  }
};

inline const GroundFixtures& ground() {
  static const GroundFixtures fixtures = [] {
    const json doc = json::parse(kGroundText);
    GroundFixtures f;
    f.unix_time = doc.at("unix_time").get<uint64_t>();
    f.settings = doc.at("config");
    for (const json& s : doc.at("shares")) {
      GroundShare g;
      g.name = s.at("name").get<std::string>();
      g.template_json = s.at("template");
      if (s.contains("pool_params")) {
        const json& p = s.at("pool_params");
        orvel::PoolParams pp;
        pp.payout_script = *kovan::from_hex(p.at("payout_script").get<std::string>());
        pp.tag = p.at("tag").get<std::string>();
        pp.prime_id = p.at("prime_id").get<uint64_t>();
        pp.min_diff = p.at("min_diff").get<uint64_t>();
        pp.v3 = p.at("v3").get<bool>();
        pp.abw_disabled = p.at("abw_disabled").get<bool>();
        g.pool = pp;
      }
      g.job_id = s.at("job_id").get<std::string>();
      g.selection = s.at("selection").get<uint8_t>();
      g.exponent = s.at("exponent").get<uint8_t>();
      g.client_id = s.at("client_id").get<uint64_t>();
      g.extranonce1 = s.at("extranonce1").get<std::string>();
      g.extranonce2 = s.at("extranonce2").get<std::string>();
      g.ntime = s.at("ntime").get<std::string>();
      g.nonce = s.at("nonce").get<std::string>();
      g.nonce8 = s.at("nonce8").get<std::string>();
      g.block = s.at("block").get<bool>();
      g.hash = s.at("hash").get<std::string>();
      f.shares.push_back(std::move(g));
    }
    return f;
  }();
  return fixtures;
}

// The fixture configuration: the defaults with the stored values.
inline std::shared_ptr<config::Config> ground_config() { return ground_settings_config(ground().settings); }

// The share's job rebuilt by the real template parse and job building: the
// first job of a fresh builder (ring index 0), made at `clock`'s time.
inline JobPtr ground_job(const GroundShare& share, const std::shared_ptr<const config::Config>& cfg,
                         const kovan::Clock& clock) {
  std::optional<uint32_t> warned;
  auto tmpl = parse_block_template(share.template_json, cfg->pool_script, warned);
  if (!tmpl) KOVAN_PANIC("ground template refused: {}", tmpl.error().display());
  JobBuilderState state(cfg);
  auto job = build_job(state, tmpl.value(), false, share.pool, std::nullopt, std::nullopt, clock);
  if (!job) KOVAN_PANIC("ground job refused: {}", job.error().display());
  return job.value();
}

// [username, job id, extranonce2, time, nonce] as the miner sends them.
inline json submit_params(const GroundShare& share, std::string_view username = "worker") {
  return json::array({username, share.notify_id(), share.extranonce2, share.ntime, share.nonce});
}

}  // namespace kovan_gateway::stratum::testing

// Test fixtures for job publishing, the template loop and block submission:
// a configuration with a payout script, parsed templates, a recording
// Stratum outlet and a scripted pool link. Header only; used only by test
// executables. The fakes are safe for concurrent use (coinbaser threads call
// them).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "util/hex.h"
#include "util/sync.h"
#include "work/job.h"
#include "work/publish.h"
#include "work/template.h"
#include "work/template_testing.h"

namespace kovan_gateway::testing {

// A pay-to-witness-key-hash script of 22 bytes.
inline kovan::Bytes p2wpkh_script(uint8_t fill = 0x11) {
  kovan::Bytes s = {0x00, 0x14};
  s.resize(22, fill);
  return s;
}

inline std::shared_ptr<config::Config> test_config() {
  auto cfg = std::make_shared<config::Config>(config::config_default());
  cfg->orvel.pool_host.clear();
  cfg->orvel.pooled_mining_only = false;
  cfg->mining.coinbase_tag_primary = "kovan test";
  cfg->pool_script = p2wpkh_script();
  cfg->bitcoind.rpcurl = "http://127.0.0.1:8332";
  return cfg;
}

inline TemplatePtr parsed_template(const json& answer, kovan::Bytes payout = p2wpkh_script()) {
  std::optional<uint32_t> warned;
  auto parsed = parse_block_template(answer, payout, warned);
  if (!parsed.ok()) return nullptr;
  return std::move(parsed).value();
}

// What the outlet received, in order.
struct Broadcast {
  JobPtr job;
  bool clean = false;
};

class RecordingOutlet final : public JobOutlet {
 public:
  void broadcast_job(JobPtr job, bool clean) override {
    auto g = kovan::lock_or_recover(state_);
    g->current = job;
    g->seen.push_back({std::move(job), clean});
    cv_.notify_all();
  }
  uint64_t subscribed_clients() override { return 3; }
  JobPtr current_job() override { return kovan::lock_or_recover(state_)->current; }

  std::vector<Broadcast> seen() const { return kovan::lock_or_recover(state_)->seen; }
  void set_current(JobPtr job) { kovan::lock_or_recover(state_)->current = std::move(job); }

  // Waits (bounded) until at least n jobs were broadcast.
  bool wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto g = kovan::lock_or_recover(state_);
    return cv_.wait_for(g.native(), limit, [&] { return g->seen.size() >= n; });
  }

 private:
  struct State {
    std::vector<Broadcast> seen;
    JobPtr current;
  };
  mutable kovan::Mutex<State> state_;
  mutable std::condition_variable cv_;
};

// A pool link whose configuration, assignment and split answers the test
// sets. Split requests pop queued answers (none when the queue is empty)
// and may run a hook first (to replace the template meanwhile); reads of the
// configuration may run another hook after the copy is taken.
class ScriptedPool final : public PoolLink {
 public:
  std::optional<orvel::PoolParams> pool_params() override {
    std::function<void()> hook;
    std::optional<orvel::PoolParams> params;
    {
      auto g = kovan::lock_or_recover(state_);
      params = g->params;
      hook = g->on_params;
    }
    if (hook) hook();
    return params;
  }
  std::optional<orvel::AbwActiveSlot> current_abw_assignment() override { return kovan::lock_or_recover(state_)->abw; }
  std::optional<orvel::CoinbaserSplit> request_coinbaser_split(uint64_t sats,
                                                               const kovan::chain::BlockHash& prev) override {
    std::function<void()> hook;
    std::optional<orvel::CoinbaserSplit> answer;
    {
      auto g = kovan::lock_or_recover(state_);
      g->requests.push_back({sats, prev});
      hook = g->on_request;
      if (!g->answers.empty()) {
        answer = std::move(g->answers.front());
        g->answers.pop_front();
      }
    }
    if (hook) hook();
    return answer;
  }

  void set_params(std::optional<orvel::PoolParams> p) { kovan::lock_or_recover(state_)->params = std::move(p); }
  void set_abw(std::optional<orvel::AbwActiveSlot> a) { kovan::lock_or_recover(state_)->abw = std::move(a); }
  void push_answer(std::optional<orvel::CoinbaserSplit> s) {
    kovan::lock_or_recover(state_)->answers.push_back(std::move(s));
  }
  void on_request(std::function<void()> hook) { kovan::lock_or_recover(state_)->on_request = std::move(hook); }
  void on_params(std::function<void()> hook) { kovan::lock_or_recover(state_)->on_params = std::move(hook); }
  size_t request_count() const { return kovan::lock_or_recover(state_)->requests.size(); }

 private:
  struct Request {
    uint64_t sats;
    kovan::chain::BlockHash prev;
  };
  struct State {
    std::optional<orvel::PoolParams> params;
    std::optional<orvel::AbwActiveSlot> abw;
    std::deque<std::optional<orvel::CoinbaserSplit>> answers;
    std::function<void()> on_request;
    std::function<void()> on_params;
    std::vector<Request> requests;
  };
  mutable kovan::Mutex<State> state_;
};

inline orvel::PoolParams pool_params_v1() {
  orvel::PoolParams p;
  p.payout_script = p2wpkh_script(0x22);
  p.tag = "Test Pool";
  p.prime_id = 7;
  p.min_diff = 1 << 16;
  return p;
}

inline orvel::CoinbaserSplit split_for(const BlockTemplate& tmpl, size_t outputs = 2, uint8_t id = 5) {
  orvel::CoinbaserSplit split;
  split.total = tmpl.coinbasevalue;
  split.id = id;
  for (size_t i = 0; i < outputs; ++i) {
    split.outputs.push_back({p2wpkh_script(static_cast<uint8_t>(0x30 + i)), 1000 * (i + 1)});
  }
  return split;
}

}  // namespace kovan_gateway::testing

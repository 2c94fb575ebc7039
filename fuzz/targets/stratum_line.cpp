// A miner's bytes, as one connection thread meets them: framed into lines
// over reads of varying sizes (with the unprocessed-input limit), each line
// checked into a request, and each request taken through what its method
// reaches: the subscribe user agent and the 4-byte-extranonce2 decision, the
// authorize name and username checks, the configure result, and a submit's
// whole evaluation against a real job in the ring (the job id, extranonce2,
// time and nonce fields, the header and hash, the checks, block submission
// and the pool share queue). Every reply line must be JSON.
//
// Input: byte 0 picks the ground share whose job is in the ring and the
// connection's flags, byte 1 seeds the read sizes, the rest is the stream.
#include <memory>
#include <optional>

#include "fuzz_support.h"
#include "orvel/shared.h"
#include "stratum/connection_wire.h"
#include "stratum/server.h"
#include "stratum/share.h"
#include "stratum/share_testing.h"
#include "stratum/username.h"
#include "work/template_signal.h"

namespace {

using namespace kovan_gateway;
using namespace kovan_gateway::stratum;
using Json = nlohmann::ordered_json;

// The ground share's job, built once (a fresh one, or one a later new-block
// job has made stale). Every connection's clock starts where the builder's
// did, so the job's age is the same for every input.
JobPtr ring_job(const testing::GroundShare& g, bool stale) {
  static const auto jobs = [] {
    const kovan::ManualClock clock(testing::ground().unix_time);
    const auto cfg = testing::ground_config();
    std::vector<std::pair<JobPtr, JobPtr>> out;
    for (const auto& share : testing::ground().shares) {
      JobPtr old = testing::ground_job(share, cfg, clock);
      old->stale.store(true);
      out.emplace_back(testing::ground_job(share, cfg, clock), old);
    }
    return out;
  }();
  for (size_t i = 0; i < testing::ground().shares.size(); ++i) {
    if (&testing::ground().shares[i] == &g) return stale ? jobs[i].second : jobs[i].first;
  }
  return nullptr;
}

// One connection's share state against a fresh server whose ring holds the
// ground share's job.
struct Connection : testing::ConnectionShareState {
  Connection(const testing::GroundShare& g, uint8_t flags) : clock(testing::ground().unix_time) {
    auto cfg = testing::ground_config();
    cfg->stratum.require_address_username = (flags & 0x04) != 0;
    if ((flags & 0x08) != 0) {
      cfg->orvel.gateway_fee_bps = 5000;
      cfg->orvel.gateway_fee_address = "fee-address";
      cfg->stratum.username_modifiers = {{"mod", {{"alpha", 0.5}, {"beta", 0.5}}}};
    }
    config = cfg;
    pool = orvel::OrvelShared::create(16, 8, TemplateSignal::create(), std::nullopt);
    server = StratumServer::create(
        config, pool,
        [](const Job&, uint8_t, uint8_t, std::span<const uint8_t, kovan::chain::ShareHeader::kSize>, std::string_view) {
        },
        clock);
    job = ring_job(g, (flags & 0x10) != 0);
    server->broadcast_job(job, false);
    extranonce1 = g.extranonce1_value();
    sia4 = (flags & 0x20) != 0;
    vardiff = VarDiff::start(1, 8, 8, 8, clock.steady());
    vardiff.sent = 1;
    slots[job->ring_index] = uint64_t{1} << g.exponent;
  }

  ShareSession session() { return session_on(*server); }

  kovan::ManualClock clock;
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<orvel::OrvelShared> pool;
  StratumServerPtr server;
  JobPtr job;
};

void check_reply(std::string_view id, std::string_view result) {
  const std::string reply = reply_line(id, std::nullopt, result);
  FUZZ_CHECK(!Json::parse(reply, nullptr, false).is_discarded());
  const std::string refused = reply_line(id, kMethodNotFound, "null");
  FUZZ_CHECK(!Json::parse(refused, nullptr, false).is_discarded());
}

void handle_line(Connection& conn, std::string_view raw) {
  const std::string line = clean_line(raw);
  FUZZ_CHECK(kovan::is_valid_utf8(line));
  if (line.empty()) return;
  auto req = parse_request(line);
  if (!req) {
    FUZZ_CHECK(!req.error().empty());
    return;
  }
  FUZZ_CHECK(!req->method.empty());
  FUZZ_CHECK(!req->id.empty() && req->id.size() <= kMaxIdLength);
  const Json& params = req->params;
  std::string result = "true";
  if (req->method == "mining.subscribe") {
    const std::string agent = subscribe_user_agent(params);
    FUZZ_CHECK(agent.size() <= kMaxUserAgent);
    (void)sia4_reason(
        false, conn.config->stratum.sia4_useragents, agent, [] { return false; }, "");
    result = subscribe_result(conn.extranonce1, conn.sia4);
  } else if (req->method == "mining.authorize") {
    const std::string name = first_chars(authorize_name(params), kMaxUsername);
    FUZZ_CHECK(kovan::is_valid_utf8(name));
    (void)username_is_payable(name);
    (void)worker_name_starts_with_sc1(name);
    FUZZ_CHECK(sanitize_username(name, kMaxUsername).size() <= kMaxUsername);
  } else if (req->method == "mining.configure") {
    auto configured = configure_result(params);
    result = configured ? configured->dump() : std::string("null");
  } else if (req->method == "mining.submit") {
    ShareSession s = conn.session();
    const ShareOutcome out = evaluate_submit(s, params);
    if (out.verdict == ShareVerdict::Accepted) (void)record_accepted_share(s, out.difficulty, conn.clock.steady());
    result = out.verdict == ShareVerdict::Accepted ? "true" : "false";
  }
  check_reply(req->id, result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    kovan::fuzz::format_every_log_line();
    (void)testing::ground();
    return true;
  }();
  (void)ready;
  kovan::fuzz::InputReader in(data, size);
  const uint8_t flags = in.byte();
  uint8_t seed = in.byte();
  const auto& shares = testing::ground().shares;
  Connection conn(shares[flags % shares.size()], flags);

  LineBuffer buffer;
  std::span<const uint8_t> stream = in.rest();
  size_t appended = 0, consumed = 0;
  while (!stream.empty()) {
    // Read sizes from 1 to kReadChunk bytes.
    seed = static_cast<uint8_t>(seed * 73 + 41);
    const size_t n = std::min(stream.size(), size_t{1} + (size_t{seed} * 17) % kReadChunk);
    const std::vector<uint8_t> chunk = kovan::fuzz::exact_copy(stream.first(n));
    stream = stream.subspan(n);
    if (!buffer.append(chunk)) return 0;  // the connection ends: too much unprocessed input
    appended += n;
    while (auto line = buffer.next_line()) {
      FUZZ_CHECK(line->find('\n') == std::string::npos);
      consumed += line->size() + 1;
      handle_line(conn, *line);
    }
    FUZZ_CHECK(consumed + buffer.pending() == appended);
  }
  return 0;
}

/*
 * Collects the gateway's state into the status JSON that the dashboard shows. gather_snapshot
 * copies the pool, node, job, miner and server figures and builds the members up to "lan_view".
 * From these parts, build_status_snapshot makes a JSON document, while stats_json_text writes the
 * text directly without a document for the miners. Both append "clients" and "csrf" themselves, so
 * a change to the end of the snapshot has to be made in both. The caller's rights affect nothing
 * but the token.
 */
#include "api/snapshot.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "api/api.h"
#include "api/connection_records.h"
#include "api/json_edit.h"
#include "api/json_writer.h"
#include "api/node_status.h"
#include "chain/target.h"
#include "config/address.h"
#include "kovan_version.h"
#include "orvel/shared.h"
#include "settings/document.h"
#include "settings/payout_notice.h"
#include "util/hex.h"
#include "util/saturating.h"

namespace kovan_gateway::api {

namespace {

// Reported beside the history as its spacing; nothing here resamples by it.
constexpr uint64_t kHashrateIntervalSeconds = 60;

// 150000000 sats give 1.5.
double sats_to_btc(uint64_t sats) { return static_cast<double>(sats) / 100000000.0; }

// A missing member, null, a non-boolean value or a non-object all count as false, so an incomplete
// node status reads as neither synced nor syncing.
bool is_true(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The "json_edit" helpers with the snapshot's own spelling, to keep the long
// builder below readable.
void put(Json& object, const char* key, Json value) { append_member(object, key, std::move(value)); }

}  // namespace

// An unset host gives JSON null rather than a text such as ":1234".
Json pool_host_text(const config::Config& config) {
  if (config.orvel.pool_host.empty()) return nullptr;
  return fmt::format("{}:{}", config.orvel.pool_host, config.orvel.pool_port);
}

// Keeps the order of the outputs and gives an empty array, not null, for an empty list.
Json coinbaser_outputs_json(std::span<const stratum::PayoutOutput> outputs) {
  Json out = Json::array();
  for (const stratum::PayoutOutput& o : outputs) {
    Json item = Json::object();
    put(item, "value_btc", number_or_null(sats_to_btc(o.value)));
    put(item, "address", config::script_to_address(o.script));
    put(item, "remainder", o.remainder);
    out.push_back(std::move(item));
  }
  return out;
}

Json share_counter_json(uint64_t count, uint64_t diff) {
  Json out = Json::object();
  put(out, "count", count);
  put(out, "diff", diff);
  return out;
}

// A point is the array [time, value], not an object, which keeps a long history short. The value
// is rounded to a whole number, halves away from zero: 2.5 becomes 3.
Json history_point_json(const kovan::History::Sample& sample) {
  Json out = Json::array();
  out.push_back(sample.time);
  out.push_back(number_or_null(std::round(sample.value)));
  return out;
}

// Each unit is what the larger one leaves over: 93784 seconds read "1 days, 2 hours, 3 minutes, 4
// seconds". Units of zero are still written.
std::string uptime_text(uint64_t s) {
  return fmt::format("{} days, {} hours, {} minutes, {} seconds", s / 86400, (s % 86400) / 3600, (s % 3600) / 60,
                     s % 60);
}

// Only the exact values have a name: 8192 is "medium", 8193 is "custom".
std::string diff_preset_name(uint64_t vardiff_min) {
  switch (vardiff_min) {
    case 1024:
      return "low";
    case 8192:
      return "medium";
    case 16384:
      return "high";
    default:
      return "custom";
  }
}

// The age is measured against the caller's clock reading, so it agrees with the other ages of the
// same snapshot.
Json job_json(const Job& job, kovan::SteadyTime now) {
  const BlockTemplate& t = job.tmpl();
  Json out = Json::object();
  put(out, "job_id", job.job_id);
  put(out, "global_index", job.ring_index);
  put(out, "created_seconds_ago", number_or_null(seconds_between(job.created, now)));
  put(out, "height", t.height);
  put(out, "value_btc", number_or_null(sats_to_btc(t.coinbasevalue)));
  put(out, "previous_block", t.previousblockhash);
  put(out, "target", kovan::to_hex(job.target));
  put(out, "witness_commitment", kovan::to_hex(t.default_witness_commitment));
  put(out, "difficulty", number_or_null(kovan::chain::difficulty_from_bits(t.bits)));
  // Version and bits are hex text padded to eight digits without a prefix: 0x1a2b becomes
  // "00001a2b".
  put(out, "version", fmt::format("{:08x}", t.version));
  put(out, "bits", fmt::format("{:08x}", t.bits));
  put(out, "curtime", t.curtime);
  put(out, "mintime", t.mintime);
  put(out, "sizelimit", t.sizelimit);
  put(out, "weightlimit", t.weightlimit);
  put(out, "sigoplimit", t.sigoplimit);
  put(out, "txn_count", static_cast<uint64_t>(t.transactions.size()));
  put(out, "txn_total_size", t.total_bytes);
  put(out, "txn_total_weight", t.total_weight);
  put(out, "txn_total_sigops", t.total_sigops);
  put(out, "is_orvel_job", job.pooled);
  put(out, "coinbaser_outputs", static_cast<uint64_t>(job.split_outputs.size()));
  return out;
}

// The first condition that holds decides, so the order is the priority. A pool mode mismatch hides
// everything else, and a syncing node without a job is reported as syncing even if there is also a
// node error. An empty pool host is reported before a missing job, so "Initialising..." appears
// only when a pool is configured.
std::string status_text(const StatusInputs& in) {
  if (in.mode_mismatch) return "Not Ready - pool mode mismatch";
  if (!in.has_job && in.node_syncing) return "Syncing QEN node";
  if (in.last_node_error) return fmt::format("ERROR: {}", *in.last_node_error);
  if (in.pool_host_empty) return "Non-Pooled Mode";
  if (!in.has_job) return "Initialising...";
  // Protocol v3 adds two demands, active anti-withholding and v3 parameters from the pool; without
  // it both are ignored. The callback comes last, so it runs only if the rest holds, and an empty
  // callback counts as not ready instead of being called.
  const bool ready = in.node_synced && in.listening &&
                     (!in.protocol_v3 || (in.anti_withholding_active && in.pool_params_v3)) &&
                     in.pool_params_in_force && in.pool_params_in_force();
  if (ready) return "Connected and Ready";
  if (in.pooled_mining_only) return "Not Ready";
  return "Non-Pooled Mode (pool unreachable)";
}

namespace {

// The snapshot but its last two members: "version" through "lan_view" as a
// document, and the miner list as the copies taken under the registry lock,
// for the caller to turn into records (as documents or straight to text).
struct SnapshotParts {
  // Lacks "clients" and "csrf", which each caller adds in its own way.
  Json head;
  std::vector<ClientStats> clients;
  // The one clock reading behind the job's age, the uptime and the miners' records.
  kovan::SteadyTime now;
};

// Does the work that the document and the text share. Unset seams fall back to the process
// environment and the default address probe.
SnapshotParts gather_snapshot(ApiState& state, const SnapshotSeams& seams) {
  const stratum::StratumServer& server = *state.stratum_server;
  const config::Config& config = *server.config;
  // May be null when the gateway runs without a pool, so each use below needs a fallback.
  orvel::OrvelShared* pool = server.orvel.get();
  const Environment& env = seams.env ? *seams.env : process_environment();
  const LocalAddressProbe& lan_probe = seams.lan_probe ? *seams.lan_probe : default_lan_probe();

  // Each input is copied under its own lock, one lock at a time, and the
  // node is asked with no lock held: a slow node must not stall the share
  // path behind the dashboard.
  orvel::PoolStats pool_stats;
  // Without a pool the default-constructed figures stay. With one, the lock guard is a temporary,
  // so the lock ends with this statement.
  if (pool) pool_stats = *kovan::lock_or_recover(pool->pool_stats);
  const std::optional<orvel::PoolParams> params = pool ? pool->pool_params() : std::nullopt;
  const bool params_v3 = params && params->v3;
  const std::optional<std::string> last_node_error =
      state.last_node_error ? state.last_node_error->get() : std::nullopt;
  // Read once and used for the status, "job" and "coinbaser", so all three speak of the same job
  // even if a newer one arrives meanwhile.
  const JobPtr job = server.current_job();

  const Json node = node_status_json(state.node);

  // True only if the pool's parameters are v3 with the feature not disabled and an assignment is
  // held at this moment.
  bool anti_withholding_active = false;
  if (pool) {
    bool abw_enforced = false;
    {
      auto slot = kovan::lock_or_recover(pool->pool_params_slot);
      // The inner block releases the slot before the assignment is asked for, which keeps to one
      // lock at a time.
      abw_enforced = slot->has_value() && (*slot)->v3 && !(*slot)->abw_disabled;
    }
    if (abw_enforced) anti_withholding_active = pool->current_abw_assignment().has_value();
  }
  const bool node_syncing = is_true(node, "syncing");
  const std::optional<std::string> mismatch = pool ? pool->mode_mismatch_text() : std::nullopt;

  StatusInputs status_in;
  status_in.mode_mismatch = mismatch.has_value();
  status_in.has_job = job != nullptr;
  status_in.node_syncing = node_syncing;
  status_in.node_synced = is_true(node, "synced");
  status_in.last_node_error = last_node_error;
  status_in.pool_host_empty = config.orvel.pool_host.empty();
  status_in.listening = server.listening.load(std::memory_order_relaxed);
  status_in.protocol_v3 = config.orvel.protocol_v3;
  status_in.anti_withholding_active = anti_withholding_active;
  status_in.pool_params_v3 = params_v3;
  status_in.pooled_mining_only = config.orvel.pooled_mining_only;
  // Asks the pool again when status_text gets that far, instead of using the copy in params, so
  // parameters that arrive in between count. The raw pointer is enough because the callback is
  // used within this function only.
  status_in.pool_params_in_force = [pool] { return pool && pool->pool_params().has_value(); };
  const std::string status = status_text(status_in);

  const kovan::SteadyTime now = server.clock.steady();
  Json job_object = nullptr;
  Json coinbaser = nullptr;
  // Without a job both members stay null; they are still written, so the dashboard finds the same
  // keys.
  if (job) {
    job_object = job_json(*job, now);
    const std::vector<stratum::PayoutOutput> outputs = stratum::job_payout_outputs(*job);
    coinbaser = coinbaser_outputs_json(outputs);
  }

  // Copies under the registry lock; the records are made after it is
  // released.
  std::vector<ClientStats> copies =
      server.with_clients([](std::span<const ClientHandlePtr> handles) { return copy_client_stats(handles); });

  const stratum::ServerStats stratum_stats = server.stats();

  // A mismatch text takes the place of the tag. Without one it is the pool's tag, or null as long
  // as no parameters have come.
  const Json confirmed_tag = mismatch ? Json(*mismatch) : params ? Json(params->tag) : Json(nullptr);
  // The comparison guards the cast: a clock reading before the start would give a negative count,
  // which turns into a huge unsigned number.
  const uint64_t uptime =
      now > state.started_at
          ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - state.started_at).count())
          : 0;

  // The 33 reserved below are the 31 members added in this function plus the two from the callers.
  // Raise it along with a new member, so that the list need not grow on the way.
  Json out = Json::object();
  // The two last members are added by the callers.
  out.get_ref<Json::object_t&>().Container::reserve(33);
  put(out, "version", KOVAN_VERSION_TEXT);
  put(out, "containerized", is_containerized(env));
  put(out, "status", status);
  put(out, "uptime", uptime_text(uptime));
  put(out, "uptime_seconds", uptime);
  put(out, "work_update_seconds", config.bitcoind.work_update_seconds);
  // With 40 and 120 seconds the window is 160; a sum too large for the type stops at its maximum
  // instead of wrapping to a small window.
  put(out, "stale_window_seconds",
      kovan::saturating_add(config.bitcoind.work_update_seconds, config.stratum.share_stale_seconds));
  {
    Json history = Json::array();
    {
      // The samples stay locked while they are turned into points. The inner block ends the lock
      // before the surrounding objects are put together.
      auto samples = kovan::lock_or_recover(state.hashrate_history);
      history.get_ref<Json::array_t&>().reserve(samples->size());
      for (const auto& sample : samples->samples()) history.push_back(history_point_json(sample));
    }
    Json hashrate = Json::object();
    put(hashrate, "interval_seconds", kHashrateIntervalSeconds);
    put(hashrate, "history", std::move(history));
    put(out, "hashrate", std::move(hashrate));
  }
  put(out, "shares_accepted", share_counter_json(pool_stats.accepted_count, pool_stats.accepted_diff));
  put(out, "shares_rejected", share_counter_json(pool_stats.rejected_count, pool_stats.rejected_diff));
  put(out, "pool_host", pool_host_text(config));
  put(out, "pool_url", config.orvel.pool_url.empty() ? Json(nullptr) : Json(config.orvel.pool_url));
  put(out, "pool_pubkey", config.orvel.pool_pubkey);
  // The tag the pool sent wins; until its parameters arrive the configured primary tag is shown.
  put(out, "pool_tag", params ? params->tag : config.mining.coinbase_tag_primary);
  {
    Json mode = Json::object();
    put(mode, "selected", pool ? pool->mode_text() : std::string("pplns"));
    put(mode, "confirmed_tag", confirmed_tag);
    put(out, "tovik_mode", std::move(mode));
  }
  {
    Json tovik = Json::object();
    put(tovik, "mode_selected", pool ? pool->mode_text() : std::string("pplns"));
    put(tovik, "mode_confirmed", confirmed_tag);
    put(tovik, "payee", config.mining.pool_address);
    // The pool's own endpoint if it has one, otherwise the configured host and port.
    std::optional<std::string> endpoint = pool ? pool->pool_endpoint() : std::nullopt;
    put(tovik, "pool_endpoint",
        endpoint ? *endpoint : fmt::format("{}:{}", config.orvel.pool_host, config.orvel.pool_port));
    put(out, "tovik", std::move(tovik));
  }
  put(out, "secondary_tag", config.mining.coinbase_tag_secondary);
  put(out, "pool_min_diff", params ? Json(params->min_diff) : Json(nullptr));
  put(out, "pool_motd", pool_stats.motd);
  put(out, "gateway_fee_bps", config.orvel.gateway_fee_bps);
  {
    Json fee_address = nullptr;
    // With a fee of zero there is no payee and the member is null. Otherwise an empty fee address
    // means that the fee goes to the pool address.
    if (config.orvel.gateway_fee_bps != 0) {
      fee_address =
          config.orvel.gateway_fee_address.empty() ? config.mining.pool_address : config.orvel.gateway_fee_address;
    }
    put(out, "gateway_fee_address", std::move(fee_address));
  }
  {
    const stratum::FeeTotals fees = server.fee_totals();
    put(out, "gateway_fee_collected", share_counter_json(fees.count, fees.diff));
  }
  put(out, "node", node);
  {
    Json v3 = Json::object();
    put(v3, "requested", config.orvel.protocol_v3);
    put(v3, "connected", params_v3);
    put(v3, "anti_withholding_active", anti_withholding_active);
    put(v3, "pooled_mining_only", config.orvel.pooled_mining_only);
    put(out, "orvel_v3", std::move(v3));
  }
  {
    Json s = Json::object();
    put(s, "listening", server.listening.load(std::memory_order_relaxed));
    put(s, "listen_addr", config.stratum.listen_addr);
    put(s, "listen_port", config.stratum.listen_port);
    // Without a known LAN address the URL is null, so the dashboard is not handed a link that has
    // no host.
    std::optional<std::string> host = advertised_lan_host(env, lan_probe);
    put(s, "miner_url",
        host ? Json(fmt::format("stratum+tcp://{}:{}", *host, config.stratum.listen_port)) : Json(nullptr));
    put(s, "connections", stratum_stats.clients);
    put(s, "subscriptions", stratum_stats.subscribed);
    put(s, "hashrate_ths", number_or_null(stratum_stats.hashrate_ths));
    put(out, "stratum", std::move(s));
  }
  put(out, "job", std::move(job_object));
  put(out, "coinbaser", std::move(coinbaser));
  put(out, "payout_change", settings::read_payout_change_notice(state.config_path));
  put(out, "sia4", server.sia4_all.load(std::memory_order_relaxed));
  {
    // Loaded once, so the number and its preset name cannot disagree if the setting is switched
    // meanwhile.
    const uint64_t vardiff_min = server.vardiff_min.load(std::memory_order_relaxed);
    Json preset = Json::object();
    put(preset, "vardiff_min", vardiff_min);
    put(preset, "preset", diff_preset_name(vardiff_min));
    put(out, "diff_preset", std::move(preset));
  }
  {
    Json lan = Json::object();
    put(lan, "enabled", lan_view_running());
    put(lan, "port", config.api.lan_view_port);
    std::optional<std::string> host = advertised_lan_host(env, lan_probe);
    put(lan, "url", host ? Json(fmt::format("http://{}:{}", *host, config.api.lan_view_port)) : Json(nullptr));
    put(lan, "available", !is_containerized(env));
    put(lan, "windows", true);
    put(lan, "os", "windows");
    put(out, "lan_view", std::move(lan));
  }
  return SnapshotParts{std::move(out), std::move(copies), now};
}

}  // namespace

// "csrf" is present for each caller, as the token or as null, so the shape of the document does
// not reveal more than its value.
Json build_status_snapshot(ApiState& state, bool include_private, const SnapshotSeams& seams) {
  SnapshotParts parts = gather_snapshot(state, seams);
  const config::Config& config = *state.stratum_server->config;
  Json clients = Json::array();
  clients.get_ref<Json::array_t&>().reserve(parts.clients.size());
  // The copies belong to this snapshot, so each can be moved into its record; parts.clients must
  // not be read afterwards.
  for (ClientStats& copy : parts.clients) clients.push_back(subscription_json(config, std::move(copy), parts.now));
  Json out = std::move(parts.head);
  put(out, "clients", std::move(clients));
  put(out, "csrf", include_private ? Json(state.csrf_token) : Json(nullptr));
  return out;
}

// The admin's token is put in by the builder. A loopback caller gets it here, by overwriting the
// null that the builder left.
Json stats_json(ApiState& state, const StatsCaller& caller, const SnapshotSeams& seams) {
  Json out = build_status_snapshot(state, caller.admin_authorized, seams);
  if (caller.loopback_peer) settings::set_member(out, "csrf", state.csrf_token);
  return out;
}

// Writes the same members in the same order as stats_json, but each miner goes straight to text,
// which avoids a JSON object per miner when there are many.
std::string stats_json_text(ApiState& state, const StatsCaller& caller, const SnapshotSeams& seams) {
  const SnapshotParts parts = gather_snapshot(state, seams);
  const config::Config& config = *state.stratum_server->config;
  // A miner's record is about 400 bytes.
  constexpr size_t kBytesPerMiner = 448;
  std::string body;
  // Room for the members before the miner list plus an estimate per miner: 1000 miners reserve
  // 65536 + 448000 = 513536 bytes. A longer text still fits, at the cost of a reallocation.
  body.reserve(64 * 1024 + kBytesPerMiner * parts.clients.size());
  {
    JsonTextWriter out(body);
    out.raw('{');
    bool first = true;
    // Walks the members in their stored order and writes the commas itself, since the outer object
    // is never built as a whole.
    for (const auto& [key, member] : parts.head.get_ref<const Json::object_t&>()) {
      if (!first) out.raw(',');
      first = false;
      out.string(key);
      out.raw(':');
      out.value(member);
    }
    // Starts with a comma without asking, which is right because the head is never empty.
    out.raw(R"(,"clients":[)");
    for (size_t i = 0; i < parts.clients.size(); ++i) {
      if (i != 0) out.raw(',');
      write_subscription_json(config, parts.clients[i], parts.now, out);
    }
    out.raw(R"(],"csrf":)");
    // The same rule as in stats_json in one step: either right is enough for the token, and anyone
    // else gets null.
    if (caller.admin_authorized || caller.loopback_peer) {
      out.string(state.csrf_token);
    } else {
      out.null();
    }
    out.raw('}');
  }
  return body;
}

}  // namespace kovan_gateway::api

// The status snapshot: the one JSON document that describes the running
// gateway (version, status line, uptime, pool link, node, Stratum server,
// current job with its coinbase outputs, switches, network view and every
// miner connection). The dashboard fetches it as "/stats.json" and as "/"
// with format=json (`stats_json_text`, the text of `stats_json`); the
// network view derives its own document from
// `build_status_snapshot(state, false)`.
//
// Built fresh for every request; nothing is cached or written. The key
// order of every object is part of the format.
//
// Locks: each shared record is locked through kovan::lock_or_recover for a
// copy only, one lock at a time; the one nesting is the registry lock held
// while each connection's statistics lock is taken in turn. No lock is held
// across the node calls, the notice file read, the environment reads or the
// LAN-address probe. Runs on the dashboard's "api" thread and the network
// view's "api-lan" thread, possibly both at once.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/install_facts.h"
#include "config/config.h"
#include "stratum/notify.h"
#include "util/history.h"
#include "work/job.h"

namespace kovan_gateway::api {

struct ApiState;
using Json = nlohmann::ordered_json;

// The outside facts the snapshot reads, swappable by tests: the environment
// (TOVIK_ADVERTISE_HOST) and the LAN-address probe.
struct SnapshotSeams {
  const Environment* env = &process_environment();
  const LocalAddressProbe* lan_probe = &default_lan_probe();
};

// What the route knows of its caller.
struct StatsCaller {
  // The request carried HTTP Basic credentials with the configured
  // api.admin_password (the router's check_basic_auth; false when no
  // password is configured).
  bool admin_authorized = false;
  // The peer is a loopback address: IPv4 127.0.0.0/8 or IPv6 ::1 exactly,
  // never an IPv4-mapped address or a request without a peer (the router's
  // own loopback test of the request).
  bool loopback_peer = false;
};

// The snapshot; "csrf" holds the dashboard token when `include_private`,
// else null. Never fails: every input that is unavailable becomes a value.
Json build_status_snapshot(ApiState& state, bool include_private, const SnapshotSeams& seams = {});

// The body of GET "/stats.json" and GET "/?format=json": the snapshot with
// the token for an admin caller, and the token put in place of "csrf" (the
// key stays last) for a loopback caller. Write it with `json_text`
// (api/json_writer.h).
Json stats_json(ApiState& state, const StatsCaller& caller, const SnapshotSeams& seams = {});

// The text of `stats_json`, byte for byte, as the route sends it: the miner
// records are written straight to text instead of being built as
// documents, written and freed (with 10,000 miners that was most of the
// request's time).
std::string stats_json_text(ApiState& state, const StatsCaller& caller, const SnapshotSeams& seams = {});

// "host:port" of orvel.pool_host and orvel.pool_port; null when the host is
// empty.
Json pool_host_text(const config::Config& config);

// [{"value_btc", "address", "remainder"}, …] in the given order.
Json coinbaser_outputs_json(std::span<const stratum::PayoutOutput> outputs);

// {"count", "diff"}.
Json share_counter_json(uint64_t count, uint64_t diff);

// [Unix seconds, value rounded half away from zero (null when not finite)].
Json history_point_json(const kovan::History::Sample& sample);

// "{d} days, {h} hours, {m} minutes, {s} seconds".
std::string uptime_text(uint64_t seconds);

// "low" (1024), "medium" (8192), "high" (16384), else "custom".
std::string diff_preset_name(uint64_t vardiff_min);

// The job object of the current job, from the job and its template.
Json job_json(const Job& job, kovan::SteadyTime now);

// What the status line is decided from; the pool configuration is looked
// at again (through `pool_params_in_force`) only when the last rules are
// reached.
struct StatusInputs {
  bool mode_mismatch = false;
  bool has_job = false;
  bool node_syncing = false;  // the node object's "syncing" is true
  bool node_synced = false;   // the node object's "synced" is true
  std::optional<std::string> last_node_error;
  bool pool_host_empty = false;
  bool listening = false;
  bool protocol_v3 = false;
  bool anti_withholding_active = false;
  bool pool_params_v3 = false;  // of the copy taken at the start of the snapshot
  bool pooled_mining_only = false;
  std::function<bool()> pool_params_in_force;
};

std::string status_text(const StatusInputs& in);

}  // namespace kovan_gateway::api

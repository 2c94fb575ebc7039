/*
 * Holds the table that ties each dashboard setting to its place in the configuration file, and
 * builds the JSON view of the settings in force. Each row carries the limits and the label used to
 * check an edit, the section and key it is stored under, and a getter that reads its value from
 * the running configuration. The view walks the same table, then adds the settings that need more
 * than one configuration value. The file's document is consulted only for a pool host remembered
 * while sharing is off.
 */
#include "settings/fields.h"

#include <algorithm>
#include <limits>

namespace kovan_gateway::settings {

namespace {

using config::Config;
using K = SettingKind;

// The bound for settings limited by nothing but the signed 64-bit type in which edits are checked.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// The coinbase tag limits that load_config enforces.
constexpr size_t kMaxTagBytes = 60;
// Applies to the primary and secondary tags together, so a long primary tag leaves less than 60
// bytes for the secondary one.
constexpr size_t kMaxTagsBytes = 88;

Json text(const std::string& s) { return Json(s); }
// Taking an unsigned 64-bit value lets the narrower unsigned settings share one helper, and the
// result is a JSON number rather than text.
Json number(uint64_t v) { return Json(v); }

// The row order is visible outside: refusals are reported in it and the view lists its members in
// it. The two numbers are the inclusive range of an integer and are left at 0 for other kinds. The
// label begins the refusal, as in "Pool port must be between 1 and 65535". The array length is
// fixed by kSettingFieldCount, so a new row needs that count raised with it.
const std::array<SettingField, kSettingFieldCount> kFields = {{
    {K::Text, 0, 0, "mining_pool_address", "Bitcoin address", "mining", "pool_address",
     [](const Config& c) { return text(c.mining.pool_address); }},
    {K::Text, 0, 0, "mining_coinbase_tag_secondary", "Coinbase tag", "mining", "coinbase_tag_secondary",
     [](const Config& c) { return text(c.mining.coinbase_tag_secondary); }},
    {K::Integer, 0, 65535, "mining_coinbase_unique_id", "Unique gateway ID", "mining", "coinbase_unique_id",
     [](const Config& c) { return number(c.mining.coinbase_unique_id); }},
    {K::Integer, 1, 65535, "orvel_pool_port", "Pool port", "orvel", "pool_port",
     [](const Config& c) { return number(c.orvel.pool_port); }},
    {K::Text, 0, 0, "orvel_pool_pubkey", "Pool public key", "orvel", "pool_pubkey",
     [](const Config& c) { return text(c.orvel.pool_pubkey); }},
    {K::Text, 0, 0, "orvel_pool_url", "Pool web page", "orvel", "pool_url",
     [](const Config& c) { return text(c.orvel.pool_url); }},
    {K::Boolean, 0, 0, "orvel_protocol_v3", "Version 3 protocol", "orvel", "protocol_v3",
     [](const Config& c) { return Json(c.orvel.protocol_v3); }},
    {K::Integer, 0, 10000, "orvel_gateway_fee_bps", "Gateway fee", "orvel", "gateway_fee_bps",
     [](const Config& c) { return number(c.orvel.gateway_fee_bps); }},
    {K::Text, 0, 0, "orvel_gateway_fee_address", "Gateway fee address", "orvel", "gateway_fee_address",
     [](const Config& c) { return text(c.orvel.gateway_fee_address); }},
    {K::Integer, 1, 65535, "stratum_listen_port", "Stratum port", "stratum", "listen_port",
     [](const Config& c) { return number(c.stratum.listen_port); }},
    {K::Integer, 1, kI64Max, "stratum_vardiff_min", "Minimum difficulty", "stratum", "vardiff_min",
     [](const Config& c) { return number(c.stratum.vardiff_min); }},
    {K::Boolean, 0, 0, "stratum_fingerprint_miners", "Fingerprint miners", "stratum", "fingerprint_miners",
     [](const Config& c) { return Json(c.stratum.fingerprint_miners); }},
    {K::Boolean, 0, 0, "stratum_require_address_username", "Require an address as the username", "stratum",
     "require_address_username", [](const Config& c) { return Json(c.stratum.require_address_username); }},
    {K::Boolean, 0, 0, "api_lan_view", "View-only dashboard on the home network", "api", "lan_view",
     [](const Config& c) { return Json(c.api.lan_view); }},
    {K::Integer, 5, 120, "bitcoind_work_update_seconds", "Job update interval", "bitcoind", "work_update_seconds",
     [](const Config& c) { return number(c.bitcoind.work_update_seconds); }},
    {K::Text, 0, 0, "bitcoind_rpcurl", "bitcoind RPC URL", "bitcoind", "rpcurl",
     [](const Config& c) { return text(c.bitcoind.rpcurl); }},
    {K::Text, 0, 0, "bitcoind_rpcuser", "bitcoind RPC user", "bitcoind", "rpcuser",
     [](const Config& c) { return text(c.bitcoind.rpcuser); }},
    // The password is never read, so it can never reach a page.
    {K::Password, 0, 0, "bitcoind_rpcpassword", "bitcoind RPC password", "bitcoind", "rpcpassword",
     [](const Config&) { return Json(nullptr); }},
}};

}  // namespace

// Hands out the one constant table by reference; it lives as long as the program.
const std::array<SettingField, kSettingFieldCount>& setting_fields() { return kFields; }

// Yields a host only if the root and the "orvel" section are objects and the entry is a string.
// Any other shape counts as nothing remembered, so a file edited by hand cannot make this throw.
std::optional<std::string> remembered_pool_host(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  auto orvel = document.find("orvel");
  if (orvel == document.end() || !orvel->is_object()) return std::nullopt;
  auto old = orvel->find("pool_host(old)");
  if (old == orvel->end() || !old->is_string()) return std::nullopt;
  return old->get<std::string>();
}

// Values come from the running configuration, so an edit saved to the file but not yet in force
// does not show here.
Json settings_view(const config::Config& running, const Json& file) {
  Json view = Json::object();
  for (const SettingField& field : kFields) {
    // Leaves the key out altogether; the getter's null would otherwise appear as a value.
    if (field.kind == SettingKind::Password) continue;
    set_member(view, field.id, field.getter(running));
  }
  const config::Orvel& o = running.orvel;
  // The full-users flag decides alone: with it the workers flag is unused.
  set_member(view, "username_behaviour",
             o.pool_pass_full_users ? "full_users" : (o.pool_pass_workers ? "workers" : "private"));
  // An empty host decides first, whatever the flag says: with no pool there is nothing to require
  // or prefer.
  set_member(view, "reward_sharing", o.pool_host.empty() ? "never" : (o.pooled_mining_only ? "require" : "prefer"));
  std::string host = o.pool_host;
  // While sharing is off, the page shows the host that would be used if it were turned on: the
  // remembered one, else the default.
  if (host.empty()) host = remembered_pool_host(file).value_or(config::orvel_defaults().pool_host);
  set_member(view, "orvel_pool_host", host);
  const size_t primary = running.mining.coinbase_tag_primary.size();
  // A primary tag of 40 bytes leaves min(60, 88 - 40) = 48, and one of 20 bytes leaves min(60, 68)
  // = 60. The test comes first because the sizes are unsigned, and 88 minus a longer tag would
  // wrap to a huge number.
  const uint64_t secondary_max = primary <= kMaxTagsBytes ? std::min(kMaxTagBytes, kMaxTagsBytes - primary) : 0;
  set_member(view, "mining_coinbase_tag_secondary_max", secondary_max);
  return view;
}

}  // namespace kovan_gateway::settings

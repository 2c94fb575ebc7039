/*
 * Turns the live statistics of miner connections into copies, JSON values, JSON text and totals.
 * The copying functions hold one connection's lock at a time and only while reading its record, so
 * formatting works without locks. The `Json` builders and the text writer give a subscription the
 * same keys in the same order, so a member added to one belongs in the other as well.
 */
#include "api/connection_records.h"

#include "api/json_edit.h"
#include "stratum/username.h"
#include "util/saturating.h"

namespace kovan_gateway::api {

std::vector<ClientStats> copy_client_stats(std::span<const ClientHandlePtr> handles) {
  std::vector<ClientStats> out;
  out.reserve(handles.size());
  for (const ClientHandlePtr& handle : handles) {
    auto stats = kovan::lock_or_recover(handle->stats);
    out.push_back(*stats);
  }
  return out;
}

// Both tests run under the lock and before the copy, so a connection that does not match costs no
// copy of its strings. The returned copy is made before the lock is released.
std::optional<ClientStats> stats_if_address_matches(const stratum::ClientHandle& handle, std::string_view address) {
  auto stats = kovan::lock_or_recover(handle.stats);
  if (!stats->subscribed) return std::nullopt;
  if (username_address_part(stats->username) != address) return std::nullopt;
  return *stats;
}

std::vector<ClientStats> client_stats_for_address(std::span<const ClientHandlePtr> handles, std::string_view address) {
  std::vector<ClientStats> out;
  for (const ClientHandlePtr& handle : handles) {
    if (auto copy = stats_if_address_matches(*handle, address)) out.push_back(std::move(*copy));
  }
  return out;
}

std::optional<double> sample_hashrate_ths(const ClientStats& stats, kovan::SteadyTime now) {
  if (!stats.sample_at) return std::nullopt;
  // A sample later than `now`, possible when the caller read the clock before the record changed,
  // counts as fresh. So does one exactly `kSampleValidFor` old.
  if (now > *stats.sample_at && now - *stats.sample_at > stratum::kSampleValidFor) return std::nullopt;
  if (stats.sample_window == kovan::SteadyTime::duration::zero()) return std::nullopt;
  return stratum::hashrate_ths(stats.sample_diff, stats.sample_window);
}

Json worker_stats_json(const ClientStats& s, kovan::SteadyTime now) {
  Json out = Json::object();
  // Room for the largest object built on this one: 9 members here and 7 more in
  // `subscription_json` make 16, so appending them does not reallocate.
  out.get_ref<Json::object_t&>().Container::reserve(16);
  append_member(out, "last_accepted_seconds", elapsed_seconds(s.last_accepted, now));
  append_member(out, "vardiff", s.vardiff);
  append_member(out, "accepted_diff", s.accepted_diff);
  append_member(out, "accepted_count", s.accepted_count);
  append_member(out, "rejected_diff", s.rejected_diff);
  append_member(out, "rejected_count", s.rejected_count);
  append_member(out, "fee_diff", s.fee_diff);
  append_member(out, "fee_count", s.fee_count);
  append_member(out, "hashrate_ths", number_or_null(sample_hashrate_ths(s, now)));
  return out;
}

Json subscription_json(const config::Config& config, const ClientStats& stats, kovan::SteadyTime now) {
  // The explicit temporary selects the rvalue overload; passing `stats` itself would call this
  // function again without end.
  return subscription_json(config, ClientStats(stats), now);
}

Json subscription_json(const config::Config& config, ClientStats&& s, kovan::SteadyTime now) {
  Json out = worker_stats_json(s, now);
  // Worked out before `username` is moved into the object below. It stays false whenever the
  // configuration does not require address usernames.
  const bool unpayable = config.stratum.require_address_username && !username_is_payable(s.username);
  append_member(out, "subscribed_seconds", elapsed_seconds(s.subscribed_at, now));
  append_member(out, "remote", std::move(s.remote));
  append_member(out, "username", std::move(s.username));
  append_member(out, "unpayable", unpayable);
  append_member(out, "useragent", std::move(s.user_agent));
  append_member(out, "subscribed", s.subscribed);
  append_member(out, "sia4", s.sia4);
  return out;
}

namespace {

// The members of `worker_stats_json` after the opening brace, keys as
// literals.
void write_worker_stats(const ClientStats& s, kovan::SteadyTime now, JsonTextWriter& out) {
  // Only this first key lacks a leading comma, so the caller must have just written the brace, and
  // whatever it adds afterwards must begin with a comma.
  out.raw(R"("last_accepted_seconds":)");
  out.number(elapsed_seconds(s.last_accepted, now));
  out.raw(R"(,"vardiff":)");
  out.number(s.vardiff);
  out.raw(R"(,"accepted_diff":)");
  out.number(s.accepted_diff);
  out.raw(R"(,"accepted_count":)");
  out.number(s.accepted_count);
  out.raw(R"(,"rejected_diff":)");
  out.number(s.rejected_diff);
  out.raw(R"(,"rejected_count":)");
  out.number(s.rejected_count);
  out.raw(R"(,"fee_diff":)");
  out.number(s.fee_diff);
  out.raw(R"(,"fee_count":)");
  out.number(s.fee_count);
  out.raw(R"(,"hashrate_ths":)");
  // A missing rate is written as null and not as 0, which keeps "no valid sample" apart from a
  // measured zero.
  if (const std::optional<double> ths = sample_hashrate_ths(s, now)) {
    out.number(*ths);
  } else {
    out.null();
  }
}

}  // namespace

void write_subscription_json(const config::Config& config, const ClientStats& s, kovan::SteadyTime now,
                             JsonTextWriter& out) {
  const bool unpayable = config.stratum.require_address_username && !username_is_payable(s.username);
  out.raw('{');
  write_worker_stats(s, now, out);
  out.raw(R"(,"subscribed_seconds":)");
  out.number(elapsed_seconds(s.subscribed_at, now));
  out.raw(R"(,"remote":)");
  out.string(s.remote);
  out.raw(R"(,"username":)");
  out.string(s.username);
  out.raw(R"(,"unpayable":)");
  out.boolean(unpayable);
  out.raw(R"(,"useragent":)");
  out.string(s.user_agent);
  out.raw(R"(,"subscribed":)");
  out.boolean(s.subscribed);
  out.raw(R"(,"sia4":)");
  out.boolean(s.sia4);
  out.raw('}');
}

Json connection_json(const ClientStats& s, kovan::SteadyTime now) {
  Json out = worker_stats_json(s, now);
  // The time since `subscribed_at` appears here as "connected_seconds", while `subscription_json`
  // names the same value "subscribed_seconds".
  append_member(out, "connected_seconds", elapsed_seconds(s.subscribed_at, now));
  return out;
}

void add_worker_stats(WorkerTotals& totals, const ClientStats& s, kovan::SteadyTime now) {
  // Saturating sums stay at the type's maximum instead of wrapping round to a small total.
  totals.accepted_count = kovan::saturating_add(totals.accepted_count, s.accepted_count);
  totals.accepted_diff = kovan::saturating_add(totals.accepted_diff, s.accepted_diff);
  totals.rejected_count = kovan::saturating_add(totals.rejected_count, s.rejected_count);
  totals.rejected_diff = kovan::saturating_add(totals.rejected_diff, s.rejected_diff);
  totals.fee_count = kovan::saturating_add(totals.fee_count, s.fee_count);
  totals.fee_diff = kovan::saturating_add(totals.fee_diff, s.fee_diff);
  // A connection without a valid sample adds nothing: rates of 1.5, none and 2.0 total 3.5.
  totals.hashrate_ths += sample_hashrate_ths(s, now).value_or(0.0);
}

}  // namespace kovan_gateway::api

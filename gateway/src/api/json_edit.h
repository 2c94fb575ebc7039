// Building the dashboard's JSON records, whose key order is part of their
// format (nlohmann::ordered_json keeps insertion order): appending members
// without a lookup, numbers that are not finite as null, and the records'
// elapsed times (seconds as a double, -1.0 for an unset instant). Replacing
// a member in its place and removing one (the last member moves into its
// place) are `settings::set_member` and `settings::remove_member`
// (settings/document.h), shared with the configuration rewrites.
// Pure functions on values the caller owns; safe from any thread.
#pragma once

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "util/clock.h"

namespace kovan_gateway::api {

using Json = nlohmann::ordered_json;

// Appends a member without looking for an earlier one of the same name: for
// builders that write each key once, where a lookup per key would make
// building an object of n keys quadratic.
inline void append_member(Json& object, std::string key, Json value) {
  if (!object.is_object()) object = Json::object();
  object.get_ref<Json::object_t&>().Container::emplace_back(std::move(key), std::move(value));
}

// A JSON number, or null for NaN and the infinities (which JSON cannot hold).
inline Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

inline Json number_or_null(std::optional<double> value) { return value ? number_or_null(*value) : Json(nullptr); }

// Whole seconds plus nanoseconds / 1e9 elapsed from `since` to `now`; 0.0
// when `since` lies after `now`.
inline double seconds_between(kovan::SteadyTime since, kovan::SteadyTime now) {
  if (since >= now) return 0.0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
}

// As `seconds_between`, and -1.0 for an instant that is not set.
inline double elapsed_seconds(const std::optional<kovan::SteadyTime>& since, kovan::SteadyTime now) {
  return since ? seconds_between(*since, now) : -1.0;
}

}  // namespace kovan_gateway::api

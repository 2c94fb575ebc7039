// Small edits of the dashboard's JSON documents whose key order is part of
// their format. Objects keep insertion order (nlohmann::ordered_json); on top
// of that two rules hold for every document the dashboard writes:
//   - replacing a member keeps its place (`set_member`);
//   - removing a member moves the object's last member into the removed
//     member's place (`remove_member`), so the other members keep theirs.
// Also here: numbers that are not finite become null, and the elapsed-time
// numbers of the records (seconds as a double, -1.0 for an unset instant).
// Pure functions on values the caller owns; safe from any thread.
#pragma once

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/clock.h"

namespace kovan_gateway::api {

using Json = nlohmann::ordered_json;

// Sets `key` to `value`: in its place when present, else appended. A value
// that is not an object becomes an empty object first.
inline void set_member(Json& object, std::string_view key, Json value) {
  if (!object.is_object()) object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  for (auto& member : members) {
    if (member.first == key) {
      member.second = std::move(value);
      return;
    }
  }
  members.Container::emplace_back(std::string(key), std::move(value));
}

// Appends a member without looking for an earlier one of the same name: for
// builders that write each key once, where a lookup per key would make
// building an object of n keys quadratic.
inline void append_member(Json& object, std::string key, Json value) {
  if (!object.is_object()) object = Json::object();
  object.get_ref<Json::object_t&>().Container::emplace_back(std::move(key), std::move(value));
}

// Removes `key`; the last member takes its place. False when there is no
// such member (or `object` is not an object).
inline bool remove_member(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  // The member list as the vector it is (the map's operator[] takes keys).
  Json::object_t::Container& members = object.get_ref<Json::object_t&>();
  size_t index = 0;
  while (index < members.size() && members[index].first != key) ++index;
  if (index == members.size()) return false;
  const size_t last = members.size() - 1;
  if (index == last) {
    members.pop_back();
    return true;
  }
  // Keys are const inside the container, so the members are rebuilt: every
  // value moves, only the keys are copied.
  Json::object_t::Container rebuilt;
  rebuilt.reserve(last);
  for (size_t i = 0; i < last; ++i) {
    auto& from = members[i == index ? last : i];
    rebuilt.emplace_back(from.first, std::move(from.second));
  }
  members = std::move(rebuilt);
  return true;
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

// The request bodies of the dashboard's switches: a JSON object with exactly
// one member of a given name. Anything else (text that does not parse,
// another type, a second member, another name) is refused by the caller with
// its own message. Pure; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace kovan_gateway::api {

// The value of the only member `name` of the object `body`, or none.
inline std::optional<nlohmann::json> sole_member(std::string_view body, std::string_view name) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || doc.size() != 1) return std::nullopt;
  auto it = doc.find(name);
  if (it == doc.end()) return std::nullopt;
  return std::move(*it);
}

}  // namespace kovan_gateway::api

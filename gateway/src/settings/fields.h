// The settings field table: the configuration keys that the settings page
// shows and may change, each with its page id (section "_" key), its label
// for messages, its kind and bounds, and a getter that reads the value in
// force from the running Config. `settings_view` builds the page's settings
// object from it; `apply_settings` (apply.h) validates edits against it.
//
// Values shown are those in force (defaults filled in, adjustments made by
// load_config), not the file's text; the file is consulted only for the
// remembered pool host.
//
// The table is constant data; the functions are pure and read the shared,
// read-only Config without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "settings/document.h"

namespace kovan_gateway::settings {

enum class SettingKind : uint8_t {
  Text = 0,      // free text; a JSON string
  Integer = 1,   // a whole number within [min, max]; a JSON number
  Boolean = 2,   // on or off; a JSON boolean
  Password = 3,  // never shown; written only when a new value is given
};

struct SettingField {
  SettingKind kind;
  int64_t min;  // inclusive bounds of an Integer row; 0 and 0 otherwise
  int64_t max;
  std::string_view id;
  std::string_view label;
  std::string_view section;
  std::string_view key;
  Json (*getter)(const config::Config&);
};

inline constexpr size_t kSettingFieldCount = 18;

// The rows in their fixed order: the order of the view's keys and of the
// messages about rejected edits.
const std::array<SettingField, kSettingFieldCount>& setting_fields();

// The "pool_host(old)" member of the "orvel" object of `document`, when it is
// a string; a member of any other type counts as absent.
std::optional<std::string> remembered_pool_host(const Json& document);

// The settings page's object, 21 keys in this order: every row but the
// password, by id; "username_behaviour"; "reward_sharing"; "orvel_pool_host";
// "mining_coinbase_tag_secondary_max". `file` is the configuration file as
// parsed JSON, or null when it could not be read or parsed.
Json settings_view(const config::Config& running, const Json& file);

}  // namespace kovan_gateway::settings

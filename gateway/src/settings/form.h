// The settings page's two data operations, for the dashboard's routes:
//   - GET "/config.json": `settings_json`;
//   - POST "/config": after the route's own access checks and its form-token
//     check, `save_settings_form_pairs` does the rest of the save and says
//     whether to restart; the route sends the reply and then calls
//     `restart_self` (restart.h) when asked to.
// The save accepts one setting only, the payout address: every other form
// field is dropped before validation.
//
// Runs on the dashboard's request thread, one request at a time, so two saves
// never overlap. Log lines carry the dashboard's target, "kovan_gateway::api".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "settings/apply.h"
#include "settings/document.h"

namespace kovan_gateway::settings {

inline constexpr std::string_view kPayoutAddressId = "mining_pool_address";

// `settings_view` of the running Config and the file at `config_path` (null
// when it cannot be read or parsed), then, in this order: "editable" (from
// the caller's access decision), "config_path", "bitcoind_rpcuser" set to
// the empty text in its place, and "csrf" (the dashboard token). 24 keys.
Json settings_json(const config::Config& running, const std::string& config_path, std::string_view csrf_token,
                   bool editable);

// The pairs named exactly "mining_pool_address", in their order.
std::vector<EditPair> retain_payout_address_field(std::vector<EditPair> pairs);

// What the route sends: `status` and the JSON `body`; after sending it the
// route restarts the gateway when `restart` is set.
struct SettingsSaveReply {
  int status = 200;
  Json body;
  bool restart = false;
};

// {"ok": false, "errors": [messages]}.
Json errors_body(std::vector<std::string> messages);

// The save of the settings form, from the decoded body pairs ("csrf"
// included; it is dropped here with every other non-payout field):
//   - the file cannot be read: 500, "could not read {path}: {error}";
//   - edits refused: 400 with the messages;
//   - nothing changes: 200 {"ok": true, "restart": false}, nothing written;
//   - the new text cannot be saved: 500 "could not write {path}: {error}"
//     and a warning with the same text; the file is left as it was;
//   - saved: logs "Wrote the new configuration to {path}", records the payout
//     change notice, and answers 200 {"ok": true, "restart": true} with
//     `restart` set.
// `now_unix` stamps the notice.
SettingsSaveReply save_settings_form_pairs(const config::Config& running, const std::string& config_path,
                                           std::vector<EditPair> pairs, uint64_t now_unix);

}  // namespace kovan_gateway::settings

// The payout change notice: a changed payout address redirects every block
// reward, so an address saved from the dashboard is logged as a warning and
// recorded in "payout_change_notice.json" beside the configuration file,
// which the status snapshot shows as "payout_change" until the operator
// dismisses it on this PC or changes the address back.
//
// The file is one compact JSON object without a final line feed:
// {"at": Unix seconds of the last write, "from": the address in force
// before the first pending change, "to": the address saved last}. It exists
// only while a change awaits acknowledgement.
//
// No lock guards the file: it is written and deleted on the dashboard's one
// "api" thread and read by every snapshot (also on the network view's
// thread); it is written in place, so a reader that meets a half-written
// file reads null for that one request.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace kovan_gateway::api {

struct ApiState;
using Json = nlohmann::ordered_json;

inline constexpr const char* kPayoutNoticeFileName = "payout_change_notice.json";
inline constexpr const char* kDismissRefusal = "only this PC's own dashboard can dismiss the notice";

// The configuration path with its last component replaced by `file_name`
// (a bare file name gives `file_name` alone, in the working directory).
std::string path_beside_config(std::string_view config_path, std::string_view file_name);

std::string payout_notice_path(std::string_view config_path);

// The notice as parsed JSON, whatever its shape; null when the file is
// missing, cannot be read or does not parse (an empty file included).
Json read_payout_change_notice(std::string_view config_path);

// After the settings form saved `submitted` as the payout address while
// `running` was in force: writes, renews or deletes the notice and logs the
// change (target "kovan_gateway::api"). Nothing happens for a blank
// submission or one equal to `running` (both compared trimmed of white
// space). A failed write is logged and otherwise ignored.
void record_payout_change(std::string_view config_path, std::string_view running, std::string_view submitted,
                          const kovan::Clock& clock = kovan::SystemClock::instance());

// A JSON reply of a dashboard route: the status and the body.
struct JsonReply {
  uint16_t status = 200;
  Json body;
};

// POST "/api/payout-notice/dismiss". `from_own_dashboard` is the router's
// CSRF check of the request: without it 403 {"ok": false, "error": …};
// with it the notice file is deleted (a missing file is fine) and the
// answer is {"ok": true}.
JsonReply dismiss_payout_notice(const ApiState& state, bool from_own_dashboard);

}  // namespace kovan_gateway::api

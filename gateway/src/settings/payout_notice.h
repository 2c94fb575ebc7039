// The payout change notice: a changed payout address redirects every block
// reward, so a change saved from the dashboard is logged as a warning and
// recorded in "payout_change_notice.json" beside the configuration file until
// the operator dismisses it or changes the address back. The file is one
// compact JSON object without a final line feed:
//   {"at": <Unix seconds of the last write>, "from": <address in force before
//    the first pending change>, "to": <address saved last>}
// It is written in place (a reader that meets a partly written file reads
// null for that one request). Log lines carry the dashboard's target,
// "kovan_gateway::api".
//
// Writers run on the dashboard's request thread; the reader also runs on
// the network view's thread. No lock guards the file.
#pragma once

#include <string>
#include <string_view>

#include "settings/document.h"

namespace kovan_gateway::settings {

inline constexpr const char* kPayoutNoticeFileName = "payout_change_notice.json";

// The notice file's path: the configuration path with its last component
// replaced (a bare file name gives the working directory).
std::string payout_notice_path(std::string_view config_path);

// After a settings save: `running` is the address in force, `submitted` the
// first submitted "mining_pool_address" value. Nothing happens when the
// trimmed submission is empty or equals `running`. Going back to the address
// that was in force before the pending change deletes the notice; any other
// change writes it (keeping its "from"). `now_unix` is the current Unix time.
void record_payout_change(std::string_view config_path, std::string_view running, std::string_view submitted,
                          uint64_t now_unix);

// The notice as parsed JSON (any JSON value, unchecked), or null when the
// file is missing, unreadable or not JSON.
Json read_payout_change_notice(std::string_view config_path);

// Deletes the notice; a missing file or a failure is ignored.
void delete_payout_change_notice(std::string_view config_path);

}  // namespace kovan_gateway::settings

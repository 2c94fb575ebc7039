// The dismiss route of the payout change notice, POST
// "/api/payout-notice/dismiss". The notice file itself ("payout_change_notice.json"
// beside the configuration file: written when the settings form saves another
// payout address, read by the status snapshot) is kept by
// settings/payout_notice.h; this route only deletes it, and only for this
// PC's own dashboard. Runs on the dashboard's "api" thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "api/router.h"

namespace kovan_gateway::api {

struct ApiState;
using Json = nlohmann::ordered_json;

inline constexpr const char* kDismissRefusal = "only this PC's own dashboard can dismiss the notice";

// A JSON reply of a dashboard route: the status and the body.
struct JsonReply {
  uint16_t status = 200;
  Json body;
};

// `from_own_dashboard` is the router's CSRF check of the request
// (check_dashboard_csrf). Without it: 403 {"ok": false, "error": …} and the
// file is left alone. With it: the notice is deleted (a missing file, or one
// that cannot be deleted, is fine) and the answer is {"ok": true}.
JsonReply dismiss_payout_notice(const ApiState& state, bool from_own_dashboard);

// The route: its own check_dashboard_csrf of the request, then the above.
RouteReply dismiss_payout_notice_route(const ApiStatePtr& state, kovan::http::Request& request);

}  // namespace kovan_gateway::api

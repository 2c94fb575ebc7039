// POST "/api/payout-notice/dismiss": the operator acknowledges the payout
// change notice (settings/payout_notice.h) from this PC's own dashboard,
// which deletes the notice file. The handler runs its own check
// (check_dashboard_csrf) first thing: 403 {"ok": false, "error": ...} for
// any other caller, the file left alone. A missing notice, or one that
// cannot be deleted, still answers {"ok": true}.
#pragma once

#include <string_view>

#include "api/router.h"

namespace kovan_gateway::api {

inline constexpr std::string_view kDismissRefusal = "only this PC's own dashboard can dismiss the notice";

RouteReply dismiss_payout_notice_route(const ApiStatePtr& state, kovan::http::Request& request);

}  // namespace kovan_gateway::api

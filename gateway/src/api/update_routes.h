// The dashboard's side of the self-update. GET "/api/update"
// (`update_status_route`, no check) answers the updater's status and the
// installed release as the files beside the configuration file tell them.
// POST "/api/update" (`handle_update_request`, guarded in the route table by
// the dashboard-or-password check with the texts below) leaves the update
// request for the updater and starts it; the gateway keeps running, and the
// updater replaces and restarts it. A container install is updated by its
// app store and refuses the request.
//
// Run on the "api" thread; the request blocks it until the updater program
// has handed the work off.
#pragma once

#include <string_view>

#include "api/router.h"

namespace kovan_gateway::api {

inline constexpr std::string_view kUpdateNoPassword = "Start the update from the dashboard on the mining PC itself.";
inline constexpr std::string_view kUpdateInContainer =
    "This install is updated from its app store (Umbrel or StartOS).";

RouteReply update_status_route(const ApiStatePtr& state, kovan::http::Request& request);

// {"ok": true}; 400 inside a container; 500 with the error text when the
// request file cannot be written. The body is not read.
RouteReply handle_update_request(const ApiStatePtr& state, kovan::http::Request& request);

}  // namespace kovan_gateway::api

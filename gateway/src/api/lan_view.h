// The network view ("phone view"): a read-only copy of the dashboard for the
// other devices of the home network, on its own HTTP server on
// `api.lan_view_port`, bound to every IPv4 interface and served one request
// at a time on the "api-lan" thread.
//
// It serves the dashboard page and a stripped status JSON (no dashboard
// token, no payout-change notice, "view_only" true), behind the checks of
// lan_checks.h in order: peer, proxy headers, Host; then GET only. The
// page's controls hide themselves when the JSON says "view_only".
//
// The running server sits in `LAN_VIEW_SERVER` (install_facts.h). Start and
// stop may come from the dashboard's switch at any time: `start_lan_view`
// holds the slot across the bind and the thread start, so two starts never
// bind twice; `stop_lan_view` takes the server out and unblocks it, which
// closes the listening socket before it returns (a start right after binds
// the port again) and ends the thread's pending receive. The slot is never
// held while a request is answered.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/api.h"
#include "api/install_facts.h"
#include "api/snapshot.h"
#include "http/message.h"
#include "http/server.h"

namespace kovan_gateway::api {

// What `LAN_VIEW_SERVER` holds while the view runs.
class LanViewServer {
 public:
  explicit LanViewServer(kovan::http::Server server) : server(std::move(server)) {}
  kovan::http::Server server;
};

// Options of the view's server: its I/O thread's name and small caps, as no
// request of the view carries a body worth reading.
kovan::http::ServerOptions lan_view_server_options();

// Binds 0.0.0.0:`port` and starts "api-lan". None on success (also when the
// view already runs, whatever port it runs on); else "could not listen on
// port {}: {}" or "could not start the phone view: {}", and the view stays
// off. Logs nothing; callers report the outcome.
std::optional<std::string> start_lan_view(std::shared_ptr<ApiState> state, uint16_t port);

// Takes the server out of the slot and unblocks it. A stopped view stays so.
void stop_lan_view();

// Body of "api-lan": answers every request until the server is unblocked.
void lan_serve_loop(kovan::http::Server server, std::shared_ptr<ApiState> state);

// The stripped status snapshot: "csrf" null, "payout_change" removed (the
// last member, "csrf", takes its place), then "view_only": true.
Json lan_status_json(ApiState& state, const SnapshotSeams& seams = {});

// Sends exactly one reply; a failed send is dropped.
void handle_lan_request(ApiState& state, kovan::http::Request& request, const SnapshotSeams& seams = {});

}  // namespace kovan_gateway::api

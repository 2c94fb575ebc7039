// The dashboard's route tables. To add a route: write the handler in a file
// of its own (RouteHandler, router.h), include its header here and add one
// line below. Entries compare the method and the exact path; the first match
// wins, and a path that exists for only one method is 404 for the other.
#include <array>

#include "api/login_route.h"
#include "api/notify_route.h"
#include "api/payout_notice.h"
#include "api/router.h"
#include "api/settings_routes.h"
#include "api/stats_route.h"

namespace kovan_gateway::api {

namespace {

constexpr Route kRoutes[] = {
    // method, path, check before the handler, handler[, refusal texts of the check]
    {RouteMethod::GetOrPost, "/NOTIFY", Check::None, notify_route},
    {RouteMethod::Get, "/login", Check::None, login_route},       // the handler's own check_basic_auth picks the reply
    {RouteMethod::Get, "/", Check::None, root_route},             // the page, or the status JSON with format=json
    {RouteMethod::Get, "/stats.json", Check::None, stats_route},  // the token only for admin and local callers
    {RouteMethod::Get, "/config", Check::LocalOrAdmin, settings_page_route, kSettingsPageRefusal},
    {RouteMethod::Get, "/config.json", Check::LocalOrAdmin, settings_json_route, kSettingsPageRefusal},
    {RouteMethod::Post, "/config", Check::None, save_settings_route},  // its own checks: api.modify_conf first
    {RouteMethod::Post, "/api/payout-notice/dismiss", Check::None, dismiss_payout_notice_route},  // own CSRF check
};

// POST "/api/wallet/" + operation, after the wallet request check and the
// JSON body parse; an operation not listed is 404. With the first entry this
// becomes `constexpr WalletRoute kWalletRoutes[] = {{"backup", Check::None,
// wallet_backup_route}, ...};` (operation, check, handler[, refusal texts]).
constexpr std::array<WalletRoute, 0> kWalletRoutes{};

}  // namespace

std::span<const Route> dashboard_routes() { return kRoutes; }

std::span<const WalletRoute> wallet_routes() { return kWalletRoutes; }

}  // namespace kovan_gateway::api

// The dashboard's route tables. To add a route: write the handler in a file
// of its own (RouteHandler, router.h), include its header here and add one
// line below. Entries compare the method and the exact path; the first match
// wins, and a path that exists for only one method is 404 for the other.
#include "api/client_commands.h"
#include "api/lan_view_switch.h"
#include "api/login_route.h"
#include "api/notify_route.h"
#include "api/payout_notice.h"
#include "api/pool_mode_route.h"
#include "api/router.h"
#include "api/settings_routes.h"
#include "api/stats_route.h"
#include "api/switch_routes.h"
#include "api/update_routes.h"
#include "api/wallet_routes.h"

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
    {RouteMethod::Get, "/api/update", Check::None, update_status_route},
    {RouteMethod::Post, "/api/update", Check::DashboardOrPassword, handle_update_request, kUpdateNoPassword,
     kWrongAdminPassword},
    {RouteMethod::Post, "/api/diff-preset", Check::DashboardOrPassword, set_diff_preset, kSwitchNoPassword,
     kWrongAdminPassword},
    {RouteMethod::Post, "/api/sia4", Check::DashboardOrPassword, set_sia4, kSwitchNoPassword, kWrongAdminPassword},
    // Reading the wallet (balances, addresses) is as private as changing it.
    {RouteMethod::Get, "/api/wallet", Check::DashboardOrAdmin, wallet_status_route},
    // Before the wallet operations below, so it skips the wallet request check.
    {RouteMethod::Post, "/api/wallet/new-address", Check::DashboardOrAdmin, new_address_route},
    {RouteMethod::Post, "/api/tovik/mode", Check::DashboardOrPassword, switch_pool_mode, kModeShortcut,
     kModeWrongPassword},
    {RouteMethod::Post, "/api/lan-view", Check::DashboardCsrf, switch_lan_view, kLanSwitchRefused},
    {RouteMethod::Post, "/cmd", Check::Admin, run_client_command, kCommandsNeedPassword},  // then the form token
};

// POST "/api/wallet/" + operation, after the wallet request check and the
// JSON body parse; an operation not listed is 404. Every operation needs
// this PC's own dashboard or the admin password: a device of the home
// network, or a page that rebinds its name to this PC, must not read keys,
// try passphrases or reserve coins.
constexpr WalletRoute kWalletRoutes[] = {
    // operation, check after the wallet request check, handler
    {"backup", Check::DashboardOrAdmin, wallet_backup_route},
    {"import", Check::DashboardOrAdmin, wallet_import_route},
    {"select", Check::DashboardOrAdmin, wallet_select_route},
    {"password/set", Check::DashboardOrAdmin, password_set_route},
    {"password/change", Check::DashboardOrAdmin, password_change_route},
    {"send/prepare", Check::DashboardOrAdmin, send_prepare_route},
    {"send/confirm", Check::DashboardOrAdmin, send_confirm_route},
    {"send/cancel", Check::DashboardOrAdmin, send_cancel_route},
};

}  // namespace

std::span<const Route> dashboard_routes() { return kRoutes; }

std::span<const WalletRoute> wallet_routes() { return kWalletRoutes; }

}  // namespace kovan_gateway::api

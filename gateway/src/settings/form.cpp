/*
 * Builds the JSON for the settings page and carries out the save of its form. A save filters the
 * submitted pairs, reads the file, applies the edits to its text, writes the result and then
 * records the payout notice, and it returns at the first step that fails or finds nothing to
 * change. Nothing is kept between calls: the file is read afresh each time, and the running Config
 * is only read.
 */
#include "settings/form.h"

#include <fmt/format.h>

#include "settings/fields.h"
#include "settings/payout_notice.h"
#include "settings/rewrite.h"
#include "util/log.h"

namespace kovan_gateway::settings {

namespace {

constexpr const char* kApiTarget = "kovan_gateway::api";

Json ok_body(bool restart) {
  Json body = Json::object();
  set_member(body, "ok", true);
  set_member(body, "restart", restart);
  return body;
}

}  // namespace

Json settings_json(const config::Config& running, const std::string& config_path, std::string_view csrf_token,
                   bool editable) {
  Json file = nullptr;
  if (auto text = read_config_text(config_path)) {
    // A file that cannot be read or parsed is not reported here; `file` just stays null and the
    // page is built from the running values.
    if (auto parsed = parse_config_document(*text)) file = std::move(parsed).value();
  }
  Json view = settings_view(running, file);
  set_member(view, "editable", editable);
  set_member(view, "config_path", config_path);
  // The page never shows the node's RPC user.
  set_member(view, "bitcoind_rpcuser", "");
  set_member(view, "csrf", std::string(csrf_token));
  return view;
}

std::vector<EditPair> retain_payout_address_field(std::vector<EditPair> pairs) {
  std::vector<EditPair> kept;
  for (auto& pair : pairs) {
    // The match is exact and repeated fields all survive, so later steps may see more than one
    // pair.
    if (pair.first == kPayoutAddressId) kept.push_back(std::move(pair));
  }
  return kept;
}

Json errors_body(std::vector<std::string> messages) {
  Json body = Json::object();
  set_member(body, "ok", false);
  set_member(body, "errors", Json(std::move(messages)));
  return body;
}

SettingsSaveReply save_settings_form_pairs(const config::Config& running, const std::string& config_path,
                                           std::vector<EditPair> pairs, uint64_t now_unix) {
  // `pairs` is moved from here, so only `kept` may be used below.
  const std::vector<EditPair> kept = retain_payout_address_field(std::move(pairs));
  auto text = read_config_text(config_path);
  if (!text) return {500, errors_body({fmt::format("could not read {}: {}", config_path, text.error())}), false};

  ApplyOutcome outcome = apply_settings(running, *text, kept);
  if (!outcome) return {400, errors_body(std::move(outcome).error()), false};
  // The outcome has two levels: the test above catches refused edits, while this one catches
  // accepted edits that leave no new text to write.
  if (!outcome.value()) return {200, ok_body(false), false};

  if (auto saved = save_config_atomically(config_path, *outcome.value()); !saved) {
    const std::string message = fmt::format("could not write {}: {}", config_path, saved.error());
    KLOG_WARN(kApiTarget, "{}", message);
    return {500, errors_body({message}), false};
  }
  KLOG_INFO(kApiTarget, "Wrote the new configuration to {}", config_path);
  // Recorded only after the write has succeeded, so a failed save leaves no notice. `running`
  // still holds the old address at this point, because the new file takes effect with the restart.
  // The emptiness test guards front(), which is undefined on an empty vector.
  if (!kept.empty()) record_payout_change(config_path, running.mining.pool_address, kept.front().second, now_unix);
  return {200, ok_body(true), true};
}

}  // namespace kovan_gateway::settings

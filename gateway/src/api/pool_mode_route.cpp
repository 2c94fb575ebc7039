#include "api/pool_mode_route.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/access.h"
#include "config/config.h"
#include "http/helpers.h"
#include "orvel/session_settings.h"
#include "orvel/shared.h"
#include "settings/document.h"
#include "settings/rewrite.h"
#include "util/log.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

namespace {

constexpr const char* kTarget = "kovan_gateway::api";

// "pplns" or "solo" from a body that is exactly {"mode": one of them}.
std::optional<std::string> requested_mode(std::string_view body) {
  const auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!doc.is_object() || doc.size() != 1) return std::nullopt;
  const auto mode = doc.find("mode");
  if (mode == doc.end() || !mode->is_string()) return std::nullopt;
  const auto& text = mode->get_ref<const std::string&>();
  if (text != "pplns" && text != "solo") return std::nullopt;
  return text;
}

}  // namespace

RouteReply switch_pool_mode(const ApiStatePtr& state, http::Request& request) {
  const auto mode = requested_mode(http::read_body(request));
  if (!mode) return error_response(400, "body must contain only mode: pplns or solo");

  auto text = settings::read_config_text(state->config_path);
  if (!text) return error_response(500, "could not read configuration");
  auto document = settings::parse_config_document(*text);
  if (!document) return error_response(500, "could not read configuration");
  const auto orvel = document->is_object() ? document->find("orvel") : document->end();
  if (orvel == document->end() || !orvel->is_object()) return error_response(500, "configuration has no orvel object");
  // Written even when the mode is unchanged: the session restarts all the same.
  settings::set_member(*orvel, "tovik_mode", *mode);

  const std::string rewritten = settings::pretty_config_json(*document);
  auto checked = config::load_config(rewritten);
  if (!checked) return error_response(400, checked.error());
  if (auto saved = settings::save_config_atomically(state->config_path, rewritten); !saved) {
    return error_response(500, "could not write configuration: " + saved.error().display());
  }

  // Without a pool host there is no pool session to restart, and the pool
  // key is not checked then, so no session settings are built from it.
  const auto& link = state->stratum_server->orvel;
  if (link && !checked->orvel.pool_host.empty()) link->install_settings(orvel::orvel_session_settings(*checked));
  KLOG_INFO(kTarget, "Tovik ORVEL mode changed to {}; restarting ORVEL session only", *mode);

  nlohmann::ordered_json reply;
  reply["ok"] = true;
  reply["mode"] = *mode;
  return http::json_response(reply);
}

}  // namespace kovan_gateway::api

/*
 * Turns the network view on or off from one request and writes the choice to the configuration
 * file. switch_lan_view_with checks the request completely before it touches the firewall, the
 * server or the file, then runs those steps in an order that depends on the direction. A server
 * that cannot start ends the request with a 500 before the file is written, whereas a failed write
 * is only reported. update_api_config_section does the file edit and needs nothing from the
 * request.
 */
#include "api/lan_view_switch.h"

#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/install_facts.h"
#include "api/lan_view.h"
#include "config/config.h"
#include "http/helpers.h"
#include "settings/document.h"
#include "settings/rewrite.h"
#include "util/log.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

namespace {

constexpr const char* kTarget = "kovan_gateway::api";

// The flag of a body that is exactly {"enabled": a JSON boolean}.
std::optional<bool> requested_state(std::string_view body) {
  // The false turns exceptions off: text that is not JSON gives a discarded value, which is not an
  // object and so ends as none below.
  const auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  // {"enabled": true, "x": 1} fails on the size, and {"enabled": 1} fails further down because a
  // number is not taken for a boolean.
  if (!doc.is_object() || doc.size() != 1) return std::nullopt;
  const auto enabled = doc.find("enabled");
  if (enabled == doc.end() || !enabled->is_boolean()) return std::nullopt;
  return enabled->get<bool>();
}

}  // namespace

std::optional<std::string> update_api_config_section(const std::string& config_path, bool enabled) {
  auto text = settings::read_config_text(config_path);
  if (!text) return "could not read configuration";
  auto document = settings::parse_config_document(*text);
  if (!document) return "could not read configuration";
  // A root that is not an object also yields end(), so the next test covers both a wrong root and
  // an absent "api".
  const auto api = document->is_object() ? document->find("api") : document->end();
  if (api == document->end() || !api->is_object()) return "configuration has no api object";
  settings::set_member(*api, "lan_view", enabled);
  const std::string rewritten = settings::pretty_config_json(*document);
  // The new text is loaded before it is saved, so a result that load_config rejects leaves the
  // file as it was.
  if (auto checked = config::load_config(rewritten); !checked) return std::move(checked).error();
  if (auto saved = settings::save_config_atomically(config_path, rewritten); !saved) {
    return "could not write configuration: " + saved.error().display();
  }
  return std::nullopt;
}

RouteReply switch_lan_view_with(const ApiStatePtr& state, http::Request& request, const LanSwitchSeams& seams) {
  const Environment& env = seams.env ? *seams.env : process_environment();
  if (is_containerized(env)) {
    return error_response(400, "Not available here: use your platform's own app link instead.");
  }
  const auto enabled = requested_state(http::read_body(request));
  if (!enabled) return error_response(400, "body must contain only enabled: true or false");
  // The port comes from the configuration the running server holds, not from the file edited
  // further down.
  const config::Api& api = state->stratum_server->config->api;
  const uint16_t port = api.lan_view_port;
  if (port == 0 || port == api.listen_port) {
    return error_response(400, "api.lan_view_port is not usable; pick another port in the configuration.");
  }
  // Used only for the reply's "url": without a host the switch still goes ahead and "url" is null.
  const std::optional<std::string> host =
      advertised_lan_host(env, seams.lan_probe ? *seams.lan_probe : default_lan_probe());
  auto firewall_step = [&](bool add) {
    return seams.firewall ? seams.firewall(add, port) : open_lan_firewall(add, port);
  };

  std::string firewall;
  if (*enabled) {
    // The returned text is passed on in the reply; it does not decide whether the view is started.
    firewall = firewall_step(true);
    if (auto failure = start_lan_view(state, port)) {
      nlohmann::ordered_json body;
      body["ok"] = false;
      body["error"] = *failure;
      body["firewall"] = firewall;
      http::Response r = http::json_response(body);
      r.status = 500;
      return r;
    }
  } else {
    stop_lan_view();
    firewall = firewall_step(false);
  }

  const auto save_error = update_api_config_section(state->config_path, *enabled);
  KLOG_INFO(kTarget, "Phone view switched {} (firewall: {})", *enabled ? "ON" : "OFF", firewall);

  nlohmann::ordered_json body;
  body["ok"] = true;
  // Asks for the actual state instead of echoing the request, as another switch may have run in
  // between.
  body["enabled"] = lan_view_running();
  body["firewall"] = firewall;
  body["saved"] = !save_error;
  body["save_error"] = save_error ? nlohmann::ordered_json(*save_error) : nlohmann::ordered_json(nullptr);
  body["url"] = host ? nlohmann::ordered_json(http_url(*host, port)) : nlohmann::ordered_json(nullptr);
  return http::json_response(body);
}

RouteReply switch_lan_view(const ApiStatePtr& state, http::Request& request) {
  return switch_lan_view_with(state, request, LanSwitchSeams{});
}

}  // namespace kovan_gateway::api

/*
 * Loads the configuration, changes one member of its stratum object and writes the whole document
 * back. Each step returns its error text at once, and only the last one touches the file, so an
 * earlier failure leaves it unchanged.
 */
#include "settings/stratum_key.h"

#include "config/config.h"
#include "settings/rewrite.h"

namespace kovan_gateway::settings {

std::optional<std::string> save_stratum_key(const std::string& config_path, std::string_view key, Json value) {
  auto text = read_config_text(config_path);
  if (!text) return std::string("could not read configuration");
  auto document = parse_config_document(*text);
  if (!document) return std::string("could not read configuration");
  Json& doc = *document;
  if (!doc.is_object()) return std::string("configuration is not an object");
  if (!doc.contains("stratum")) set_member(doc, "stratum", Json::object());
  Json& stratum = doc["stratum"];
  // contains() counts a null member as present, so a null section is not replaced above and is
  // refused here.
  if (!stratum.is_object()) return std::string("configuration stratum is not an object");
  set_member(stratum, key, std::move(value));

  std::string new_text = pretty_config_json(doc);
  if (auto checked = config::load_config(new_text); !checked) return checked.error();
  if (auto saved = save_config_atomically(config_path, new_text); !saved) {
    return "could not write configuration: " + saved.error().display();
  }
  return std::nullopt;
}

}  // namespace kovan_gateway::settings

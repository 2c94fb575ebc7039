/*
 * Puts a selected wallet name into the JSON configuration file in one read, edit, check and save
 * pass, where the save comes last, so a refusal by any earlier step leaves the file as it was.
 */
#include "api/wallet/wallet_config.h"

#include "config/config.h"
#include "settings/document.h"
#include "settings/rewrite.h"

namespace kovan_gateway::api::wallet {

std::optional<WalletError> save_wallet_name(const std::string& config_path, const std::string& name) {
  auto text = settings::read_config_text(config_path);
  if (!text) return WalletError{500, "could not read configuration"};
  auto document = settings::parse_config_document(*text);
  if (!document) return WalletError{500, "could not read configuration"};
  auto bitcoind = document->find("bitcoind");
  // A root that is not an object, such as [1], ends in the same refusal as a missing or non-object
  // member.
  if (!document->is_object() || bitcoind == document->end() || !bitcoind->is_object()) {
    return WalletError{500, "configuration has no bitcoind object"};
  }
  settings::set_member(*bitcoind, "wallet_name", name);
  const std::string rewritten = settings::pretty_config_json(*document);
  // The complete new text is checked, not just the name, so a bad value elsewhere in the file also
  // blocks the change.
  if (auto checked = config::load_config(rewritten); !checked) return WalletError{400, std::move(checked).error()};
  if (auto saved = settings::save_config_atomically(config_path, rewritten); !saved) {
    return WalletError{500, "could not write configuration: " + saved.error().display()};
  }
  return std::nullopt;
}

WalletNameWriter config_file_writer(std::string config_path) {
  return [path = std::move(config_path)](const std::string& name) { return save_wallet_name(path, name); };
}

}  // namespace kovan_gateway::api::wallet

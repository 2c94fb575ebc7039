// Applying submitted settings edits to the configuration file's text.
// `apply_settings` validates every edit against the settings field table and
// the three special settings that map onto several "orvel" keys, edits the
// parsed file in place (every key that no edit touches stays as it is), and
// re-checks the whole new text with `config::load_config`: a text it returns
// is one the gateway accepts at its next start. It writes nothing; the caller
// saves the text (`save_config_atomically`) and restarts.
//
// Edits are compared with the values in force, not with the file: a value
// equal to the running one writes nothing.
//
// Pure functions; called on the dashboard's request thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "settings/document.h"
#include "util/result.h"

namespace kovan_gateway::settings {

// One submitted (id, value) pair; a list keeps the order of submission. Ids
// that name no row and no special setting are ignored; of repeated ids only
// the first pair counts.
using EditPair = std::pair<std::string, std::string>;

// Err: the messages, in order (never empty). Ok(nullopt): nothing to change.
// Ok(text): the complete new file text, already accepted by load_config.
using ApplyOutcome = kovan::Result<std::optional<std::string>, std::vector<std::string>>;

// The working record of one call.
struct SettingsEdit {
  std::vector<std::string> messages;
  Json document;
  bool changed = false;
};

// Stores section.key = value: in place when the key exists, else at the end
// of its section; a missing section is appended at the end of the document.
// Sets `changed` on every store. A document or a section that is not an
// object gets a message instead of the store.
void set_config_key(SettingsEdit& edit, std::string_view section, std::string_view key, Json value);

// set_config_key unless `value` equals `running`.
void set_config_key_if_changed(SettingsEdit& edit, std::string_view section, std::string_view key, Json value,
                               const Json& running);

// Removes orvel.key when present (the section's last key takes its place)
// and sets `changed`; otherwise does nothing.
void remove_orvel_key(SettingsEdit& edit, std::string_view key);

// The whole validation and edit; see the header comment.
ApplyOutcome apply_settings(const config::Config& running, std::string_view file_bytes,
                            const std::vector<EditPair>& edits);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

}  // namespace kovan_gateway::settings

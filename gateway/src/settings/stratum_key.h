// Saving one key of the configuration file's "stratum" section, for the
// dashboard's quick switches (share difficulty preset, 4-byte extranonce2).
// A switch changes the running gateway at once and then records the choice
// here so that it survives a restart; a failed save does not undo the
// running change, so the caller reports the error beside its own success.
//
// The rewrite is the one every dashboard edit takes: the parsed file is
// edited in place (the key keeps its place, or is appended at the end of the
// section; a missing section is appended at the end of the document), written
// in the fixed layout, re-checked with `config::load_config` (a text it
// refuses is never saved) and saved atomically.
//
// Called on the dashboard's one request thread; no lock guards the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/document.h"

namespace kovan_gateway::settings {

// None when saved; else the first failure: "could not read configuration",
// "configuration is not an object", "configuration stratum is not an
// object", load_config's own message, or "could not write configuration:
// {system error}".
std::optional<std::string> save_stratum_key(const std::string& config_path, std::string_view key, Json value);

}  // namespace kovan_gateway::settings

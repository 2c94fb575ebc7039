// Reading and replacing the configuration file from the dashboard. Every
// rewrite goes the same way: read and parse the file, edit the document,
// `pretty_config_json`, re-check the text with `config::load_config` (a text
// it refuses is never saved), then `save_config_atomically`.
//
// The file holds the node's RPC password and the admin password, so the
// replacement keeps the permissions of the file it replaces, and the
// temporary file is never opened through a symbolic link. Readers see either
// the old or the new text, never a partly written one, and the new text is
// on disk before it takes the file's name.
//
// Called on the dashboard's one request thread; no lock guards the file.
#pragma once

#include <string>
#include <string_view>

#include "util/io_error.h"
#include "util/result.h"

namespace kovan_gateway::settings {

// Largest configuration file read here; a longer one is refused.
inline constexpr size_t kMaxConfigTextBytes = 16u << 20;

// The suffix of the temporary file beside the configuration file.
inline constexpr std::string_view kNewFileSuffix = ".new";

// The whole file, or the operating system's error.
kovan::Result<std::string, kovan::IoError> read_config_text(const std::string& path);

// Replaces the file at `path` with `text`:
//   1. "<path>.new": a leftover regular file of that name is removed; the file
//      is then created afresh (never through a link, never one that exists),
//      with the permission bits of the file at `path` (0600 when there is
//      none), written, and flushed to disk;
//   2. renamed over `path` in one step, and the directory flushed.
// Any failure returns the system's error; after a failed rename the new text
// stays in "<path>.new" and the old file is untouched. A planted symbolic
// link (or anything else that is not a regular file) at "<path>.new" is left
// alone and the save fails.
kovan::Result<kovan::Unit, kovan::IoError> save_config_atomically(const std::string& path, std::string_view text);

}  // namespace kovan_gateway::settings

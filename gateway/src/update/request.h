// The dashboard's side of updating. The gateway installs nothing itself: an
// updater outside it does, and the two talk through small files in the
// directory of the configuration file. `leave_update_request` writes
// "update.request" and starts the updater task; `update_status` reads
// "update-status.json" (written by the updater), the installed release's
// label from "VERSION" there or "VERSION.txt" beside the program, and says
// whether a request is pending. Nothing is cached. Called from the
// dashboard's one request thread; the files are shared with the updater
// without locks, so a half-written status file reads as absent.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/process.h"

namespace kovan_gateway::update {

inline constexpr const char* kRequestFile = "update.request";
inline constexpr const char* kStatusFile = "update-status.json";
inline constexpr const char* kVersionFile = "VERSION";
inline constexpr const char* kProgramVersionFile = "VERSION.txt";
// The updater task, and on Linux the program of that name found on PATH. It
// must hand the work off and return at once: the dashboard waits for it.
inline constexpr const char* kUpdaterTask = "Tovik QEN Updater";

inline constexpr size_t kMaxStatusFileBytes = 16'384;
inline constexpr size_t kMaxVersionFileBytes = 512;

// The parent directory of the configuration file path: "" (the current
// directory) for a bare file name, "." for a path without a parent.
std::string update_directory(const std::string& config_path);

// The characters of `text` that are ASCII letters, digits, blank, "-", "."
// or "_", in order, at most `count` of them.
std::string keep_name_chars(std::string_view text, size_t count);

// The installed release's label from the first line of a version file's
// first 512 bytes, without the product name in front; none for an
// unreadable, invalid or empty file.
std::optional<std::string> version_file_label(const std::string& path);

// The UpdateStatus object, keys in order: "supported", "pending", "state",
// "message", "label", "installed_label", "at". `containerized` comes from the
// container flag; `executable` is the running program's path, when known.
nlohmann::ordered_json update_status(const std::string& config_path, bool containerized,
                                     const std::optional<std::string>& executable);
// The same with the running program's path from /proc/self/exe.
nlohmann::ordered_json update_status(const std::string& config_path, bool containerized);

// The first executable regular file called `name` in the directories of
// `search_path` (a PATH value); relative and empty entries are skipped.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);

// Writes the Unix time and a line feed to "update.request", then starts the
// updater task found on `search_path` and waits for it; a task that is
// missing or cannot be started is not reported. The only error: "could not
// leave the update request: {}" when the file cannot be written (the task is
// then not started).
std::optional<std::string> leave_update_request(const std::string& config_path, const kovan::Clock& clock,
                                                kovan::ProcessSpawner& spawner, std::string_view search_path);
// The same with the system clock, posix_spawn and this process's PATH.
std::optional<std::string> leave_update_request(const std::string& config_path);

}  // namespace kovan_gateway::update

// The compact JSON text of a document, for reply bodies. The same text as
// `Json::dump()` with the replacing error handler: members in insertion
// order, no blanks, floats in the writer's shortest form that reads back as
// the same double ("1.0", "0.0715", "1.5e+18"), NaN and infinities as null,
// invalid UTF-8 in a string replaced by U+FFFD instead of an exception.
// Written because the status snapshot with thousands of miners is megabytes
// of mostly plain ASCII, which this writer copies in runs instead of byte by
// byte. Pure; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kovan_gateway::api {

using Json = nlohmann::ordered_json;

// Appends the text of `value` to `out`.
void write_json(const Json& value, std::string& out);

std::string json_text(const Json& value);

// Appends `text` as a JSON string (quotes included).
void write_json_string(std::string_view text, std::string& out);

// Appends a double as the writer shows it: null when not finite.
void write_json_double(double value, std::string& out);

}  // namespace kovan_gateway::api

// The configuration file as an editable JSON document, and its one written
// layout. The dashboard edits the parsed file in place and writes it back, so
// the operator's key order and any keys the gateway does not know survive a
// rewrite. Two member rules hold for every edit:
//   - replacing a member keeps its place (`set_member`);
//   - removing a member moves the object's last member into the removed
//     member's place (`remove_member`); all other members keep theirs.
// The written layout (`pretty_config_json`) is fixed: a 4-space indent per
// level, "key": value with one blank, {} and [] for empty containers, line
// feeds only and exactly one at the end.
// Pure functions on values the caller owns; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kovan_gateway::settings {

using Json = nlohmann::ordered_json;

// Sets `key` to `value` in the object `object`: in its place when present,
// else appended at the end. `object` must be a JSON object.
void set_member(Json& object, std::string_view key, Json value);

// Removes `key` from the object `object`; the last member takes its place.
// False (and nothing changed) when `object` is not an object or lacks the key.
bool remove_member(Json& object, std::string_view key);

// Parses a configuration file's bytes. The error is the reader's message with
// its position ("expected value at line 3 column 7"), in the wording of the
// gateway's other configuration messages.
kovan::Result<Json, std::string> parse_config_document(std::string_view bytes);

// The file text of `document`. Strings escape the quote, the backslash and
// the control characters (\b \t \n \f \r, else \u00xx); other characters,
// non-ASCII ones included, are written as they are (a byte sequence that is
// not UTF-8 becomes U+FFFD, so the result is always UTF-8). Integers are
// written in plain decimal, fractions in their shortest round-trip form
// ("1.5", "100.0", "1e300"), a number that is not finite as null. Never fails;
// deep nesting is written without recursion.
std::string pretty_config_json(const Json& document);

}  // namespace kovan_gateway::settings

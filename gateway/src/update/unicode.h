// Text helpers for release files and updater files, which count characters
// as Unicode scalar values. Inputs are valid UTF-8. Pure functions; safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovan_gateway::update {

// Without the characters of the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view text);

// The first `count` characters (the whole text when it is shorter).
std::string take_chars(std::string_view text, size_t count);

}  // namespace kovan_gateway::update

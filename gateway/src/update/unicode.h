// Text helpers for release files, updater files and pasted wallet backups,
// which count characters as Unicode scalar values and know the Unicode
// White_Space characters. Inputs are valid UTF-8. Pure functions; safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovan_gateway::update {

// Without the characters of the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view text);

// The pieces between runs of White_Space characters, in order (none for a
// text of white space alone).
std::vector<std::string_view> split_white_space(std::string_view text);

// The first `count` characters (the whole text when it is shorter).
std::string take_chars(std::string_view text, size_t count);

}  // namespace kovan_gateway::update

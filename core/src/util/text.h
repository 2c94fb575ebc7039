// Small text helpers for log lines and messages that quote outside input.
// Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace kovan {

bool is_valid_utf8(std::string_view s);

// Double-quoted, with backslash escapes for quotes, backslashes and control
// characters ("\n", "\t", "\r", "\0", otherwise "\u{1b}"). Invalid UTF-8
// bytes are shown as "\x{ff}".
std::string debug_quote(std::string_view s);

// Keeps printable ASCII (0x20..0x7e) and replaces every other character (a
// UTF-8 sequence, or a byte that is not part of one) with '?',
// so miner-supplied text cannot forge or split log lines.
std::string printable_ascii(std::string_view s);

// Escapes control characters (and non-ASCII bytes as \xNN) without quoting,
// for texts supplied by a peer.
std::string escape_control(std::string_view s);

// "scheme://user:pass@host/..." -> "scheme://***@host/...": a URL quoted in a
// message never shows its credentials.
std::string mask_url_userinfo(std::string_view url);

// A peer's text for one log line or message: whole when it has at most
// `limit` bytes, else its first `limit` bytes (ending on a UTF-8 character
// boundary) followed by "... (N bytes)" with the whole length.
std::string cut_for_log(std::string_view s, size_t limit = 300);

std::string_view trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
// Equal when ASCII letters are compared without case (header names, hosts);
// every other byte must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace kovan

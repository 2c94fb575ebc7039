// The configuration file's own JSON reader: a pull parser over the file's
// bytes that the typed configuration reader drives value by value, so that
// every error names what was found, what the key takes, and the line and
// column where reading stopped ("invalid value: integer `70000`, expected
// u16 at line 3 column 22"). The wording and positions are those the
// gateway's configuration messages have always had; keep them stable, the
// dashboard and operators' scripts show and match them.
//
// Positions: lines count from 1; the column counts the bytes of that line
// up to where reading stopped (0 at the start of a line). Errors found while
// looking at a byte include that byte ("peek" errors); errors after a value
// was consumed point just past it.
//
// Values that are skipped (unknown keys) are checked for syntax only, with an
// explicit stack, so no nesting depth can exhaust the call stack. The typed
// path nests as deep as the configuration's schema and additionally stops at
// 128 levels.
//
// One reader per document, used by one thread; the free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovan_gateway::config {

struct JsonError {
  std::string message;
  size_t line = 0;  // 0 until the error is given its position
  size_t column = 0;
  // "<message> at line L column C".
  std::string display() const;
};

// Empty on success.
using JsonStatus = std::optional<JsonError>;

// Returns the error of a read that failed; the reader's and its callers'
// one way of passing errors up.
#define JSON_TRY(expr)                                                \
  do {                                                                \
    if (::kovan_gateway::config::JsonStatus st_ = (expr)) return st_; \
  } while (0)

// A number as the reader holds it: non-negative integers as u64, negative
// ones as i64, everything else (fraction, exponent, beyond 64 bits, -0) as
// f64.
struct JsonNumber {
  enum class Kind : uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view bytes) : bytes_(bytes) {}

  // Skips blanks (space, tab, line feed, carriage return) and returns the
  // next byte without consuming it; none at the end of input.
  std::optional<uint8_t> parse_whitespace();
  void eat_char() { ++index_; }

  // The typed reads. Each one reads one whole value or returns a positioned
  // error. `expected` is the text of what the key takes ("a string",
  // "u16"); with `secret` set, a wrong value's own text is never shown.
  JsonStatus read_string(std::string& out, bool secret = false);
  JsonStatus read_bool(bool& out);
  JsonStatus read_optional_bool(std::optional<bool>& out);
  // An integer in 0..max, or any i64, with the expected-text `name` ("u16").
  JsonStatus read_unsigned(uint64_t& out, uint64_t max, std::string_view name, bool secret = false);
  JsonStatus read_signed(int64_t& out, std::string_view name, bool secret = false);
  JsonStatus read_f64(double& out);
  // Skips one well-formed value of any kind.
  JsonStatus ignore_value();

  // Containers. `begin_container` opens an object (when `object`) or an
  // array (when `array`) and returns '{' or '[' in `opened`; then keys or
  // elements are pulled, and `end_container` closes it. Errors that the
  // caller makes itself (a repeated key) get their position from
  // `fix_position` after the container was closed.
  JsonStatus begin_container(std::string_view expected, bool object, bool array, uint8_t& opened);
  struct Members {
    bool first = true;
  };
  // Reads the next key (into `key`) or sees the closing brace (`done`).
  JsonStatus next_key(Members& m, std::string& key, bool& done);
  JsonStatus object_colon();
  // True when another element follows.
  JsonStatus next_element(Members& m, bool& more);
  // Closes what begin_container opened; `inner` is the result of reading the
  // members, returned in preference to a closing error.
  JsonStatus end_container(uint8_t opened, JsonStatus inner);
  // Gives an error without a position the current one.
  JsonStatus fix_position(JsonStatus status) const;
  static JsonError custom(std::string message) { return JsonError{std::move(message)}; }

  // After the top-level value: only blanks may follow.
  JsonStatus end();

 private:
  std::optional<uint8_t> peek() const;
  std::optional<uint8_t> next_char();
  JsonError error(std::string_view code) const;
  JsonError peek_error(std::string_view code) const;
  JsonError position_at(std::string_view code, size_t index) const;

  JsonStatus parse_ident(std::string_view rest);
  // What a token reader does with its token: reads it into `out`, or skips
  // it, checked for syntax alone (see json_reader.cpp); `out` is unused then.
  // A template parameter, so the skipping path costs nothing extra.
  enum class Take : uint8_t { Read, Skip };
  template <Take T>
  JsonStatus parse_integer(bool positive, JsonNumber* out);
  template <Take T>
  JsonStatus parse_number(bool positive, uint64_t significand, JsonNumber* out);
  template <Take T>
  JsonStatus parse_long_integer(bool positive, uint64_t significand, double* out);
  template <Take T>
  JsonStatus parse_decimal(bool positive, uint64_t significand, int32_t exponent, double* out);
  template <Take T>
  JsonStatus parse_decimal_overflow(bool positive, uint64_t significand, int32_t exponent, double* out);
  template <Take T>
  JsonStatus parse_exponent(bool positive, uint64_t significand, int32_t starting_exp, double* out);
  template <Take T>
  JsonStatus parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp, double* out);
  template <Take T>
  JsonStatus f64_from_parts(bool positive, uint64_t significand, int32_t exponent, double* out);
  JsonStatus read_number(JsonNumber& out);  // after the caller saw '-' or a digit
  // A number where `expected` is wanted: anything else is a type error.
  JsonStatus read_number_for(std::string_view expected, bool secret, JsonNumber& out);
  // "invalid <what>: <the number>, expected <expected>", positioned.
  JsonStatus number_mismatch(std::string_view what, const JsonNumber& n, std::string_view expected, bool secret) const;

  // Moves past a string's plain bytes and returns the byte that stopped it
  // (closing quote, backslash or control character), not consumed; none at
  // the end of input.
  std::optional<uint8_t> skip_plain_string_bytes();
  template <Take T>
  JsonStatus parse_str(std::string* out);
  template <Take T>
  JsonStatus parse_escape(std::string* out);
  JsonStatus parse_unicode_escape(std::string& out);
  JsonStatus decode_hex_escape(uint16_t& out);

  // The error for a value of the wrong kind, read far enough to describe it.
  JsonError peek_invalid_type(std::string_view expected, bool secret);

  std::string_view bytes_;
  size_t index_ = 0;
  int remaining_depth_ = 128;
};

// What a found value is called in messages.
std::string describe_number(const JsonNumber& n, bool secret);

// Shortest text that reads back as the same double, in the reader's message
// form: "40.0", "0.001", "1e300", "1.5e-7".
std::string float_message_text(double v);
// Shortest text that reads back as the same double, never with an exponent
// and without a trailing ".0": "40", "12.5", "0.0000001".
std::string float_plain_text(double v);

}  // namespace kovan_gateway::config

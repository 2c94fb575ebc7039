/*
 * Reads JSON text in one forward pass, with the caller pulling typed values and getting failures
 * back as a message with a line and column. For a container the order is begin_container, then
 * next_key and object_colon, or next_element, before each value, then end_container; end() finally
 * checks that only whitespace is left. All of this moves one cursor, index_, over bytes_, and an
 * empty JsonStatus means success. The number and string parsers are templates on Take, so the same
 * grammar either stores a value or skips it. Line numbers are worked out only when an error is
 * built.
 */
#include "config/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/hex.h"
#include "util/text.h"

namespace kovan_gateway::config {

namespace {

// These texts are shared by several readers and end up in front of the user. The load_config tests
// compare some of them word for word.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";

// Callers pass peek().value_or(0), and 0 is not a digit, so digit loops also end at the end of the
// input.
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Would a * 10 + b exceed max?
template <class T>
bool overflows(T a, T b, T max) {
  // Decides without computing a * 10 + b, which could wrap. For uint64_t, max / 10 is
  // 1844674407370955161 and max % 10 is 5, so with that a the digit 5 still fits and 6 does not.
  return a >= max / 10 && (a > max / 10 || b > max % 10);
}

// Powers of ten as correctly rounded doubles, 1e0 through 1e308. Numbers are
// built from a u64 significand and one multiplication or division by these,
// so that every value keeps reading as it always has.
const std::array<double, 309>& pow10_table() {
  // Built on first use and then shared; initialization of a local static is thread-safe. 1e308 is
  // the largest power of ten a double can hold, hence 309 entries.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    // Each power is parsed from its text. Multiplying the previous entry by ten would carry
    // rounding errors up the table.
    for (int i = 0; i < 309; ++i) t[static_cast<size_t>(i)] = std::strtod(fmt::format("1e{}", i).c_str(), nullptr);
    return t;
  }();
  return table;
}

// Takes code points up to 0x10ffff that are not surrogates, which parse_unicode_escape ensures.
// Example: 0xe9 takes the second branch and gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
void push_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Shortest round-trip digits of |v| (no leading or trailing zeros) and the
// decimal point position: |v| = 0.DIGITS * 10^point.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// Takes the scientific form apart: 1234.5 prints as "1.2345e+03", giving digits "12345" and point
// 4, that is 0.12345 * 10^4. Both callers answer zero before calling, since zero has no digits
// without a leading or trailing zero.
Decimal shortest_decimal(double v) {
  Decimal d;
  d.negative = std::signbit(v);
  // Ample: 17 digits, a decimal point and a three-digit exponent with its sign take 23 characters.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, and to_chars writes "e+03".
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // The printed exponent places the point after the first digit. The form 0.DIGITS places it
  // before, hence one more.
  d.point = exp10 + 1;
  return d;
}

std::string unexpected_string(std::string_view s, bool secret) {
  // Keeps the type in the message, so the user can still see what is wrong with a secret option,
  // but not its content.
  if (secret) return "string \"***\"";
  // A URL with credentials in the wrong key must not show them.
  return "string " + kovan::debug_quote(kovan::mask_url_userinfo(s));
}

}  // namespace

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Text for error messages, which keeps a float recognizable as one: a whole number gets ".0", and
// very large or small values switch to an exponent. Examples: 100 gives "100.0", 1e16 gives
// "1e16", 0.00001 is written out and 0.000001 gives "1e-6".
std::string float_message_text(double v) {
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  Decimal d = shortest_decimal(v);
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.point;
  const int k = kk - length;
  // k counts the zeros between the last digit and the point. For 100 the digits are "1" and kk is
  // 3, so k = 2 zeros are added.
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: "12345" with kk = 4 becomes "1234.5".
    out += d.digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // For 0.001 the digits are "1" and kk is -2, so two zeros go between the point and the digit.
    out.append(static_cast<size_t>(-kk), '0');
    out += d.digits;
  } else if (length == 1) {
    out += d.digits;
    // One digit stands before the exponent, so it is one less than kk, which counts from in front
    // of the digits.
    out += fmt::format("e{}", kk - 1);
  } else {
    out += d.digits[0];
    out += '.';
    out += d.digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Writes the value without an exponent, whatever its size: 1e20 becomes a 1 with twenty zeros, and
// 1e-7 becomes "0.0000001". Whole numbers get no ".0", unlike in float_message_text.
std::string float_plain_text(double v) {
  if (v == 0.0) return std::signbit(v) ? "-0" : "0";
  // Must come before shortest_decimal, which relies on digits and an exponent that infinity and
  // NaN do not have.
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  Decimal d = shortest_decimal(v);
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= length) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - length), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

// Names the kind of number even for a secret, since the kind explains the mismatch while the value
// is replaced by stars.
std::string describe_number(const JsonNumber& n, bool secret) {
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      return secret ? "integer `***`" : fmt::format("integer `{}`", n.u);
    case JsonNumber::Kind::I64:
      return secret ? "integer `***`" : fmt::format("integer `{}`", n.i);
    case JsonNumber::Kind::F64:
      return secret ? "floating point `***`" : fmt::format("floating point `{}`", float_message_text(n.f));
  }
  // Reached only when kind holds a value outside the enum.
  return "number";
}

// ---- positions and bytes ----

JsonError JsonReader::position_at(std::string_view code, size_t i) const {
  std::string_view before = bytes_.substr(0, i);
  size_t nl = before.rfind('\n');
  size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  size_t lines = 0;
  for (size_t k = 0; k < start_of_line; ++k) {
    if (bytes_[k] == '\n') ++lines;
  }
  return JsonError{std::string(code), 1 + lines, i - start_of_line};
}

// Blames the byte consumed last: after one byte is read index_ is 1, which is column 1. Readers
// that have already taken the bad byte use this one.
JsonError JsonReader::error(std::string_view code) const { return position_at(code, index_); }

JsonError JsonReader::peek_error(std::string_view code) const {
  // Blames the byte not yet read, which is one further on. At the end of the input there is no
  // such byte, so the position stops at the length of the text.
  return position_at(code, std::min(bytes_.size(), index_ + 1));
}

JsonStatus JsonReader::fix_position(JsonStatus status) const {
  // Fills in a position only where there is none, so an error that already has its place keeps it.
  // The current cursor is used, so the call must come before more input is read.
  if (status && status->line == 0) {
    JsonError positioned = error(status->message);
    return positioned;
  }
  return status;
}

std::optional<uint8_t> JsonReader::peek() const {
  // The cast keeps bytes from 0x80 up positive, so comparisons such as c < 0x20 do not catch parts
  // of UTF-8 characters.
  if (index_ < bytes_.size()) return static_cast<uint8_t>(bytes_[index_]);
  return std::nullopt;
}

std::optional<uint8_t> JsonReader::next_char() {
  if (index_ < bytes_.size()) return static_cast<uint8_t>(bytes_[index_++]);
  return std::nullopt;
}

// Returns the first byte that is not blank and leaves it unread, so callers decide whether to
// consume it or to report it with peek_error.
std::optional<uint8_t> JsonReader::parse_whitespace() {
  while (index_ < bytes_.size()) {
    char c = bytes_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<uint8_t>(c);
    ++index_;
  }
  return std::nullopt;
}

// The caller has already eaten the first letter. A wrong letter is consumed before it is reported,
// so "nuxl" fails at column 3. What follows the word is not looked at; in "nullx" the x is met by
// whatever reads next.
JsonStatus JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next_char();
    if (!c) return error(kEofValue);
    if (*c != static_cast<uint8_t>(expected)) return error("expected ident");
  }
  return std::nullopt;
}

JsonStatus JsonReader::end() {
  // A second value after the first, as in "{} {}", is reported at its first byte.
  if (parse_whitespace()) return peek_error(kTrailingCharacters);
  return std::nullopt;
}

// ---- numbers ----
//
// Each number reader reads into `out` (Take::Read) or skips the number
// (Take::Skip, `out` unused). A skipped number is checked for syntax alone:
// it is never out of range, and a digit missing at the end of input is an
// invalid number rather than the end of the input.

JsonStatus JsonReader::read_number(JsonNumber& out) {
  if (peek() == uint8_t{'-'}) {
    // The sign travels on as a flag and is applied once the digits are known.
    eat_char();
    return parse_integer<Take::Read>(false, &out);
  }
  return parse_integer<Take::Read>(true, &out);
}

// The first digit is consumed here, so an error can point at it. A number stays an integer while
// it fits in 64 bits and moves to a double at the first digit that does not fit, or at a fraction
// or exponent.
template <JsonReader::Take T>
JsonStatus JsonReader::parse_integer(bool positive, JsonNumber* out) {
  constexpr bool kRead = T == Take::Read;
  auto next = next_char();
  if (!next) return error(kRead ? kEofValue : kInvalidNumber);
  if (*next == '0') {
    // Refuses leading zeros: "01" is an error at the 1, while "0", "0.5" and "0e1" go on.
    if (is_digit(peek().value_or(0))) return peek_error(kInvalidNumber);
    return parse_number<T>(positive, 0, out);
  }
  if (*next >= '1' && *next <= '9') {
    // A skipped number needs no value, so its digits are passed over without an overflow test and
    // the significand stays 0.
    if constexpr (!kRead) {
      while (is_digit(peek().value_or(0))) eat_char();
      return parse_number<T>(positive, 0, nullptr);
    }
    uint64_t significand = *next - '0';
    for (;;) {
      uint8_t c = peek().value_or(0);
      if (!is_digit(c)) return parse_number<T>(positive, significand, out);
      uint64_t digit = c - '0';
      // The digit that does not fit is left unread for parse_long_integer to count.
      // 18446744073709551616 keeps 1844674407370955161 and ends up multiplied by 10 once, as a
      // double.
      if (overflows<uint64_t>(significand, digit, std::numeric_limits<uint64_t>::max())) {
        if constexpr (kRead) out->kind = JsonNumber::Kind::F64;
        return parse_long_integer<T>(positive, significand, kRead ? &out->f : nullptr);
      }
      eat_char();
      significand = significand * 10 + digit;
    }
  }
  return error(kInvalidNumber);
}

template <JsonReader::Take T>
JsonStatus JsonReader::parse_number(bool positive, uint64_t significand, JsonNumber* out) {
  constexpr bool kRead = T == Take::Read;
  uint8_t c = peek().value_or(0);
  if (c == '.') {
    if constexpr (kRead) out->kind = JsonNumber::Kind::F64;
    return parse_decimal<T>(positive, significand, 0, kRead ? &out->f : nullptr);
  }
  if (c == 'e' || c == 'E') {
    if constexpr (kRead) out->kind = JsonNumber::Kind::F64;
    return parse_exponent<T>(positive, significand, 0, kRead ? &out->f : nullptr);
  }
  // The syntax is complete at this point, and out is null when skipping.
  if constexpr (!kRead) return std::nullopt;
  if (positive) {
    out->kind = JsonNumber::Kind::U64;
    out->u = significand;
    return std::nullopt;
  }
  // Two's complement negation; "-0" and anything below i64's range become
  // floats.
  auto neg = static_cast<int64_t>(uint64_t{0} - significand);
  // For 5 the negation wraps and reads back as -5, an I64. For 0 the result is 0, so a double
  // keeps the sign of "-0". For 2^63 + 1 it wraps to a positive number and also becomes a double,
  // while 2^63 itself still fits as the lowest int64_t.
  if (neg >= 0) {
    out->kind = JsonNumber::Kind::F64;
    out->f = -static_cast<double>(significand);
  } else {
    out->kind = JsonNumber::Kind::I64;
    out->i = neg;
  }
  return std::nullopt;
}

// The significand is full, so further integer digits are dropped and counted as powers of ten. The
// number keeps its size and loses digits beyond what a double can show.
template <JsonReader::Take T>
JsonStatus JsonReader::parse_long_integer(bool positive, uint64_t significand, double* out) {
  int32_t exponent = 0;
  for (;;) {
    uint8_t c = peek().value_or(0);
    if (is_digit(c)) {
      eat_char();
      ++exponent;
    } else if (c == '.') {
      return parse_decimal<T>(positive, significand, exponent, out);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent<T>(positive, significand, exponent, out);
    } else {
      return f64_from_parts<T>(positive, significand, exponent, out);
    }
  }
}

// Takes fraction digits into the same significand and lowers the exponent for each: "1.25" becomes
// 125 with exponent -2. At least one digit must follow the point.
template <JsonReader::Take T>
JsonStatus JsonReader::parse_decimal(bool positive, uint64_t significand, int32_t exponent_before, double* out) {
  constexpr bool kRead = T == Take::Read;
  eat_char();  // '.'
  if constexpr (!kRead) {
    if (!is_digit(peek().value_or(0))) return peek_error(kInvalidNumber);
    while (is_digit(peek().value_or(0))) eat_char();
    uint8_t c = peek().value_or(0);
    if (c == 'e' || c == 'E') return parse_exponent<T>(positive, significand, 0, nullptr);
    return std::nullopt;
  }
  int32_t exponent_after = 0;
  for (;;) {
    uint8_t c = peek().value_or(0);
    if (!is_digit(c)) break;
    uint64_t digit = c - '0';
    if (overflows<uint64_t>(significand, digit, std::numeric_limits<uint64_t>::max())) {
      // The digit is still unread here. The exponent so far is passed on, covering integer digits
      // dropped earlier and fraction digits already taken.
      return parse_decimal_overflow<T>(positive, significand, exponent_before + exponent_after, out);
    }
    eat_char();
    significand = significand * 10 + digit;
    --exponent_after;
  }
  // No digit after the point. "1." at the end of the input counts as cut off, while "1.x" is an
  // invalid number.
  if (exponent_after == 0) {
    if (peek() || !kRead) return peek_error(kInvalidNumber);
    return peek_error(kEofValue);
  }
  int32_t exponent = exponent_before + exponent_after;
  uint8_t c = peek().value_or(0);
  if (c == 'e' || c == 'E') return parse_exponent<T>(positive, significand, exponent, out);
  return f64_from_parts<T>(positive, significand, exponent, out);
}

// Digits dropped after the point need no counting, since they do not move it; parse_long_integer
// has to count those dropped before it.
template <JsonReader::Take T>
JsonStatus JsonReader::parse_decimal_overflow(bool positive, uint64_t significand, int32_t exponent, double* out) {
  while (is_digit(peek().value_or(0))) eat_char();
  uint8_t c = peek().value_or(0);
  if (c == 'e' || c == 'E') return parse_exponent<T>(positive, significand, exponent, out);
  return f64_from_parts<T>(positive, significand, exponent, out);
}

// Adds the written exponent to the one gathered from the digits: "1.5e3" arrives as 15 with -1,
// leaves with exponent 2 and gives 1500. A sign is optional, but a digit is required after it.
template <JsonReader::Take T>
JsonStatus JsonReader::parse_exponent(bool positive, uint64_t significand, int32_t starting_exp, double* out) {
  constexpr bool kRead = T == Take::Read;
  eat_char();  // 'e' or 'E'
  bool positive_exp = true;
  uint8_t sign = peek().value_or(0);
  if (sign == '+') {
    eat_char();
  } else if (sign == '-') {
    eat_char();
    positive_exp = false;
  }
  auto next = next_char();
  if (!next) return error(kRead ? kEofValue : kInvalidNumber);
  if (!is_digit(*next)) return error(kInvalidNumber);
  if constexpr (!kRead) {
    while (is_digit(peek().value_or(0))) eat_char();
    return std::nullopt;
  }
  int32_t exp = *next - '0';
  for (;;) {
    uint8_t c = peek().value_or(0);
    if (!is_digit(c)) break;
    eat_char();
    int32_t digit = c - '0';
    // The digit has been consumed by now, so an out-of-range error points at it.
    if (overflows<int32_t>(exp, digit, std::numeric_limits<int32_t>::max())) {
      return parse_exponent_overflow<T>(positive, significand == 0, positive_exp, out);
    }
    exp = exp * 10 + digit;
  }
  if constexpr (!kRead) return std::nullopt;
  // Summed in 64 bits because two int32_t values can exceed the type. Clamping is harmless, as an
  // exponent that far out already means zero or out of range.
  int64_t wide = positive_exp ? int64_t{starting_exp} + exp : int64_t{starting_exp} - exp;
  wide = std::clamp<int64_t>(wide, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  return f64_from_parts<T>(positive, significand, static_cast<int32_t>(wide), out);
}

template <JsonReader::Take T>
JsonStatus JsonReader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp, double* out) {
  constexpr bool kRead = T == Take::Read;
  // Only a nonzero number with a huge positive exponent is too large. "0e99999999999" and
  // "1e-99999999999" are both zero, and the sign of the zero is kept.
  if (kRead && !zero_significand && positive_exp) return error(kOutOfRange);
  while (is_digit(peek().value_or(0))) eat_char();
  if constexpr (kRead) *out = positive ? 0.0 : -0.0;
  return std::nullopt;
}

// Scales the significand by one table entry where possible. An exponent below -308 takes more than
// one step: for -320 it divides by 1e308, leaving -12, and then by 1e12.
template <JsonReader::Take T>
JsonStatus JsonReader::f64_from_parts(bool positive, uint64_t significand, int32_t exponent, double* out) {
  constexpr bool kRead = T == Take::Read;
  if constexpr (!kRead) return std::nullopt;
  const auto& pow10 = pow10_table();
  double f = static_cast<double>(significand);
  for (;;) {
    // i32::MIN has no absolute value; it falls to the stepping branch.
    uint64_t magnitude = exponent == std::numeric_limits<int32_t>::min()
                             ? uint64_t{1} << 31
                             : static_cast<uint64_t>(exponent < 0 ? -int64_t{exponent} : exponent);
    if (magnitude < pow10.size()) {
      double p = pow10[magnitude];
      if (exponent >= 0) {
        f *= p;
        // The power can be in the table and the product still too large, as in 5e308.
        if (std::isinf(f)) return error(kOutOfRange);
      } else {
        f /= p;
      }
      break;
    }
    // Zero stays zero under any exponent, so "0e400" is accepted. This also ends the stepping for
    // very negative exponents, since f reaches zero after a few divisions.
    if (f == 0.0) break;
    if (exponent >= 0) return error(kOutOfRange);
    f /= 1e308;
    exponent += 308;
  }
  *out = positive ? f : -f;
  return std::nullopt;
}

// ---- strings ----
//
// The string readers read into `out` (Take::Read) or skip the string
// (Take::Skip, `out` unused). A skipped string is checked for syntax alone:
// its bytes need not be UTF-8 and its \u escapes may hold any code unit,
// paired or not.

std::optional<uint8_t> JsonReader::skip_plain_string_bytes() {
  // Leaves the stopping byte unread: a quote, a backslash or a control character. Bytes from 0x80
  // up pass as plain.
  while (index_ < bytes_.size()) {
    auto c = static_cast<uint8_t>(bytes_[index_]);
    if (c == '"' || c == '\\' || c < 0x20) return c;
    ++index_;
  }
  return std::nullopt;
}

// The opening quote has been consumed by the caller. Plain runs are copied in one piece, from
// start to the next quote or backslash, and escapes are decoded between them.
template <JsonReader::Take T>
JsonStatus JsonReader::parse_str(std::string* out) {
  constexpr bool kRead = T == Take::Read;
  if constexpr (kRead) out->clear();
  size_t start = index_;
  for (;;) {
    auto stop = skip_plain_string_bytes();
    if (!stop) return error(kEofString);
    uint8_t c = *stop;
    if (c == '"') {
      if constexpr (kRead) out->append(bytes_.substr(start, index_ - start));
      ++index_;
      // Checked over the finished string after the closing quote is consumed, so the error points
      // at that quote and not at the faulty byte.
      if (kRead && !kovan::is_valid_utf8(*out)) return error("invalid unicode code point");
      return std::nullopt;
    }
    if (c == '\\') {
      if constexpr (kRead) out->append(bytes_.substr(start, index_ - start));
      ++index_;
      JSON_TRY(parse_escape<T>(out));
      // The escape has moved the cursor, and a run starting earlier would copy its raw characters
      // as well.
      start = index_;
      continue;
    }
    // A read string reports a control character just past it, a skipped one
    // at it.
    if constexpr (kRead) ++index_;
    return error(kControlCharacter);
  }
}

template <JsonReader::Take T>
JsonStatus JsonReader::parse_escape(std::string* out) {
  constexpr bool kRead = T == Take::Read;
  auto c = next_char();
  if (!c) return error(kEofString);
  char plain = 0;
  switch (*c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      if constexpr (kRead) {
        return parse_unicode_escape(*out);
      } else {
        // Four hex digits are enough when skipping, so an unpaired surrogate passes here but is
        // refused by parse_unicode_escape.
        uint16_t unused = 0;
        return decode_hex_escape(unused);
      }
    }
    default:
      return error(kInvalidEscape);
  }
  if constexpr (kRead) out->push_back(plain);
  return std::nullopt;
}

JsonStatus JsonReader::decode_hex_escape(uint16_t& out) {
  // The subtraction relies on index_ staying within the input. With fewer than four bytes left the
  // cursor goes to the end, so the error reads as a cut-off string.
  if (bytes_.size() - index_ < 4) {
    index_ = bytes_.size();
    return error(kEofString);
  }
  int value = 0;
  bool bad = false;
  for (int k = 0; k < 4; ++k) {
    int h = kovan::hex_digit(static_cast<uint8_t>(bytes_[index_ + static_cast<size_t>(k)]));
    // A bad digit does not end the loop. The cursor moves past all four first, so the error
    // position is the same whichever digit is wrong, and the partial value is not handed out.
    if (h < 0) bad = true;
    value = (value << 4) | (h < 0 ? 0 : h);
  }
  index_ += 4;
  if (bad) return error(kInvalidEscape);
  out = static_cast<uint16_t>(value);
  return std::nullopt;
}

// Escapes hold UTF-16 units, so a code point above 0xffff comes as a pair of them. A leading unit
// without its partner, or a trailing one on its own, is an error, since it has no UTF-8 form.
JsonStatus JsonReader::parse_unicode_escape(std::string& out) {
  constexpr std::string_view kLone = "lone leading surrogate in hex escape";
  constexpr std::string_view kEndOfHex = "unexpected end of hex escape";
  uint16_t n = 0;
  JSON_TRY(decode_hex_escape(n));
  if (n >= 0xdc00 && n <= 0xdfff) return error(kLone);
  if (n < 0xd800 || n > 0xdbff) {
    push_utf8(n, out);
    return std::nullopt;
  }
  // A leading surrogate: the trailing one must follow as another \u escape.
  uint16_t n1 = n;
  auto c = peek();
  if (!c) return error(kEofString);
  // Consumed before the test, so a wrong byte is the one the error points at. The same holds for
  // the 'u' below.
  ++index_;
  if (*c != '\\') return error(kEndOfHex);
  c = peek();
  if (!c) return error(kEofString);
  ++index_;
  if (*c != 'u') return error(kEndOfHex);
  uint16_t n2 = 0;
  JSON_TRY(decode_hex_escape(n2));
  if (n2 < 0xdc00 || n2 > 0xdfff) return error(kLone);
  // Each half carries ten bits: d83d and de00 give 0x3d << 10 | 0x200 = 0xf600, plus 0x10000 is
  // 0x1f600. The largest pair gives 0x10ffff.
  uint32_t cp = ((static_cast<uint32_t>(n1 - 0xd800) << 10) | static_cast<uint32_t>(n2 - 0xdc00)) + 0x10000;
  push_utf8(cp, out);
  return std::nullopt;
}

// ---- skipping values ----

JsonStatus JsonReader::ignore_value() {
  // Open containers, innermost last; `enclosing` is the one just entered.
  std::vector<uint8_t> stack;
  std::optional<uint8_t> enclosing;
  // Each round takes one scalar or opens one container, then deals with commas, closings and the
  // next key. An explicit stack replaces recursion, so deep nesting costs heap memory and not call
  // stack, and remaining_depth_ is not used.
  for (;;) {
    auto peeked = parse_whitespace();
    if (!peeked) return peek_error(kEofValue);
    // Set only when this round opens a container, which decides whether a comma may come next.
    std::optional<uint8_t> frame;
    switch (*peeked) {
      case 'n':
        eat_char();
        JSON_TRY(parse_ident("ull"));
        break;
      case 't':
        eat_char();
        JSON_TRY(parse_ident("rue"));
        break;
      case 'f':
        eat_char();
        JSON_TRY(parse_ident("alse"));
        break;
      case '-':
        eat_char();
        JSON_TRY(parse_integer<Take::Skip>(false, nullptr));
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        JSON_TRY(parse_integer<Take::Skip>(true, nullptr));
        break;
      case '"':
        eat_char();
        JSON_TRY(parse_str<Take::Skip>(nullptr));
        break;
      case '[':
      case '{':
        // The outer container must be saved before the new one takes its place. In [1,{"a":2}] the
        // '[' goes on the stack while the object is read.
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        eat_char();
        frame = *peeked;
        break;
      default:
        return peek_error(kExpectedValue);
    }

    bool accept_comma;
    uint8_t current;
    if (frame) {
      // Nothing has been read inside the new container yet, so a comma here is not a separator.
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      current = stack.back();
      stack.pop_back();
    } else {
      // A scalar with no container around it was the whole value.
      return std::nullopt;
    }

    for (;;) {
      auto c = parse_whitespace();
      if (c == uint8_t{','} && accept_comma) {
        eat_char();
        break;
      }
      // The closing byte must match the innermost container, so "[}" does not close.
      bool closes = (c == uint8_t{']'} && current == '[') || (c == uint8_t{'}'} && current == '{');
      if (!closes) {
        if (c) {
          if (accept_comma) return peek_error(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
          // The first element or key of a container just opened. It stays unread for the code
          // below or the next round.
          break;
        }
        return peek_error(current == '[' ? kEofList : kEofObject);
      }
      eat_char();
      // One closing can complete several levels: in [[1]] the second bracket is handled by this
      // same loop. With the stack empty, the outermost container is done.
      if (stack.empty()) return std::nullopt;
      current = stack.back();
      stack.pop_back();
      accept_comma = true;
    }

    // Inside an object a key and its colon come before the value, both after the opening brace and
    // after a comma.
    if (current == '{') {
      auto c = parse_whitespace();
      if (c == uint8_t{'"'}) {
        eat_char();
      } else if (c) {
        return peek_error("key must be a string");
      } else {
        return peek_error(kEofObject);
      }
      JSON_TRY(parse_str<Take::Skip>(nullptr));
      c = parse_whitespace();
      if (c == uint8_t{':'}) {
        eat_char();
      } else if (c) {
        return peek_error("expected `:`");
      } else {
        return peek_error(kEofObject);
      }
    }
    enclosing = current;
  }
}

// ---- typed values ----

JsonError JsonReader::peek_invalid_type(std::string_view expected, bool secret) {
  // Reads the unexpected scalar so that the message can show it and the position lies behind it; a
  // container is only named. A syntax error inside the scalar is returned instead of the type
  // error. Example: the number 5 where text belongs gives "invalid type: integer `5`, expected a
  // string".
  std::string found;
  uint8_t c = peek().value_or(0);
  switch (c) {
    case 'n':
      eat_char();
      if (auto st = parse_ident("ull")) return *st;
      found = "null";
      break;
    case 't':
      eat_char();
      if (auto st = parse_ident("rue")) return *st;
      found = "boolean `true`";
      break;
    case 'f':
      eat_char();
      if (auto st = parse_ident("alse")) return *st;
      found = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      JsonNumber n;
      if (auto st = read_number(n)) return *st;
      found = describe_number(n, secret);
      break;
    }
    case '"': {
      eat_char();
      std::string s;
      if (auto st = parse_str<Take::Read>(&s)) return *st;
      found = unexpected_string(s, secret);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      return peek_error(kExpectedValue);
  }
  return *fix_position(custom(fmt::format("invalid type: {}, expected {}", found, expected)));
}

// The secret flag affects just the message for a wrong type; a string is read the same way with or
// without it.
JsonStatus JsonReader::read_string(std::string& out, bool secret) {
  auto c = parse_whitespace();
  if (!c) return peek_error(kEofValue);
  if (*c != '"') return peek_invalid_type("a string", secret);
  eat_char();
  return parse_str<Take::Read>(&out);
}

JsonStatus JsonReader::read_bool(bool& out) {
  auto c = parse_whitespace();
  if (!c) return peek_error(kEofValue);
  if (*c == 't') {
    eat_char();
    JSON_TRY(parse_ident("rue"));
    out = true;
    return std::nullopt;
  }
  if (*c == 'f') {
    eat_char();
    JSON_TRY(parse_ident("alse"));
    out = false;
    return std::nullopt;
  }
  return peek_invalid_type("a boolean", false);
}

JsonStatus JsonReader::read_optional_bool(std::optional<bool>& out) {
  // A leading n can only begin null, so another word such as "no" is reported as a bad identifier
  // and not as a wrong type.
  if (parse_whitespace() == uint8_t{'n'}) {
    eat_char();
    JSON_TRY(parse_ident("ull"));
    out.reset();
    return std::nullopt;
  }
  // A local takes the value first, so out is left alone when the read fails.
  bool value = false;
  JSON_TRY(read_bool(value));
  out = value;
  return std::nullopt;
}

JsonStatus JsonReader::read_number_for(std::string_view expected, bool secret, JsonNumber& out) {
  auto c = parse_whitespace();
  if (!c) return peek_error(kEofValue);
  // Checked before parsing, so a string or boolean gets a message naming what was expected.
  if (*c != '-' && !is_digit(*c)) return peek_invalid_type(expected, secret);
  return read_number(out);
}

JsonStatus JsonReader::number_mismatch(std::string_view what, const JsonNumber& n, std::string_view expected,
                                       bool secret) const {
  // The number has been consumed, so the position is its last character.
  return fix_position(custom(fmt::format("invalid {}: {}, expected {}", what, describe_number(n, secret), expected)));
}

// A negative or too large integer is an invalid value, and a float is an invalid type. That
// includes 5.0, "-0" and integers beyond 64 bits, which the number parser turns into floats. out
// is written on success only.
JsonStatus JsonReader::read_unsigned(uint64_t& out, uint64_t max, std::string_view name, bool secret) {
  JsonNumber n;
  JSON_TRY(read_number_for(name, secret, n));
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      if (n.u <= max) {
        out = n.u;
        return std::nullopt;
      }
      return number_mismatch("value", n, name, secret);
    case JsonNumber::Kind::I64:
      return number_mismatch("value", n, name, secret);
    case JsonNumber::Kind::F64:
      return number_mismatch("type", n, name, secret);
  }
  return std::nullopt;
}

JsonStatus JsonReader::read_signed(int64_t& out, std::string_view name, bool secret) {
  JsonNumber n;
  JSON_TRY(read_number_for(name, secret, n));
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      // Positive numbers arrive as U64 even for a signed target, so the upper bound is checked
      // here: 9223372036854775807 passes and one more is refused.
      if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(n.u);
        return std::nullopt;
      }
      return number_mismatch("value", n, name, secret);
    case JsonNumber::Kind::I64:
      out = n.i;
      return std::nullopt;
    case JsonNumber::Kind::F64:
      return number_mismatch("type", n, name, secret);
  }
  return std::nullopt;
}

JsonStatus JsonReader::read_f64(double& out) {
  JsonNumber n;
  JSON_TRY(read_number_for("f64", false, n));
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      // Integers are accepted for a float option. Above 2^53 the conversion may round.
      out = static_cast<double>(n.u);
      break;
    case JsonNumber::Kind::I64:
      out = static_cast<double>(n.i);
      break;
    case JsonNumber::Kind::F64:
      out = n.f;
      break;
  }
  return std::nullopt;
}

// ---- containers ----

JsonStatus JsonReader::begin_container(std::string_view expected, bool object, bool array, uint8_t& opened) {
  auto c = parse_whitespace();
  if (!c) return peek_error(kEofValue);
  if ((*c == '{' && object) || (*c == '[' && array)) {
    // Taken before the container is entered and given back in end_container, so the two calls must
    // be paired. This bounds nesting for callers that recurse.
    if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
    eat_char();
    // Tells the caller which form it got when both are allowed, and end_container which bracket to
    // expect.
    opened = *c;
    return std::nullopt;
  }
  return peek_invalid_type(expected, false);
}

// Sets done at the closing brace but leaves it unread for end_container. m.first separates the
// first key, which has no comma before it, from the later ones, which need one.
JsonStatus JsonReader::next_key(Members& m, std::string& key, bool& done) {
  done = false;
  auto c = parse_whitespace();
  if (c == uint8_t{'}'}) {
    done = true;
    return std::nullopt;
  }
  if (c == uint8_t{','} && !m.first) {
    eat_char();
    c = parse_whitespace();
  } else if (c) {
    if (!m.first) return peek_error("expected `,` or `}`");
    m.first = false;
  } else {
    return peek_error(kEofObject);
  }
  if (c == uint8_t{'"'}) {
    eat_char();
    return parse_str<Take::Read>(&key);
  }
  // A brace here can only come after a comma, because one without a comma was handled at the top.
  if (c == uint8_t{'}'}) return peek_error(kTrailingComma);
  if (c) return peek_error("key must be a string");
  return peek_error(kEofValue);
}

JsonStatus JsonReader::object_colon() {
  auto c = parse_whitespace();
  if (c == uint8_t{':'}) {
    eat_char();
    return std::nullopt;
  }
  if (c) return peek_error("expected `:`");
  return peek_error(kEofObject);
}

// Like next_key, leaves the closing bracket for end_container. When more is true, the cursor
// stands on the first byte of the element.
JsonStatus JsonReader::next_element(Members& m, bool& more) {
  more = false;
  auto c = parse_whitespace();
  if (!c) return peek_error(kEofList);
  if (*c == ']') return std::nullopt;
  if (m.first) {
    m.first = false;
    more = true;
    return std::nullopt;
  }
  if (*c == ',') {
    eat_char();
    auto d = parse_whitespace();
    if (d == uint8_t{']'}) return peek_error(kTrailingComma);
    if (!d) return peek_error(kEofValue);
    more = true;
    return std::nullopt;
  }
  return peek_error("expected `,` or `]`");
}

JsonStatus JsonReader::end_container(uint8_t opened, JsonStatus inner) {
  // Returned even when inner failed, to balance begin_container.
  ++remaining_depth_;
  JsonStatus closing;
  auto c = parse_whitespace();
  if (opened == '{') {
    if (c == uint8_t{'}'}) {
      eat_char();
    } else if (c == uint8_t{','}) {
      // The caller stopped before the end, and a comma is left where the brace should be.
      closing = peek_error(kTrailingComma);
    } else if (c) {
      closing = peek_error(kTrailingCharacters);
    } else {
      closing = peek_error(kEofObject);
    }
  } else {
    if (c == uint8_t{']'}) {
      eat_char();
    } else if (c == uint8_t{','}) {
      eat_char();
      // The comma is consumed first to see what is behind it: "[1,]" has a trailing comma, while
      // "[1,2]" read for one element has characters left over.
      closing = peek_error(parse_whitespace() == uint8_t{']'} ? kTrailingComma : kTrailingCharacters);
    } else if (c) {
      closing = peek_error(kTrailingCharacters);
    } else {
      closing = peek_error(kEofList);
    }
  }
  // The error from inside comes first, as it happened first. If it has no position yet, it gets
  // the current one, which is past the closing bracket when that was found.
  return fix_position(inner ? inner : closing);
}

}  // namespace kovan_gateway::config

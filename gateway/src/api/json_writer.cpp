/*
 * Writes Json values, strings and numbers as compact JSON text. put_value walks a value
 * recursively and hands each leaf to the helper for its kind; the public functions and the
 * JsonTextWriter members call the same helpers, so a piece streamed alone has the same text as
 * inside a finished value. Strings are scanned eight bytes at a time and copied in runs, and
 * invalid UTF-8 is repaired on a second pass. Doubles are written with the fewest digits that read
 * back the same.
 */
#include "api/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "util/text.h"
#include "util/utf8_lossy.h"

namespace kovan_gateway::api {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// What a byte needs inside a JSON string: 0 nothing, 1 an escape, 2 a check
// that the text is valid UTF-8.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Whether any of the eight bytes in `w` is a control character, '"', '\\'
// or not ASCII: the classic zero-byte tests, eight bytes at a time.
inline bool needs_attention(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // A byte under 0x20 borrows and gets its high bit set, as 0x1F - 0x20 = 0xFF. A borrow can mark
  // the byte above it falsely, but only when a true hit lies below, so the answer for the whole
  // word is exact.
  const uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHigh;
  return ((w & kHigh) | below_space | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes))) != 0;
}

template <class Int>
void put_integer(Int value, JsonTextWriter& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 characters hold every 64-bit integer
  out.raw(buf, static_cast<size_t>(end - buf));
}

void put_exponent(int e, JsonTextWriter& out) {
  out.raw('e');
  out.raw(e < 0 ? '-' : '+');
  const unsigned k = static_cast<unsigned>(e < 0 ? -e : e);
  // At least two digits, as printf's %g writes them.
  if (k < 10) out.raw('0');
  put_integer(k, out);
}

// Writes `s` as a JSON string; false (with nothing written) when it holds
// invalid UTF-8.
bool put_escaped(std::string_view s, JsonTextWriter& out) {
  const size_t start = out.mark();
  out.raw('"');
  const char* p = s.data();
  const size_t n = s.size();
  bool utf8_checked = false;
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t w;
      // memcpy because `p + i` need not be aligned; byte order does not matter, as only
      // any-or-none is asked.
      std::memcpy(&w, p + i, sizeof w);
      if (needs_attention(w)) break;
      i += 8;
    }
    // Covers the word that stopped the fast scan, or the last fewer than eight bytes; after a full
    // word the fast scan resumes.
    const size_t stop = std::min(n, i + 8);
    for (; i < stop; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      const uint8_t kind = kByteClass[c];
      if (kind == 0) continue;
      if (kind == 2) {
        if (!utf8_checked) {
          // Everything before `i` is ASCII, or the check would have run earlier, so testing the
          // rest once covers the whole text.
          if (!kovan::is_valid_utf8(s.substr(i))) {
            out.rewind(start);
            return false;
          }
          utf8_checked = true;
        }
        continue;
      }
      // The plain bytes go out before the escape, and `run` then skips the escaped byte: a"b
      // writes a, then \", and b leaves with the final run.
      out.raw(p + run, i - run);
      run = i + 1;
      switch (c) {
        case '"':
          out.raw("\\\"", 2);
          break;
        case '\\':
          out.raw("\\\\", 2);
          break;
        case '\b':
          out.raw("\\b", 2);
          break;
        case '\f':
          out.raw("\\f", 2);
          break;
        case '\n':
          out.raw("\\n", 2);
          break;
        case '\r':
          out.raw("\\r", 2);
          break;
        case '\t':
          out.raw("\\t", 2);
          break;
        default: {
          const char u[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
          out.raw(u, sizeof u);
        }
      }
    }
  }
  out.raw(p + run, n - run);
  out.raw('"');
  return true;
}

void put_string(std::string_view s, JsonTextWriter& out) {
  // The first try leaves nothing behind when it fails, so the repaired text starts at the same
  // place.
  if (!put_escaped(s, out)) put_escaped(kovan::utf8_lossy(s), out);
}

void put_double(double value, JsonTextWriter& out) {
  if (!std::isfinite(value)) {
    out.raw("null", 4);
    return;
  }
  // Zero of either sign equals 0.0, and -0.0 < 0 is false, so the sign bit has to be asked.
  if (value == 0.0) {
    out.raw(std::signbit(value) ? std::string_view("-0.0") : std::string_view("0.0"));
    return;
  }
  if (value < 0) {
    out.raw('-');
    value = -value;
  }
  // The shortest digits that read back as the same double, as "d.ddde±XX";
  // then laid out as fixed point where that stays short.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  // For 1250.5 this is 1.2505e+03: digits 12505, k = 5, exponent 3 and n = 4, laid out below as
  // 1250.5.
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e_at = sci.find('e');
  char digits[24];
  int k = 0;
  for (size_t i = 0; i < e_at; ++i) {
    if (sci[i] != '.') digits[k++] = sci[i];
  }
  int exponent = 0;
  // from_chars reads a '-' but not a '+'.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int n = exponent + 1;  // digits before the decimal point
  const std::string_view d(digits, static_cast<size_t>(k));
  // 1500 has digits 15 and n = 4, giving 1500.0. 1e14 (n = 15) is still written out, while 1e15
  // becomes 1e+15.
  if (k <= n && n <= 15) {
    out.raw(d);
    for (int i = k; i < n; ++i) out.raw('0');
    out.raw(".0", 2);
  } else if (0 < n && n <= 15) {
    out.raw(d.substr(0, static_cast<size_t>(n)));
    out.raw('.');
    out.raw(d.substr(static_cast<size_t>(n)));
  } else if (-4 < n && n <= 0) {
    // 0.00125 has digits 125 and n = -2, giving "0.", then "00", then "125". 0.0001 (n = -3) is
    // the smallest power of ten written this way; 0.00001 becomes 1e-05.
    out.raw("0.", 2);
    for (int i = n; i < 0; ++i) out.raw('0');
    out.raw(d);
  } else {
    out.raw(d[0]);
    if (k > 1) {
      out.raw('.');
      out.raw(d.substr(1));
    }
    put_exponent(n - 1, out);
  }
}

void put_value(const Json& value, JsonTextWriter& out) {
  switch (value.type()) {
    case Json::value_t::null:
      out.raw("null", 4);
      return;
    case Json::value_t::boolean:
      out.raw(value.get<bool>() ? std::string_view("true") : std::string_view("false"));
      return;
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case, since values above the int64_t maximum would not survive
      // it.
      put_integer(value.get<uint64_t>(), out);
      return;
    case Json::value_t::number_integer:
      put_integer(value.get<int64_t>(), out);
      return;
    case Json::value_t::number_float:
      put_double(value.get<double>(), out);
      return;
    case Json::value_t::string:
      put_string(value.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::object: {
      out.raw('{');
      bool first = true;
      // ordered_json stores members in a sequence, so they are written in insertion order; keys
      // are escaped like other strings.
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.raw(',');
        first = false;
        put_string(key, out);
        out.raw(':');
        put_value(member, out);
      }
      out.raw('}');
      return;
    }
    case Json::value_t::array: {
      out.raw('[');
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out.raw(',');
        first = false;
        put_value(item, out);
      }
      out.raw(']');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      // Never built by the dashboard; the library's own text keeps them
      // visible if one ever is.
      out.raw(value.dump(-1, ' ', false, Json::error_handler_t::replace));
      return;
  }
}

}  // namespace

void JsonTextWriter::string(std::string_view text) { put_string(text, *this); }

void JsonTextWriter::number(uint64_t value) { put_integer(value, *this); }

void JsonTextWriter::number(double value) { put_double(value, *this); }

void JsonTextWriter::value(const Json& value) { put_value(value, *this); }

void write_json_string(std::string_view text, std::string& out) {
  JsonTextWriter o(out);
  put_string(text, o);
}

void write_json_double(double value, std::string& out) {
  JsonTextWriter o(out);
  put_double(value, o);
}

void write_json(const Json& value, std::string& out) {
  JsonTextWriter o(out);
  put_value(value, o);
}

std::string json_text(const Json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

}  // namespace kovan_gateway::api

// The compact JSON text of a document, for reply bodies. The same text as
// `Json::dump()` with the replacing error handler: members in insertion
// order, no blanks, floats in the writer's shortest form that reads back as
// the same double ("1.0", "0.0715", "1.5e+18"), NaN and infinities as null,
// invalid UTF-8 in a string replaced by U+FFFD instead of an exception.
// Written because the status snapshot with thousands of miners is megabytes
// of mostly plain ASCII, which this writer copies in runs instead of byte by
// byte. Pure; safe from any thread.
//
// `JsonTextWriter` writes a document piece by piece for records that are
// written straight to text instead of being built as a document first (the
// snapshot's miner list); its pieces give the same text as `write_json` of
// the equal document. A writer is used by one thread; the string it appends
// to holds its final size only once the writer is gone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kovan_gateway::api {

using Json = nlohmann::ordered_json;

class JsonTextWriter {
 public:
  // Appends to `out`, which it keeps oversized while it writes (at least
  // to the capacity reserved beforehand) and trims when it is destroyed.
  explicit JsonTextWriter(std::string& out) : s_(out), len_(out.size()) {
    const size_t room = std::max(len_ + 4096, s_.capacity());
    if (s_.size() < room) s_.resize(room);
  }
  ~JsonTextWriter() { s_.resize(len_); }
  JsonTextWriter(const JsonTextWriter&) = delete;
  JsonTextWriter& operator=(const JsonTextWriter&) = delete;

  // Text that is JSON already: punctuation and quoted keys written as
  // literals, e.g. raw(",\"vardiff\":").
  [[gnu::always_inline]] void raw(char c) {
    if (len_ == s_.size()) grow(1);
    s_[len_++] = c;
  }
  [[gnu::always_inline]] void raw(const char* p, size_t n) {
    if (s_.size() - len_ < n) grow(n);
    char* to = s_.data() + len_;
    // Most pieces are a few bytes; a loop beats a call to memcpy there.
    if (n <= 16) {
      for (size_t i = 0; i < n; ++i) to[i] = p[i];
    } else {
      std::memcpy(to, p, n);
    }
    len_ += n;
  }
  [[gnu::always_inline]] void raw(std::string_view v) { raw(v.data(), v.size()); }

  void string(std::string_view text);  // quoted and escaped
  void number(uint64_t value);
  void number(double value);  // null when not finite
  void boolean(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }
  void null() { raw("null", 4); }
  void value(const Json& value);

  size_t mark() const { return len_; }
  void rewind(size_t mark) { len_ = mark; }

 private:
  [[gnu::noinline]] void grow(size_t n) { s_.resize(std::max(s_.size() * 2, len_ + n)); }
  std::string& s_;
  size_t len_;
};

// Appends the text of `value` to `out`.
void write_json(const Json& value, std::string& out);

std::string json_text(const Json& value);

// Appends `text` as a JSON string (quotes included).
void write_json_string(std::string_view text, std::string& out);

// Appends a double as the writer shows it: null when not finite.
void write_json_double(double value, std::string& out);

}  // namespace kovan_gateway::api

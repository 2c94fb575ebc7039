#include "stratum/connection_wire.h"

#include <fmt/format.h>

#include <algorithm>

#include "stratum/username.h"
#include "util/text.h"
#include "util/utf8_lossy.h"

namespace kovan_gateway::stratum {

using Json = nlohmann::ordered_json;

std::string ConnectionEnd::display() const {
  switch (kind_) {
    case Kind::Io:
      return io_.display();
    case Kind::Protocol:
      return text_;
    case Kind::Idle:
      return fmt::format("idle: {}", text_);
    case Kind::Killed:
      return "kill request";
  }
  return {};
}

std::string ConnectionEnd::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", kovan::debug_quote(io_.display()));
    // Protocol texts may carry miner input; printable ASCII keeps direction
    // overrides and C1 controls out of the log.
    case Kind::Protocol:
      return fmt::format("Protocol({})", kovan::debug_quote(kovan::printable_ascii(text_)));
    case Kind::Idle:
      return fmt::format("Idle({})", kovan::debug_quote(kovan::printable_ascii(text_)));
    case Kind::Killed:
      return "Killed";
  }
  return {};
}

bool LineBuffer::append(std::span<const uint8_t> bytes) {
  // Dropping the consumed prefix only once it is at least half the buffer
  // keeps the moved bytes proportional to the consumed ones, however small
  // the reads.
  if (start_ > 0 && start_ * 2 >= pending_.size()) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(start_));
    scanned_ -= start_;
    start_ = 0;
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  return pending() <= kMaxPendingInput;
}

std::optional<std::string> LineBuffer::next_line() {
  // Bytes before `scanned_` are known to hold no line break.
  auto nl = std::find(pending_.begin() + static_cast<ptrdiff_t>(scanned_), pending_.end(), uint8_t{'\n'});
  if (nl == pending_.end()) {
    scanned_ = pending_.size();
    return std::nullopt;
  }
  std::string line(pending_.begin() + static_cast<ptrdiff_t>(start_), nl);
  start_ = static_cast<size_t>(nl - pending_.begin()) + 1;
  scanned_ = start_;
  if (start_ == pending_.size()) {
    pending_.clear();
    start_ = 0;
    scanned_ = 0;
  }
  return line;
}

std::string clean_line(std::string_view raw) {
  std::string text = kovan::utf8_lossy(raw);
  while (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

bool json_nesting_exceeds(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

namespace {

// The reader's error text names the position and the fault, then quotes
// what it last read, which can be nearly the whole line of miner bytes. Only
// the part before the quote is kept, and no more than this.
constexpr size_t kMaxReaderText = 200;

std::string reader_text(std::string_view what) {
  if (auto cut = what.find("; last read:"); cut != std::string_view::npos) what = what.substr(0, cut);
  if (what.size() > kMaxReaderText) what = what.substr(0, kMaxReaderText);
  return std::string(what);
}

// Compact JSON written from the reader's events: what the value's own dump
// would give, except that a number is written exactly as it was read.
class CompactWriter {
 public:
  void scalar(std::string_view text) {
    before_value();
    out_ += text;
  }
  void open(char bracket) {
    before_value();
    out_ += bracket;
    first_.push_back(true);
  }
  void close(char bracket) {
    out_ += bracket;
    if (!first_.empty()) first_.pop_back();
  }
  void key(const std::string& k) {
    before_value();
    out_ += quoted(k);
    out_ += ':';
    after_key_ = true;
  }
  static std::string quoted(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  std::string take() { return std::move(out_); }

 private:
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// The reader's document builder, which also writes the compact text of the
// top-level "id" value on the side. A miner's id may be a number beyond 64
// bits that the document holds only as a rounded float; the reply must
// carry it exactly as sent.
class RequestReader {
 public:
  explicit RequestReader(Json& doc) : dom_(doc, true) {}

  bool null() {
    scalar("null");
    return dom_.null();
  }
  bool boolean(bool v) {
    scalar(v ? "true" : "false");
    return dom_.boolean(v);
  }
  bool number_integer(Json::number_integer_t v) {
    if (capturing_) scalar(fmt::format("{}", v));
    return dom_.number_integer(v);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (capturing_) scalar(fmt::format("{}", v));
    return dom_.number_unsigned(v);
  }
  bool number_float(Json::number_float_t v, const std::string& text) {
    scalar(text);
    return dom_.number_float(v, text);
  }
  bool string(std::string& v) {
    if (capturing_) scalar(CompactWriter::quoted(v));
    return dom_.string(v);
  }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (capturing_) id_.open('{');
    ++depth_;
    return dom_.start_object(n);
  }
  bool end_object() {
    --depth_;
    if (capturing_) {
      id_.close('}');
      finish_at_top();
    }
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (capturing_) id_.open('[');
    ++depth_;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    if (capturing_) {
      id_.close(']');
      finish_at_top();
    }
    return dom_.end_array();
  }
  bool key(std::string& k) {
    if (capturing_) {
      id_.key(k);
    } else if (depth_ == 1 && k == "id") {
      // A repeated key replaces the value, here as in the document.
      id_ = CompactWriter();
      capturing_ = true;
    }
    return dom_.key(k);
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

  // The id's text, when the top-level object had one.
  std::optional<std::string> take_id() { return id_text_; }

 private:
  void scalar(std::string_view text) {
    if (!capturing_) return;
    id_.scalar(text);
    finish_at_top();
  }
  // The id's value is complete when the reader is back in the top object.
  void finish_at_top() {
    if (depth_ != 1) return;
    capturing_ = false;
    id_text_ = id_.take();
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t depth_ = 0;
  bool capturing_ = false;
  CompactWriter id_;
  std::optional<std::string> id_text_;
};

struct ParsedLine {
  Json doc;
  std::optional<std::string> id;  // the top-level id as the miner wrote it
};

// The JSON reader's verdict on a line, with its error text on failure.
kovan::Result<ParsedLine, std::string> parse_json(std::string_view line) {
  if (json_nesting_exceeds(line, kMaxJsonDepth)) {
    return kovan::Err(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  }
  try {
    ParsedLine parsed;
    RequestReader reader(parsed.doc);
    Json::sax_parse(line, &reader);
    parsed.id = reader.take_id();
    return parsed;
  } catch (const Json::exception& e) {
    return kovan::Err(reader_text(e.what()));
  }
}

}  // namespace

kovan::Result<Request, std::string> parse_request(std::string_view line) {
  if (line.empty() || line.front() != '{') return kovan::Err(std::string(kNotAnObject));
  auto parsed = parse_json(line);
  if (!parsed) return kovan::Err(fmt::format("bad JSON: {}", parsed.error()));
  Json& doc = parsed->doc;
  if (!doc.is_object()) return kovan::Err(std::string(kNotAnObject));

  Request req;
  auto method = doc.find("method");
  if (method == doc.end()) return kovan::Err(std::string(kNoMethod));
  if (!method->is_string()) return kovan::Err(std::string(kMethodNotString));
  req.method = method->get<std::string>();
  if (req.method.empty()) return kovan::Err(std::string(kEmptyMethod));

  if (!parsed->id.has_value()) return kovan::Err(std::string(kNoId));
  req.id = std::move(*parsed->id);
  if (req.id.empty() || req.id.size() > kMaxIdLength) return kovan::Err(std::string(kIdTooLong));

  auto params = doc.find("params");
  if (params == doc.end()) return kovan::Err(std::string(kNoParams));
  req.params = std::move(*params);
  return req;
}

std::string reply_line(std::string_view id, const std::optional<ReplyError>& error, std::string_view result) {
  if (error) {
    return fmt::format(R"({{"error":[{},"{}",null],"id":{},"result":{}}})", error->code, error->text, id, result);
  }
  return fmt::format(R"({{"error":null,"id":{},"result":{}}})", id, result);
}

uint32_t extranonce1_of(uint64_t client_id) { return static_cast<uint32_t>(client_id) ^ kExtranonce1Xor; }

std::string extranonce1_text(uint32_t extranonce1) { return fmt::format("{:08x}", extranonce1); }

std::string subscribe_result(uint32_t extranonce1, bool sia4) {
  const std::string en1 = extranonce1_text(extranonce1);
  const std::string field = sia4 ? en1 : "00000000" + en1;
  return fmt::format(R"([[["mining.notify","{0}1"],["mining.set_difficulty","{0}2"]],"{1}",{2}])", en1, field,
                     sia4 ? 4 : 8);
}

std::string subscribe_user_agent(const Json& params) {
  if (params.is_array() && !params.empty() && params[0].is_string()) {
    return sanitize_username(params[0].get_ref<const std::string&>(), kMaxUserAgent);
  }
  return {};
}

std::string authorize_name(const Json& params) {
  if (params.is_array() && !params.empty() && params[0].is_string()) return params[0].get<std::string>();
  return "NULL";
}

std::string first_chars(std::string_view text, size_t max_chars) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A byte that starts a character (not a continuation byte).
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) {
      if (count == max_chars) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

kovan::Result<Json, std::string> configure_result(const Json& params) {
  if (!params.is_array() || params.empty() || !params[0].is_array()) {
    return kovan::Err(std::string(kConfigureNoList));
  }
  if (params.size() < 2) return kovan::Err(std::string(kConfigureNoOptions));
  Json result = Json::object();
  for (const auto& ext : params[0]) {
    if (!ext.is_string()) continue;
    const auto& name = ext.get_ref<const std::string&>();
    if ((name == "version-rolling" || name == "minimum-difficulty") && !result.contains(name)) result[name] = false;
  }
  return result;
}

std::optional<std::string_view> sia4_reason(bool sia4_all, const std::vector<std::string>& sia4_useragents,
                                            std::string_view user_agent, const std::function<bool()>& learned,
                                            std::string_view username) {
  if (sia4_all) return "switch on for all miners";
  const std::string agent = kovan::to_lower_ascii(user_agent);
  for (const auto& entry : sia4_useragents) {
    const std::string needle = kovan::to_lower_ascii(kovan::trim(entry));
    if (!needle.empty() && agent.find(needle) != std::string::npos) return "user agent";
  }
  if (learned && learned()) return "learned for this address";
  if (worker_name_starts_with_sc1(username)) return "worker name";
  return std::nullopt;
}

}  // namespace kovan_gateway::stratum

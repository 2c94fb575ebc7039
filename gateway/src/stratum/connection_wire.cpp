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

// The JSON reader's verdict on a line, with its error text on failure.
kovan::Result<Json, std::string> parse_json(std::string_view line) {
  if (json_nesting_exceeds(line, kMaxJsonDepth)) {
    return kovan::Err(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  }
  try {
    return Json::parse(line);
  } catch (const Json::exception& e) {
    return kovan::Err(reader_text(e.what()));
  }
}

// Compact JSON of a value taken from a parsed request. The reader only
// produces valid UTF-8, so this cannot fail; the guard keeps a surprise from
// escaping the connection as an exception.
std::string compact(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return {};
  }
}

}  // namespace

kovan::Result<Request, std::string> parse_request(std::string_view line) {
  if (line.empty() || line.front() != '{') return kovan::Err(std::string(kNotAnObject));
  auto parsed = parse_json(line);
  if (!parsed) return kovan::Err(fmt::format("bad JSON: {}", parsed.error()));
  Json& doc = parsed.value();
  if (!doc.is_object()) return kovan::Err(std::string(kNotAnObject));

  Request req;
  auto method = doc.find("method");
  if (method == doc.end()) return kovan::Err(std::string(kNoMethod));
  if (!method->is_string()) return kovan::Err(std::string(kMethodNotString));
  req.method = method->get<std::string>();
  if (req.method.empty()) return kovan::Err(std::string(kEmptyMethod));

  auto id = doc.find("id");
  if (id == doc.end()) return kovan::Err(std::string(kNoId));
  req.id = compact(*id);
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

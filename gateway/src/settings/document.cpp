#include "settings/document.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "config/json_reader.h"
#include "util/text.h"
#include "util/utf8_lossy.h"

namespace kovan_gateway::settings {

namespace {

constexpr size_t kIndent = 4;

using Object = Json::object_t;

Object::iterator find_member(Object& members, std::string_view key) {
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->first == key) return it;
  }
  return members.end();
}

void write_escaped(std::string& out, std::string_view raw) {
  std::string repaired;
  std::string_view text = raw;
  if (!kovan::is_valid_utf8(raw)) {
    repaired = kovan::utf8_lossy(raw);
    text = repaired;
  }
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

bool is_open_container(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

// A scalar, or an empty container, on the current line.
void write_leaf(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      out += "{}";
      return;
    case Json::value_t::array:
      out += "[]";
      return;
    case Json::value_t::string:
      write_escaped(out, v.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += fmt::format("{}", v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += fmt::format("{}", v.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      out += std::isfinite(d) ? config::float_message_text(d) : "null";
      return;
    }
    case Json::value_t::null:
    case Json::value_t::binary:     // never produced by parsing
    case Json::value_t::discarded:  // never produced by parsing
      out += "null";
      return;
  }
}

void newline_indent(std::string& out, size_t depth) {
  out.push_back('\n');
  out.append(depth * kIndent, ' ');
}

}  // namespace

void set_member(Json& object, std::string_view key, Json value) {
  auto& members = object.get_ref<Object&>();
  auto it = find_member(members, key);
  if (it != members.end()) {
    it->second = std::move(value);
    return;
  }
  members.Container::emplace_back(std::string(key), std::move(value));
}

bool remove_member(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto& members = object.get_ref<Object&>();
  auto it = find_member(members, key);
  if (it == members.end()) return false;
  auto last = std::prev(members.end());
  if (it != last) {
    // Keys are const inside the container, so the last member is rebuilt in
    // the removed member's storage (the library's own erase does the same).
    std::destroy_at(&*it);
    new (&*it) Object::value_type{std::move(*last)};
  }
  members.Container::pop_back();
  return true;
}

kovan::Result<Json, std::string> parse_config_document(std::string_view bytes) {
  // The gateway's own reader names the fault and its position the way every
  // other configuration message does; the document itself is then built by
  // the ordered JSON library.
  config::JsonReader reader(bytes);
  config::JsonStatus syntax = reader.ignore_value();
  if (!syntax) syntax = reader.end();
  if (syntax) return kovan::Err(syntax->display());
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    // Only what the two readers disagree on gets here (text that is not
    // UTF-8, say): pass the library's own description on.
    return kovan::Err(std::string(e.what()));
  }
}

std::string pretty_config_json(const Json& document) {
  std::string out;
  if (!is_open_container(document)) {
    write_leaf(out, document);
    out.push_back('\n');
    return out;
  }
  struct Frame {
    const Json* container;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  out.push_back(document.is_object() ? '{' : '[');
  stack.push_back({&document});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Json& container = *top.container;
    if (top.next == container.size()) {
      const bool object = container.is_object();
      stack.pop_back();
      newline_indent(out, stack.size());
      out.push_back(object ? '}' : ']');
      continue;
    }
    if (top.next > 0) out.push_back(',');
    newline_indent(out, stack.size());
    const Json* value = nullptr;
    if (container.is_object()) {
      const auto& member = *(container.get_ref<const Object&>().begin() + static_cast<std::ptrdiff_t>(top.next));
      write_escaped(out, member.first);
      out += ": ";
      value = &member.second;
    } else {
      value = &container.get_ref<const Json::array_t&>()[top.next];
    }
    ++top.next;  // before the push below, which may move `top`
    if (is_open_container(*value)) {
      out.push_back(value->is_object() ? '{' : '[');
      stack.push_back({value});
    } else {
      write_leaf(out, *value);
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace kovan_gateway::settings

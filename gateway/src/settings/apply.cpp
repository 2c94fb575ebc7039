/*
 * Turns submitted edits into a new configuration text, or into a list of messages saying why not.
 * One SettingsEdit passes through every step and gathers the edited document, the messages and a
 * changed flag. The special settings run first, then the plain table rows, then the timeout
 * adjustment. A refused edit does not stop the others, so one answer can report several mistakes,
 * and the partly edited document is then dropped. Only a document that changed without messages is
 * written out as text and checked as a whole.
 */
#include "settings/apply.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "settings/fields.h"

namespace kovan_gateway::settings {

namespace {

constexpr std::string_view kOrvel = "orvel";
constexpr std::string_view kPoolHost = "pool_host";
constexpr std::string_view kPoolHostOld = "pool_host(old)";
constexpr std::string_view kPooledMiningOnly = "pooled_mining_only";
constexpr std::string_view kPoolPassFullUsers = "pool_pass_full_users";
constexpr std::string_view kPoolPassWorkers = "pool_pass_workers";
constexpr std::string_view kProtocolGlobalTimeout = "protocol_global_timeout";

// These are the ids that edits arrive under, unlike the names above, which are keys in the file.
// One id may drive several keys: username_behaviour sets two.
constexpr std::string_view kRewardSharingId = "reward_sharing";
constexpr std::string_view kPoolHostId = "orvel_pool_host";
constexpr std::string_view kUsernameBehaviourId = "username_behaviour";
constexpr std::string_view kWorkUpdateSecondsId = "bitcoind_work_update_seconds";

// load_config wants the pool's global timeout at least this far above the
// job update interval.
constexpr uint64_t kGlobalTimeoutMargin = 5;

// The pointer refers into `edits`. Null means the id was not submitted, which differs from an
// empty value: an empty switch means off, and an empty password keeps the old one.
const std::string* first_value(const std::vector<EditPair>& edits, std::string_view id) {
  for (const auto& [name, value] : edits) {
    if (name == id) return &value;
  }
  return nullptr;
}

// One UTF-8 sequence at `s[at]`, or none when the bytes there are not one.
std::optional<uint32_t> decode_at(std::string_view s, size_t at, size_t& length) {
  // `at` must lie inside `s`, since this byte is read unchecked. `length` is written only on
  // success.
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  // A continuation byte (0x80 to 0xbf) cannot start a sequence, and neither can 0xf8 or above, so
  // both give 0.
  const size_t n = b0 >= 0xf8 ? 0 : b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 0;
  if (n == 0 || at + n > s.size()) return std::nullopt;
  // The shift leaves the lead byte's payload bits. For e3 80 80, 0x7f >> 3 is 0x0f, so cp starts
  // at 3 and the two following bytes bring it to 0x3000.
  uint32_t cp = b0 & (0x7f >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  // An overlong form is not the character it spells.
  constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // For example, c0 a0 would spell 0x20 in two bytes, but two-byte forms start at 0x80, so it is
  // not taken for a space.
  if (cp < kSmallest[n] || cp > 0x10ffff) return std::nullopt;
  length = n;
  return cp;
}

bool is_unicode_space(uint32_t cp) {
  // The range stops at 0x200a, so the zero-width space 0x200b is kept as text.
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// A whole number in signed 64-bit range: an optional sign, then ASCII digits.
std::optional<int64_t> parse_whole_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The negative side reaches one further, to 2^63, because int64_t holds one more negative value
  // than positive ones.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With the positive limit and v = 922337203685477580, a
    // digit 7 still fits, while for 8 the right side drops to 922337203685477579 and the number is
    // refused.
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(v);
  // The magnitude 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
}

// An unsigned 64-bit number with an optional "+"; a "-" is refused.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<bool> parse_switch(std::string_view s) {
  // Spellings are matched exactly, so "On" is refused, while an empty value counts as off.
  if (s.empty() || s == "0" || s == "off" || s == "false") return false;
  if (s == "1" || s == "on" || s == "true") return true;
  return std::nullopt;
}

// The pointer leads into the document, so use it before anything else is added or removed there.
// Null covers both a missing section and one that is not an object.
Json* orvel_section(SettingsEdit& edit) {
  if (!edit.document.is_object()) return nullptr;
  auto it = edit.document.find(kOrvel);
  if (it == edit.document.end() || !it->is_object()) return nullptr;
  return &*it;
}

Json remembered_or_null(const Json& document) {
  auto host = remembered_pool_host(document);
  // Null equals no string, so when nothing is remembered, any submitted host counts as a change.
  return host ? Json(*host) : Json(nullptr);
}

// The special settings act on the pool link's keys together; they apply only
// to a gateway without a built-in reward mode.
void apply_special_settings(const config::Config& running, const std::vector<EditPair>& edits, SettingsEdit& edit) {
  // Follows the host as the sharing edit below changes it, so that a host edit in the same
  // submission is judged by the new state and goes to the right key.
  std::string host_in_force = running.orvel.pool_host;
  const std::string default_host = config::orvel_defaults().pool_host;

  if (const std::string* sharing = first_value(edits, kRewardSharingId)) {
    if (*sharing == "require" || *sharing == "prefer") {
      // "prefer" and "never" both store false here; what sets them apart is that "never" also
      // empties the host.
      set_config_key_if_changed(edit, kOrvel, kPooledMiningOnly, Json(*sharing == "require"),
                                Json(running.orvel.pooled_mining_only));
      // Switching between require and prefer leaves a host that is in force alone. Only an empty
      // one has to be restored.
      if (host_in_force.empty()) {
        if (auto remembered = remembered_pool_host(edit.document)) {
          remove_orvel_key(edit, kPoolHostOld);
          set_config_key(edit, kOrvel, kPoolHost, Json(*remembered));
          host_in_force = *remembered;
        } else {
          // Without a host in the file the default pool applies again.
          remove_orvel_key(edit, kPoolHost);
          // Set even if the key was already absent, when the removal itself reports no change.
          edit.changed = true;
          host_in_force = default_host;
        }
      }
    } else if (*sharing == "never") {
      set_config_key_if_changed(edit, kOrvel, kPooledMiningOnly, Json(false), Json(running.orvel.pooled_mining_only));
      // With an empty host in force there is nothing to keep aside, and copying it would overwrite
      // the remembered host with an empty one.
      if (!host_in_force.empty()) {
        // The host is kept aside so that sharing can be turned on again.
        if (Json* orvel = orvel_section(edit)) {
          auto it = orvel->find(kPoolHost);
          // The value is copied before the store begins, so the iterator is not needed once the
          // section gains a key.
          if (it != orvel->end()) set_config_key(edit, kOrvel, kPoolHostOld, Json(*it));
        }
        // The key is stored empty rather than removed, because a missing key would bring the
        // default pool back.
        set_config_key(edit, kOrvel, kPoolHost, Json(""));
        host_in_force.clear();
      }
    } else {
      edit.messages.push_back("Reward sharing must be require, prefer or never");
    }
  }

  if (const std::string* host_value = first_value(edits, kPoolHostId)) {
    const std::string v(trim_unicode(*host_value));
    if (!host_in_force.empty()) {
      // If sharing was just turned on and restored host A, a submitted B replaces it here, while A
      // again writes nothing.
      if (v != host_in_force) set_config_key(edit, kOrvel, kPoolHost, Json(v));
    } else {
      // While nothing is shared, an edited host is remembered, not used.
      const bool remembered = remembered_pool_host(edit.document).has_value();
      // The default host needs no remembering: turning sharing on with nothing remembered falls
      // back to it anyway.
      if (!(v == default_host && !remembered)) {
        set_config_key_if_changed(edit, kOrvel, kPoolHostOld, Json(v), remembered_or_null(edit.document));
      }
    }
  }

  if (const std::string* usernames = first_value(edits, kUsernameBehaviourId)) {
    const Json full_users(running.orvel.pool_pass_full_users);
    const Json workers(running.orvel.pool_pass_workers);
    if (*usernames == "full_users") {
      // The workers key stays as it is in this mode; the other two modes set both keys.
      set_config_key_if_changed(edit, kOrvel, kPoolPassFullUsers, Json(true), full_users);
    } else if (*usernames == "workers") {
      set_config_key_if_changed(edit, kOrvel, kPoolPassFullUsers, Json(false), full_users);
      set_config_key_if_changed(edit, kOrvel, kPoolPassWorkers, Json(true), workers);
    } else if (*usernames == "private") {
      set_config_key_if_changed(edit, kOrvel, kPoolPassFullUsers, Json(false), full_users);
      set_config_key_if_changed(edit, kOrvel, kPoolPassWorkers, Json(false), workers);
    } else {
      edit.messages.push_back("Miner usernames must be full_users, workers or private");
    }
  }
}

void apply_row(const config::Config& running, const SettingField& field, const std::string& value, SettingsEdit& edit) {
  // Compared as JSON with the submitted value, so the getter must return the same JSON type as the
  // branch below stores.
  const Json in_force = field.getter(running);
  const std::string_view trimmed = trim_unicode(value);
  switch (field.kind) {
    case SettingKind::Text:
      set_config_key_if_changed(edit, field.section, field.key, Json(std::string(trimmed)), in_force);
      return;
    case SettingKind::Integer: {
      auto number = parse_whole_number(trimmed);
      if (!number) {
        edit.messages.push_back(fmt::format("{} must be a whole number", field.label));
        return;
      }
      if (*number < field.min || *number > field.max) {
        edit.messages.push_back(fmt::format("{} must be between {} and {}", field.label, field.min, field.max));
        return;
      }
      // Every row's minimum is at least 0, so the number is never negative.
      set_config_key_if_changed(edit, field.section, field.key, Json(static_cast<uint64_t>(*number)), in_force);
      return;
    }
    case SettingKind::Boolean: {
      auto on = parse_switch(trimmed);
      if (!on) {
        edit.messages.push_back(fmt::format("{} must be 1 or 0", field.label));
        return;
      }
      set_config_key_if_changed(edit, field.section, field.key, Json(*on), in_force);
      return;
    }
    case SettingKind::Password:
      // Taken as typed (blanks may belong to a password); empty keeps it.
      if (!value.empty()) set_config_key(edit, field.section, field.key, Json(value));
      return;
  }
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length = 0;
    auto cp = decode_at(text, begin, length);
    if (!cp || !is_unicode_space(*cp)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes to find where the last character starts.
    // For "a" followed by e2 80 83, it moves from offset 3 to 1, and the decoded space then ends
    // the text at 1.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && end - start < 4) --start;
    size_t length = 0;
    auto cp = decode_at(text, start, length);
    // The character must reach exactly to `end`. In "a", space, stray 0x80, the space decodes but
    // stops one byte short, so trimming ends and the stray byte is kept.
    if (!cp || start + length != end || !is_unicode_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

void set_config_key(SettingsEdit& edit, std::string_view section, std::string_view key, Json value) {
  if (!edit.document.is_object()) {
    edit.messages.push_back("the configuration file is not a JSON object");
    return;
  }
  auto it = edit.document.find(section);
  if (it == edit.document.end()) {
    set_member(edit.document, section, Json::object());
    // Looked up again, because the earlier iterator was the end position and does not point to the
    // new section.
    it = edit.document.find(section);
  }
  if (!it->is_object()) {
    edit.messages.push_back(fmt::format("the file's \"{}\" is not a JSON object", section));
    return;
  }
  set_member(*it, key, std::move(value));
  edit.changed = true;
}

void set_config_key_if_changed(SettingsEdit& edit, std::string_view section, std::string_view key, Json value,
                               const Json& running) {
  if (value == running) return;
  set_config_key(edit, section, key, std::move(value));
}

void remove_orvel_key(SettingsEdit& edit, std::string_view key) {
  // A missing or malformed section is passed over without a message, unlike in set_config_key.
  if (Json* orvel = orvel_section(edit)) {
    if (remove_member(*orvel, key)) edit.changed = true;
  }
}

ApplyOutcome apply_settings(const config::Config& running, std::string_view file_bytes,
                            const std::vector<EditPair>& edits) {
  auto parsed = parse_config_document(file_bytes);
  if (!parsed) {
    return kovan::Err(
        std::vector<std::string>{fmt::format("the configuration file is not valid JSON: {}", parsed.error())});
  }
  SettingsEdit edit;
  edit.document = std::move(parsed).value();
  // Comes after parsing, so a broken file is reported even when nothing was submitted.
  if (edits.empty()) return std::optional<std::string>{};

  if (running.orvel.tovik_mode.empty()) apply_special_settings(running, edits, edit);

  // Rows are handled in table order, so messages follow the table, not the order of submission.
  for (const SettingField& field : setting_fields()) {
    if (const std::string* value = first_value(edits, field.id)) apply_row(running, field, *value, edit);
  }

  // A longer job interval would make load_config refuse the pool's global
  // timeout; it is raised along with it. This runs even when a message was
  // produced; the outcome is then a refusal all the same.
  if (const std::string* interval = first_value(edits, kWorkUpdateSecondsId)) {
    auto v = parse_unsigned(trim_unicode(*interval));
    // The first comparison keeps the addition from wrapping. With an interval of 60, a running
    // timeout of 62 is raised to 65, and one of 65 or more is left alone. An unreadable interval
    // is skipped here.
    if (v && *v <= std::numeric_limits<uint64_t>::max() - kGlobalTimeoutMargin &&
        running.orvel.protocol_global_timeout < *v + kGlobalTimeoutMargin) {
      set_config_key(edit, kOrvel, kProtocolGlobalTimeout, Json(*v + kGlobalTimeoutMargin));
    }
  }

  if (!edit.messages.empty()) return kovan::Err(std::move(edit.messages));
  if (!edit.changed) return std::optional<std::string>{};
  std::string text = pretty_config_json(edit.document);
  // The text itself is checked, not the separate edits, so rules that span several settings are
  // applied too. A refusal here comes back as a single message.
  if (auto checked = config::load_config(text); !checked) {
    return kovan::Err(std::vector<std::string>{std::move(checked).error()});
  }
  return std::optional<std::string>{std::move(text)};
}

}  // namespace kovan_gateway::settings

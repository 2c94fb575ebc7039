/*
 * Turns a pasted node backup into a new wallet and imports its keys in the background.
 * start_wallet_import checks the request, parse_backup_text turns the paste into a list of
 * descriptors, and restore_wallet_from_descriptors has the node check them, creates the wallet and
 * prepares the import requests. run_wallet_import then makes the long call on another thread and
 * writes the outcome to the shared job record, which is guarded by its mutex. Private keys pass
 * through all these steps, so the buffers that held them are wiped along the way, on refusals too,
 * and node error texts are redacted before they are shown or logged.
 */
#include "api/wallet/wallet_restore.h"

#include <algorithm>
#include <array>

#include "api/wallet/node_errors.h"
#include "api/wallet/wallet_select.h"
#include "update/unicode.h"
#include "util/log.h"
#include "util/text.h"

namespace kovan_gateway::api::wallet {

namespace {

constexpr const char* kRouteTarget = "kovan_gateway::api";

constexpr std::array<std::string_view, 8> kDescriptorStarts = {"wpkh(", "pkh(",   "sh(",    "wsh(",
                                                               "tr(",   "combo(", "rawtr(", "multi("};
constexpr std::string_view kChangeChain = "/1/*)";
constexpr std::string_view kNoPrivateKeys =
    "That backup has no private keys, so it could never send. Paste the backup with the xprv... key in it.";
constexpr std::string_view kNothingFound =
    "No wallet descriptors found. Paste an QEN node backup -- lines that start like wpkh(xprv...).";
constexpr std::string_view kSeedPhrase =
    "That looks like a seed phrase (a list of words). This wallet can't import those -- and if it is your BITCOIN "
    "wallet's seed, never paste it into a mining dashboard. Import takes an QEN node backup: lines that start like "
    "wpkh(xprv...).";
constexpr std::string_view kPrunedHistory =
    "The node could not scan this wallet's history: the older blocks it would have to read have been deleted"
    "                 (pruned) from this node. Try again; if it keeps failing, use a full node, or the node this "
    "backup came from.";

// A descriptor as read from the paste, before its flags are settled.
struct RawEntry {
  std::string desc;
  // Empty means that the paste did not say. parse_backup_text then decides by the key path for
  // `internal` and takes true for `active`.
  std::optional<bool> internal;
  std::optional<bool> active;
};

// Plain ranges, unlike std::isalnum, do not depend on the locale and are well defined for negative
// char values, which pasted non-ASCII bytes can have.
bool is_alnum_ascii(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The word without a trailing "#" and 8 letters or digits when its first
// "#" starts them; else the whole word.
std::string_view without_checksum(std::string_view word) {
  const size_t hash = word.find('#');
  if (hash == std::string_view::npos) return word;
  const std::string_view tail = word.substr(hash + 1);
  if (tail.size() == 8 && std::all_of(tail.begin(), tail.end(), is_alnum_ascii)) return word.substr(0, hash);
  return word;
}

bool is_descriptor_candidate(std::string_view word) {
  const std::string_view body = without_checksum(word);
  return body.ends_with(')') &&
         std::any_of(kDescriptorStarts.begin(), kDescriptorStarts.end(), [&](auto s) { return body.starts_with(s); });
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void wipe_raw(std::vector<RawEntry>& entries) {
  for (auto& e : entries) kovan::rpc::wipe_string(e.desc);
}

void wipe_entries(std::vector<DescriptorEntry>& entries) {
  for (auto& e : entries) kovan::rpc::wipe_string(e.desc);
}

// Accepts an object with a "descriptors" member or a bare array, whose elements may be strings or
// objects with "desc". Elements of another shape are skipped, and a value without a list adds
// nothing, which the caller reports as no descriptors found. Only unreadable JSON is refused here.
std::optional<WalletError> read_json_paste(std::string_view trimmed, std::vector<RawEntry>& raw) {
  Json value = Json::parse(trimmed, nullptr, false);
  if (value.is_discarded()) return WalletError{400, "That JSON could not be read."};
  // Wipes the parsed copy of the keys on every way out of the function. The strings pushed to
  // `raw` are separate copies that the caller wipes.
  struct Wipe {
    Json& v;
    ~Wipe() { kovan::rpc::wipe_json(v); }
  } wipe{value};
  const Json* list = &value;
  if (value.is_object()) {
    auto it = value.find("descriptors");
    if (it != value.end()) list = &*it;
  }
  if (!list->is_array()) return std::nullopt;
  for (const auto& element : *list) {
    if (element.is_string()) {
      raw.push_back({element.get<std::string>(), std::nullopt, std::nullopt});
    } else if (element.is_object()) {
      auto desc = element.find("desc");
      if (desc == element.end() || !desc->is_string()) continue;
      RawEntry e{desc->get<std::string>(), std::nullopt, std::nullopt};
      auto internal = element.find("internal");
      if (internal != element.end() && internal->is_boolean()) e.internal = internal->get<bool>();
      auto active = element.find("active");
      if (active != element.end() && active->is_boolean()) e.active = active->get<bool>();
      raw.push_back(std::move(e));
    }
  }
  return std::nullopt;
}

// Splits the paste into lines and keeps the words that look like descriptors, so surrounding prose
// does no harm. Flags from a label stay pending across blank and other "#" lines, apply to the
// next line with content, and are then dropped. Without that reset, one label would colour every
// descriptor below it.
void read_text_paste(std::string_view trimmed, std::vector<RawEntry>& raw) {
  std::optional<bool> internal, active;
  size_t start = 0;
  while (start <= trimmed.size()) {
    size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    std::string_view line = trimmed.substr(start, end - start);
    if (end < trimmed.size() && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    line = update::trim_white_space(line);
    if (line.empty()) continue;
    if (line.front() == '#') {
      // A label line of the backup text names the flags of the line below.
      if (contains(line, "active change")) {
        internal = true;
        active = true;
      } else if (contains(line, "active receive")) {
        internal = false;
        active = true;
      } else if (contains(line, "older (still watched)")) {
        // The label does not tell which chain the descriptor belongs to, so `internal` is left for
        // the key path to decide.
        internal.reset();
        active = false;
      }
      continue;
    }
    for (auto word : update::split_white_space(line)) {
      if (is_descriptor_candidate(word)) raw.push_back({std::string(word), internal, active});
    }
    internal.reset();
    active.reset();
  }
}

// A guess by shape alone: 12, 15, 18, 21 or 24 words of 3 to 8 lowercase letters, without looking
// them up in a word list. It only selects which refusal is shown, so a wrong guess cannot import
// or block anything.
bool looks_like_seed_phrase(std::string_view trimmed) {
  const auto words = update::split_white_space(trimmed);
  const size_t n = words.size();
  if (n != 12 && n != 15 && n != 18 && n != 21 && n != 24) return false;
  return std::all_of(words.begin(), words.end(), [](std::string_view w) {
    return w.size() >= 3 && w.size() <= 8 &&
           std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  });
}

bool known(const std::vector<DescriptorEntry>& list, std::string_view desc) {
  return std::any_of(list.begin(), list.end(), [&](const DescriptorEntry& e) { return e.desc == desc; });
}

std::optional<uint64_t> whole_number(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // A Json number built from a signed integer in code is stored as signed even when it is not
  // negative, so both kinds must be accepted.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Where the rescan of every request starts: 0 (the whole chain), or on a
// pruned node a margin after the oldest block it keeps.
WalletResult<uint64_t> rescan_start(const kovan::rpc::RpcClient& node) {
  auto info = node.call("getblockchaininfo", Json::array());
  if (!info) return kovan::Err(node_error_reply(info.error()));
  const Json* pruned = member(*info, "pruned");
  if (pruned == nullptr || *pruned != Json(true)) return uint64_t{0};
  const uint64_t height = whole_number(member(*info, "pruneheight")).value_or(0);
  auto hash = node.call("getblockhash", Json::array({height}));
  if (!hash) return kovan::Err(node_error_reply(hash.error()));
  auto header = node.call("getblockheader", Json::array({*hash}));
  if (!header) return kovan::Err(node_error_reply(header.error()));
  auto time = whole_number(member(*header, "time"));
  if (!time) return kovan::Err(WalletError{500, "The node did not report a block time."});
  // The node begins scanning somewhat earlier than the timestamp it is given. Using the exact time
  // of the oldest kept block would make it reach for blocks that have been deleted.
  return *time + kPrunedRescanMargin;
}

}  // namespace

// Cuts each private key down to its prefix, wherever it occurs, and keeps the rest of the text.
// The key ends at the first character outside the base58 alphabet: "bad xprv9s21/0h" becomes "bad
// xprv.../0h", because "/" is not in it.
std::string redact_private_keys(std::string_view text) {
  static constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("xprv") || rest.starts_with("tprv")) {
      size_t end = i + 4;
      while (end < text.size() && kBase58.find(text[end]) != std::string_view::npos) ++end;
      out.append(rest.substr(0, 4));
      out.append("...");
      i = end;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// From one receive descriptor for "84h", builds the same account under the four purposes 44, 49,
// 84 and 86, each with chains 0 and 1, and leaves out the input itself. That makes 7 results from
// 8 combinations. A descriptor of any other shape gives none, including one for chain 1, one with
// a checksum still attached or one whose key does not come first.
std::vector<std::string> derive_descriptor_variants(std::string_view desc) {
  if (!desc.starts_with("wpkh(") || !desc.ends_with(')') || desc.size() < 7) return {};
  // Drops the 5 characters of "wpkh(" and the final ")", 6 in all.
  const std::string_view inner = desc.substr(5, desc.size() - 6);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = inner.find('/', start);
    parts.push_back(inner.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 6 || parts[4] != "0" || parts[5] != "*") return {};
  const std::string_view key = parts[0], purpose = parts[1], coin = parts[2], account = parts[3];
  auto hardened = [](std::string_view s) { return !s.empty() && (s.back() == 'h' || s.back() == '\''); };
  if (!key.starts_with("xprv") && !key.starts_with("tprv")) return {};
  if (purpose.size() != 3 || !purpose.starts_with("84") || !hardened(purpose)) return {};
  if (!hardened(coin) || !hardened(account)) return {};
  // The hardening mark is carried over as written, so the rebuilt "84" variant matches the input
  // character for character and can be recognised below.
  const char mark = purpose.back();

  struct Kind {
    std::string_view opening, number, closing;
  };
  static constexpr Kind kKinds[] = {
      {"pkh(", "44", ")"}, {"sh(wpkh(", "49", "))"}, {"wpkh(", "84", ")"}, {"tr(", "86", ")"}};
  std::vector<std::string> out;
  for (const char* chain : {"0", "1"}) {
    for (const auto& k : kKinds) {
      std::string text;
      // The longest wrapper, "sh(wpkh(" with "))", adds 4 characters to the input. Reserving
      // enough up front keeps the string from moving while it grows, which would leave part of a
      // key behind in freed memory.
      text.reserve(desc.size() + 8);
      text.append(k.opening).append(key).append("/").append(k.number).push_back(mark);
      text.append("/").append(coin).append("/").append(account).append("/").append(chain).append("/*");
      text.append(k.closing);
      if (text == desc) {
        kovan::rpc::wipe_string(text);
        continue;
      }
      out.push_back(std::move(text));
    }
  }
  return out;
}

WalletResult<std::vector<DescriptorEntry>> parse_backup_text(std::string_view text) {
  const std::string_view trimmed = update::trim_white_space(text);
  std::vector<RawEntry> raw;
  struct WipeRaw {
    std::vector<RawEntry>& r;
    ~WipeRaw() { wipe_raw(r); }
  } wipe_raw_entries{raw};
  if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
    if (auto refused = read_json_paste(trimmed, raw)) return kovan::Err(std::move(*refused));
  } else {
    read_text_paste(trimmed, raw);
  }

  std::vector<DescriptorEntry> list;
  for (auto& r : raw) {
    const std::string_view desc = without_checksum(r.desc);
    // One descriptor without a private key refuses the whole paste, so a wallet is not restored
    // with some parts that can spend and others that cannot.
    if (!contains(desc, "xprv") && !contains(desc, "tprv")) {
      wipe_entries(list);
      return kovan::Err(WalletError{400, std::string(kNoPrivateKeys)});
    }
    // Compared without the checksum, so the same descriptor pasted with and without one is kept
    // once, with the flags of its first appearance.
    if (known(list, desc)) continue;
    list.push_back({std::string(desc), r.internal.value_or(contains(desc, kChangeChain)), r.active.value_or(true)});
  }
  // Variants are appended to the list being walked, so the end is fixed beforehand and only pasted
  // entries are expanded. As pasted entries are already in the list, their own flags win over
  // those of an equal variant.
  const size_t kept = list.size();
  for (size_t i = 0; i < kept; ++i) {
    const bool active = list[i].active;
    for (auto& variant : derive_descriptor_variants(list[i].desc)) {
      if (known(list, variant)) {
        kovan::rpc::wipe_string(variant);
        continue;
      }
      const bool internal = contains(variant, kChangeChain);
      list.push_back({std::move(variant), internal, active});
    }
  }
  if (list.empty()) {
    return kovan::Err(WalletError{400, std::string(looks_like_seed_phrase(trimmed) ? kSeedPhrase : kNothingFound)});
  }
  return list;
}

WalletResult<RestorePlan> restore_wallet_from_descriptors(const kovan::rpc::RpcClient& node, const std::string& name,
                                                          const std::vector<DescriptorEntry>& entries) {
  auto start = rescan_start(node);
  if (!start) return kovan::Err(std::move(start).error());

  Json requests = Json::array();
  // Every descriptor goes to the node before the wallet is created, so an invalid line does not
  // leave an empty wallet behind under the chosen name.
  for (const auto& entry : entries) {
    auto info = node.call_secret("getdescriptorinfo", Json::array({entry.desc}));
    if (!info) {
      kovan::rpc::wipe_json(requests);
      return kovan::Err(WalletError{400, "One of those lines is not a valid descriptor: " +
                                             redact_private_keys(rpc_error_message(info.error()))});
    }
    const Json* checksum = member(*info, "checksum");
    const Json* range = member(*info, "isrange");
    const bool ranged = range != nullptr && *range == Json(true);
    std::string desc;
    const std::string check = checksum && checksum->is_string() ? checksum->get<std::string>() : std::string();
    desc.reserve(entry.desc.size() + 1 + check.size());
    // The checksum is joined to the descriptor from the paste, because the descriptor text in the
    // node's answer is the public form without the private keys.
    desc.append(entry.desc).append("#").append(check);
    kovan::rpc::wipe_json(*info);
    Json request = Json::object();
    request["desc"] = std::move(desc);
    request["timestamp"] = *start;
    // The node can only hand out new addresses from a ranged descriptor, so a fixed one is
    // imported as inactive whatever its flag says.
    request["active"] = ranged && entry.active;
    if (ranged) {
      request["internal"] = entry.internal;
      request["range"] = Json::array({0, kImportRangeEnd});
    }
    requests.push_back(std::move(request));
  }

  // Creates a blank descriptor wallet that can hold private keys and is loaded again when the node
  // starts. Blank matters: otherwise the node would generate keys of its own beside the imported
  // ones.
  auto created = node.with_timeout(kCreateWalletTimeout)
                     .call("createwallet", Json::array({name, false, true, "", false, true, true}));
  if (!created) {
    kovan::rpc::wipe_json(requests);
    return kovan::Err(node_error_reply(created.error()));
  }
  auto wallet = node.for_wallet(name);
  if (!wallet) {
    kovan::rpc::wipe_json(requests);
    return kovan::Err(node_error_reply(wallet.error()));
  }
  return RestorePlan{wallet->with_timeout(kImportTimeout), std::move(requests)};
}

std::vector<std::string> import_error_texts(const Json& result) {
  std::vector<std::string> texts;
  if (!result.is_array()) return texts;
  for (const auto& element : result) {
    const Json* success = member(element, "success");
    // An entry counts as imported only if it says so. A missing or false "success" gives the
    // node's message, or "failed" when there is none.
    if (success != nullptr && *success == Json(true)) continue;
    const Json* error = member(element, "error");
    const Json* message = error ? member(*error, "message") : nullptr;
    texts.push_back(message && message->is_string() ? message->get<std::string>() : std::string("failed"));
  }
  return texts;
}

std::optional<std::string> import_descriptors(const kovan::rpc::RpcClient& wallet, const Json& requests) {
  auto imported = wallet.call_secret("importdescriptors", Json::array({requests}));
  if (!imported) return redact_private_keys(rpc_error_message(imported.error()));
  std::vector<std::string> texts = import_error_texts(*imported);
  kovan::rpc::wipe_json(*imported);
  if (texts.empty()) return std::nullopt;
  std::vector<std::string> kept;
  for (auto& t : texts) {
    // Descriptors of one import often fail for the same reason, so repeated texts are shown once:
    // "a", "b", "a" ends up as "a; b".
    if (std::find(kept.begin(), kept.end(), t) == kept.end()) kept.push_back(std::move(t));
  }
  // A failed rescan replaces the whole list of messages, other errors included, with the
  // explanation about deleted blocks.
  if (std::any_of(kept.begin(), kept.end(), [](const std::string& t) { return contains(t, "Rescan failed"); })) {
    return std::string(kPrunedHistory);
  }
  std::string joined;
  for (const auto& t : kept) {
    if (!joined.empty()) joined.append("; ");
    joined.append(t);
  }
  return redact_private_keys(joined);
}

void run_wallet_import(const kovan::rpc::RpcClient& wallet, Json requests, const std::string& name,
                       kovan::Mutex<Json>& job, const kovan::Clock& clock) {
  const std::optional<std::string> failed = import_descriptors(wallet, requests);
  kovan::rpc::wipe_json(requests);
  // The lock is taken only after the import, which can run for a long time, so the job can be read
  // meanwhile. The end time and the final state are set under one hold, so a reader does not see
  // one without the other.
  auto guard = kovan::lock_or_recover(job);
  (*guard)["finished"] = clock.unix();
  if (!failed) {
    KLOG_INFO(kRouteTarget, "Wallet import into {} finished", kovan::escape_control(name));
    (*guard)["state"] = "done";
  } else {
    KLOG_WARN(kRouteTarget, "Wallet import into {} failed: {}", kovan::escape_control(name),
              kovan::escape_control(*failed));
    (*guard)["state"] = "failed";
    (*guard)["error"] = *failed;
  }
}

WalletReply start_wallet_import(const kovan::rpc::RpcClient& node, WalletState& state, Json& body,
                                const ThreadStarter& start_thread) {
  const Secret paste = take_secret(body, "text");
  auto confirm = body.find("confirm_qen");
  // Only a JSON true confirms; the string "true", the number 1 or a missing member is refused.
  if (confirm == body.end() || *confirm != Json(true)) {
    return error_reply({400, "Tick the box confirming this is an QEN node wallet backup, not a Bitcoin wallet."});
  }
  std::string name;
  if (auto given = body.find("name"); given != body.end() && given->is_string()) {
    name = std::string(update::trim_white_space(given->get_ref<const std::string&>()));
  }
  const bool name_ok =
      !name.empty() && name.size() <= kMaxWalletNameLength &&
      std::all_of(name.begin(), name.end(), [](char c) { return is_alnum_ascii(c) || c == '-' || c == '_'; });
  if (!name_ok) return error_reply({400, "Wallet name: letters, numbers, - and _ only, up to 40."});
  const auto names = list_wallets(node);
  if (std::find(names.begin(), names.end(), name) != names.end()) {
    return error_reply({409, "A wallet with that name already exists on this node."});
  }
  {
    auto job = kovan::lock_or_recover(*state.import_job);
    // The state is compared as Json, so a record without one counts as not running.
    if (job->is_object() && job->value("state", Json()) == Json("running")) {
      return error_reply({409, "An import is already running."});
    }
  }

  auto entries = parse_backup_text(paste.text());
  if (!entries) return error_reply(entries.error());
  auto plan = restore_wallet_from_descriptors(node, name, *entries);
  const size_t count = entries->size();
  // Wiped before the plan is checked, so the keys go on failure as well. The count was taken first
  // and includes derived variants: a single receive descriptor for "84h" is reported as 8.
  wipe_entries(*entries);
  if (!plan) return error_reply(plan.error());

  {
    // The record must say "running" before the thread starts. Written afterwards, it could
    // overwrite the result of an import that had already ended.
    Json job = Json::object();
    job["wallet"] = name;
    job["state"] = "running";
    job["started"] = state.clock.unix();
    *kovan::lock_or_recover(*state.import_job) = std::move(job);
  }
  KLOG_INFO(kRouteTarget, "Wallet import into new wallet {}: {} descriptor(s), rescanning", name, count);
  // The requests are moved into the task, which has to be mutable to hand them on. The clock is
  // captured by reference and so must outlive the thread.
  start_thread("wallet-import",
               [wallet = std::move(plan->wallet), requests = std::move(plan->requests), name, job = state.import_job,
                &clock = state.clock]() mutable { run_wallet_import(wallet, std::move(requests), name, *job, clock); });

  Json reply = Json::object();
  reply["ok"] = true;
  reply["wallet"] = name;
  reply["descriptors"] = count;
  return WalletReply{200, std::move(reply)};
}

}  // namespace kovan_gateway::api::wallet

/*
 * Turns the node's answers into one flat JSON report. node_status_json makes the calls and passes
 * their results to node_status_from_answers, which does no I/O and can therefore be fed prepared
 * answers. Small typed readers give null or none for a member that is absent or of the wrong type,
 * and the report then holds a default or a null in its place. The version parser works on the
 * subversion text alone; its result is compared with the required minimum.
 */
#include "api/node_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "api/json_edit.h"

namespace kovan_gateway::api {

namespace {

// A member of an object, or null when absent (or `object` is no object).
const Json& member(const Json& object, const char* key) {
  // One shared null lets the function return a reference even when nothing is found. Otherwise the
  // reference points into `object`, which must outlive it.
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// A non-negative integer (a float such as 5.0 is not one).
std::optional<uint64_t> as_u64(const Json& value) {
  // The unsigned test comes first because is_number_integer is true for unsigned values too, and
  // reading one above INT64_MAX as int64_t would turn it negative.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

// Any JSON number as a double.
std::optional<double> as_f64(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

// A whole piece of decimal digits that fits 32 bits.
std::optional<uint32_t> parse_u32(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  uint32_t out = 0;
  // from_chars accepts no leading space or sign here and reports overflow through `ec`; comparing
  // `end` with the end of the piece rejects trailing characters.
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return out;
}

// Gives at least one piece, even for empty text, so a caller may read the first without a check.
// Empty pieces are kept: "29..7" gives "29", "" and "7". The pieces are views into `text`.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string version_text(const NodeVersion& v) { return fmt::format("{}.{}.{}", v.major, v.minor, v.patch); }

// The difficulty as the node reports it; nodes without a "difficulty"
// member give "difficulty_blake2b" on the 2^48 / 65535 scale.
Json difficulty_of(const Json& info) {
  if (auto d = as_f64(member(info, "difficulty"))) return number_or_null(*d);
  if (auto b = as_f64(member(info, "difficulty_blake2b"))) {
    // A value of 2^48 gives 65535. A product that overflows to infinity is reported as null.
    return number_or_null(*b * 65535.0 * std::ldexp(1.0, -48));
  }
  return nullptr;
}

}  // namespace

std::string keep_digits_and_dots(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  return std::string(text.substr(0, n));
}

std::optional<NodeVersion> parse_node_version(std::string_view subversion) {
  const size_t at = subversion.find(kNodeVersionToken);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = subversion.substr(at + kNodeVersionToken.size());
  // Without a second token find returns npos, which as a length keeps the whole rest.
  rest = rest.substr(0, rest.find(kNodeVersionToken));
  // A named string, because the pieces below are views into it.
  const std::string digits = keep_digits_and_dots(rest);
  const std::vector<std::string_view> pieces = split_dots(digits);
  auto major = parse_u32(pieces[0]);
  if (!major) return std::nullopt;
  NodeVersion v;
  v.major = *major;
  if (pieces.size() > 1) v.minor = parse_u32(pieces[1]).value_or(0);
  if (pieces.size() > 2) v.patch = parse_u32(pieces[2]).value_or(0);
  return v;
}

Json node_status_from_answers(const kovan::Result<Json, kovan::rpc::RpcError>& blockchain_info,
                              const kovan::Result<Json, kovan::rpc::RpcError>& network_hashps,
                              const kovan::Result<Json, kovan::rpc::RpcError>& network_info) {
  Json out = Json::object();
  // Without chain info there is nothing to report on, so this short form has no "syncing" or
  // height members.
  if (!blockchain_info.ok()) {
    append_member(out, "reachable", false);
    append_member(out, "synced", false);
    append_member(out, "error", blockchain_info.error().display());
    return out;
  }
  const Json& info = *blockchain_info;

  const uint64_t blocks = as_u64(member(info, "blocks")).value_or(0);
  // Absent headers count as equal to blocks, which leaves 0 remaining and lets the header part of
  // the sync rule pass.
  const uint64_t headers = as_u64(member(info, "headers")).value_or(blocks);
  // The comparison guards the unsigned subtraction: headers 90 with blocks 100 would otherwise
  // wrap to a huge number.
  const uint64_t remaining = headers > blocks ? headers - blocks : 0;
  const double progress = std::min(std::max(as_f64(member(info, "verificationprogress")).value_or(0.0), 0.0), 1.0);
  const Json& ibd_member = member(info, "initialblockdownload");
  // Unless the node plainly says false, the initial download counts as still running, so a missing
  // member cannot make the node look synced.
  const bool initial_download = ibd_member.is_boolean() ? ibd_member.get<bool>() : true;
  // Saturates at the top of the range; a wrap to 0 would fail the comparison with headers.
  const uint64_t blocks_next = blocks == std::numeric_limits<uint64_t>::max() ? blocks : blocks + 1;
  // One block behind the headers still counts as synced: the node is
  // fetching the tip it has just heard of.
  const bool synced = blocks_next >= headers && !initial_download && progress >= 0.999;

  // Stays empty when the call failed or the member is no string; the members derived from it are
  // then null, which differs from false.
  std::optional<std::string> subversion;
  if (network_info.ok()) {
    const Json& sub = member(*network_info, "subversion");
    if (sub.is_string()) subversion = sub.get<std::string>();
  }
  std::optional<NodeVersion> version;
  if (subversion) version = parse_node_version(*subversion);

  append_member(out, "reachable", true);
  append_member(out, "synced", synced);
  append_member(out, "syncing", !synced);
  append_member(out, "blocks", blocks);
  append_member(out, "headers", headers);
  append_member(out, "blocks_remaining", remaining);
  append_member(out, "verification_progress", number_or_null(progress));
  append_member(out, "sync_percent", number_or_null(progress * 100.0));
  append_member(out, "initial_block_download", initial_download);
  append_member(out, "chain", member(info, "chain"));
  append_member(out, "best_block_hash", member(info, "bestblockhash"));
  append_member(out, "difficulty", difficulty_of(info));
  append_member(out, "network_hashps", network_hashps.ok() ? *network_hashps : Json(nullptr));
  append_member(out, "pruned", member(info, "pruned"));
  append_member(out, "knots_version", version ? Json(version_text(*version)) : Json(nullptr));
  append_member(out, "knots_user_agent", subversion ? Json(*subversion) : Json(nullptr));
  append_member(out, "knots_required", version_text(kMinNodeVersion));
  // The defaulted comparison goes major, minor, patch: 29.5.0 passes and 29.3.9 does not. An
  // unreadable version gives null, not false.
  append_member(out, "knots_ok", version ? Json(*version >= kMinNodeVersion) : Json(nullptr));
  // Searches the whole subversion with case respected, independent of whether a version could be
  // parsed.
  append_member(out, "knots_tovik",
                subversion ? Json(subversion->find(kNodeBuildTag) != std::string::npos) : Json(nullptr));
  append_member(out, "size_on_disk", member(info, "size_on_disk"));
  append_member(out, "warnings", member(info, "warnings"));
  return out;
}

Json node_status_json(const kovan::rpc::RpcClient& node) {
  auto blockchain_info = node.call("getblockchaininfo", Json::array());
  if (!blockchain_info.ok()) {
    // A placeholder for the two calls not made; it is never read, since the first answer is an
    // error. Stopping here spares two more waits of up to a time-out each.
    const kovan::Result<Json, kovan::rpc::RpcError> skipped = Json(nullptr);
    return node_status_from_answers(blockchain_info, skipped, skipped);
  }
  auto network_hashps = node.call("getnetworkhashps", Json::array());
  auto network_info = node.call("getnetworkinfo", Json::array());
  return node_status_from_answers(blockchain_info, network_hashps, network_info);
}

}  // namespace kovan_gateway::api

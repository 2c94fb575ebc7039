// The "node" object of the status snapshot: whether the QEN node answers,
// whether it has finished its initial sync, height, difficulty, network hash
// rate, and whether its software is recent enough and carries the maker's
// build tag. Built fresh from up to three node calls (getblockchaininfo,
// then getnetworkhashps and getnetworkinfo only when the first answered);
// nothing is cached and nothing fails: node errors become members.
//
// The snapshot's status line reads "synced" and "syncing", so their meaning
// is part of the contract with it.
//
// Runs on the caller's thread, takes no lock; each call blocks for at most
// the client's own time-out.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/rpc_client.h"

namespace kovan_gateway::api {

using Json = nlohmann::ordered_json;

// The client name (and its colon) that the node writes before its version
// number in its subversion, "/Satoshi:29.4.3/Knots:20251010/".
inline constexpr std::string_view kNodeVersionToken = "Satoshi:";
// The build tag of the maker's node builds, searched as a plain substring.
inline constexpr std::string_view kNodeBuildTag = "(tovik";

struct NodeVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  auto operator<=>(const NodeVersion&) const = default;
};

inline constexpr NodeVersion kMinNodeVersion{29, 4, 3};

// The leading run of ASCII digits and full stops.
std::string keep_digits_and_dots(std::string_view text);

// The node version in a subversion text: the digits and dots after the
// first version token (up to the next token), as major.minor.patch. None
// without the token or when the major number is not an unsigned 32-bit
// decimal; a missing or bad minor or patch number is 0.
std::optional<NodeVersion> parse_node_version(std::string_view subversion);

// The report from the three answers (each a result or the call's error);
// getnetworkhashps and getnetworkinfo are ignored when getblockchaininfo
// failed.
Json node_status_from_answers(const kovan::Result<Json, kovan::rpc::RpcError>& blockchain_info,
                              const kovan::Result<Json, kovan::rpc::RpcError>& network_hashps,
                              const kovan::Result<Json, kovan::rpc::RpcError>& network_info);

// Calls the node and builds the report: {"reachable": false, "synced":
// false, "error": text} when getblockchaininfo fails, else the 21 members.
Json node_status_json(const kovan::rpc::RpcClient& node);

}  // namespace kovan_gateway::api

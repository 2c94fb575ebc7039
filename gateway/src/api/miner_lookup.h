// The miner lookup API on `api.miner_listen_port`: a read-only service
// without access checks or frame headers, served one request at a time on
// the "api-miner" thread (api.cpp binds it and runs the loop). It answers
// one question: what the gateway sees of the miners that mine to a payout
// address.
//
// Any method but GET is 405 and any path but "/" is 404. GET "/" answers the
// lookup object for the query's "addr". An address that is missing, empty or
// not a payout address matches nothing: the registry is not even looked at,
// so no text can make the lookup list every connection.
//
// Locks: the registry, and inside it one connection's statistics at a time,
// for the copies only; the JSON is built after they are released.
#pragma once

#include <optional>
#include <string>

#include "api/api.h"
#include "api/connection_records.h"
#include "http/message.h"

namespace kovan_gateway::api {

// The answer object ("address" ... "pool_url") for `address`.
Json miner_lookup_json(const ApiState& state, const std::optional<std::string>& address);

// Sends exactly one reply; a failed send is dropped.
void serve_miner_lookup(const ApiState& state, kovan::http::Request& request);

}  // namespace kovan_gateway::api

// The miner lookup API on `api.miner_listen_port`: a read-only service
// without access checks or frame headers, served one request at a time on
// the "api-miner" thread (api.cpp binds it and runs the loop).
//
// Any method but GET is 405 and any path but "/" is 404. The answer of
// GET "/" (what the gateway sees of the miners of one payout address) is not
// built yet, so that is 404 as well for now.
#pragma once

#include "api/api.h"
#include "http/message.h"

namespace kovan_gateway::api {

// Sends exactly one reply; a failed send is dropped.
void serve_miner_lookup(const ApiState& state, kovan::http::Request& request);

}  // namespace kovan_gateway::api

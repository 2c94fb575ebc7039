// Start-up of the shared state and the threads, after the entry has the
// checked configuration, a running logger and the panic handler: the node
// client, the pool link, the Stratum server, the fallback poller, the
// dashboard and the template thread, in that fixed order; then the main
// thread becomes the supervision loop for good. Runs on the main thread.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "rpc/rpc_client.h"

namespace kovan_gateway {

// Builds the node client from the `bitcoind` section; on failure logs
// "bitcoind.rpcurl: {}" and ends the process with 1.
kovan::rpc::RpcClient connect_node_rpc(const config::Bitcoind& bitcoind);

// `config_path` is the path exactly as typed on the command line.
[[noreturn]] void start_gateway(std::shared_ptr<const config::Config> config, const std::string& config_path);

}  // namespace kovan_gateway

#include "app/startup.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "api/api.h"
#include "app/publish_links.h"
#include "app/supervise.h"
#include "net/socket.h"
#include "orvel/identity.h"
#include "orvel/orvel_thread.h"
#include "orvel/shared.h"
#include "rpc/rpc_transport.h"
#include "stratum/listener.h"
#include "stratum/server.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/thread.h"
#include "work/last_node_error.h"
#include "work/notify_fallback.h"
#include "work/submit.h"
#include "work/template_loop.h"
#include "work/template_signal.h"

namespace kovan_gateway {

namespace {

constexpr const char* kTarget = "kovan_gateway";
constexpr uint64_t kPoolWaitSeconds = 15;
constexpr std::chrono::milliseconds kPoolWaitStep{250};

void start_orvel_link(const std::shared_ptr<const config::Config>& config, const std::string& config_path,
                      const std::shared_ptr<orvel::OrvelShared>& shared) {
  const std::string key_path = identity_path_beside(config_path);
  Identity identity = load_or_create_identity(key_path);
  KLOG_INFO(kTarget, "ORVEL gateway identity: {}{}", kovan::to_hex(identity.sign_public),
            kovan::to_hex(identity.box_public));
  shared->install_settings(orvel::orvel_session_settings(*config));
  kovan::spawn_named("orvel", [shared, identity] { orvel::run_orvel_thread(shared, identity); });

  const auto start = std::chrono::steady_clock::now();
  uint64_t reported = 0;
  for (;;) {
    uint64_t elapsed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    if (elapsed >= kPoolWaitSeconds || shared->pool_params()) break;
    kovan::SystemClock::instance().sleep_for(kPoolWaitStep);
    elapsed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    if (elapsed > reported) {
      reported = elapsed;
      KLOG_INFO(kTarget, "Waiting for the ORVEL pool connection ({}s)", elapsed);
    }
  }
  if (!shared->pool_params() && config->orvel.pooled_mining_only) {
    KLOG_ERROR(kTarget,
               "Could not connect to the ORVEL pool within {} seconds; orvel.pooled_mining_only is set, so no work is "
               "served until it connects",
               kPoolWaitSeconds);
  }
}

// The C library gives threads up to eight allocation arenas per processor
// and each one keeps pages of its own; with a thread per miner that is
// several kilobytes per miner. Two per processor keep allocation free of
// contention (the share path measures no loss) at a fraction of the memory.
// An operator's own MALLOC_ARENA_MAX or tunable wins.
void limit_malloc_arenas() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      (tunables != nullptr && std::string_view(tunables).find("arena_max") != std::string_view::npos)) {
    return;
  }
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(std::max(8u, 2 * cpus)));
}

}  // namespace

kovan::rpc::RpcClient connect_node_rpc(const config::Bitcoind& b) {
  auto client = b.rpcuser.empty() ? kovan::rpc::RpcClient::with_cookie(b.rpcurl, b.rpccookiefile)
                                  : kovan::rpc::RpcClient::with_user_pass(b.rpcurl, b.rpcuser, b.rpcpassword);
  if (!client.ok()) {
    KLOG_ERROR(kTarget, "bitcoind.rpcurl: {}", client.error().display());
    kovan::log::flush();
    std::_Exit(1);
  }
  return std::move(client).value();
}

void start_gateway(std::shared_ptr<const config::Config> config, const std::string& config_path) {
  // Process-wide set-up before any thread runs: writes to a closed socket
  // must fail with EPIPE rather than end the process, libcurl's global state
  // is made once, the allocator is told how many arenas to keep, and each
  // miner costs two descriptors.
  kovan::net::ignore_sigpipe();
  kovan::rpc::global_init();
  limit_malloc_arenas();
  auto open_files = stratum::raise_open_files_limit();
  if (!open_files.ok()) {
    KLOG_WARN(kTarget, "could not raise the open-files limit: {}", open_files.error());
  }

  // The node client. The callers that follow the chain (the template loop,
  // the fallback poller, block submission, the pool's validation requests)
  // keep their connections open; the dashboard's and the wallet's calls each
  // have a connection of their own, so none of theirs is ever sent twice.
  kovan::rpc::RpcClient node = connect_node_rpc(config->bitcoind);
  const kovan::rpc::RpcClient chain_node = node.with_kept_connections();

  // The gateway-fee line.
  if (config->orvel.gateway_fee_bps != 0) {
    const std::string& credited =
        config->orvel.gateway_fee_address.empty() ? config->mining.pool_address : config->orvel.gateway_fee_address;
    KLOG_INFO(kTarget, "Gateway fee: {} basis points ({:.2f}%) of submitted share work, credited to {}",
              config->orvel.gateway_fee_bps, static_cast<double>(config->orvel.gateway_fee_bps) * 100.0 / 10000.0,
              credited);
  }

  // The wake-up signal and the pool-link state.
  auto signal = TemplateSignal::create();
  auto shared = orvel::OrvelShared::create(
      config->orvel.protocol_job_slots,
      orvel::share_queue_capacity(config->stratum.max_clients_per_thread, config->stratum.vardiff_target_shares_min,
                                  config->stratum.share_stale_seconds),
      signal, chain_node);

  // The pool link; without a pool host the gateway mines alone.
  if (!config->orvel.pool_host.empty()) {
    start_orvel_link(config, config_path, shared);
  } else {
    KLOG_INFO(kTarget, "NON-POOLED MINING: orvel.pool_host is empty; every block pays mining.pool_address");
  }

  // The Stratum server, with the route its found blocks take to the node
  // (its listener starts after the first good template), and the
  // last-node-error slot.
  auto server = stratum::StratumServer::create(config, shared, block_submitter(submit_route(*config, node, signal)));
  server->start_wake_threads();
  if (open_files.ok()) {
    const uint64_t budget = stratum::miner_budget(*open_files, config->extra_block_submissions.urls.size());
    server->set_miner_budget(budget, *open_files);
    if (budget < config->stratum.max_clients) {
      KLOG_INFO(kTarget,
                "The open-files limit of {} leaves room for {} miners (stratum.max_clients is {}); further miners are "
                "refused",
                *open_files, budget, config->stratum.max_clients);
    }
  }
  auto last_error = LastNodeError::create();

  // The fallback poller.
  if (config->bitcoind.notify_fallback) {
    kovan::spawn_named("notify-fallback", [chain_node, signal] { run_notify_fallback_thread(chain_node, signal); });
  }

  // The dashboard.
  const kovan::SteadyTime api_start = kovan::SystemClock::instance().steady();
  std::string token = api::new_token();
  auto api_state = std::make_shared<api::ApiState>(std::move(token), config_path, api_start, server, node, signal,
                                                   last_error, config->bitcoind.wallet_name);
  api::start_api(api_state);

  // The template thread, publishing into the Stratum server and the pool link.
  PublishContextPtr publish = make_publish_context(server, shared, config);
  auto start_listener = [server] {
    kovan::spawn_named("stratum-listener", [server] { stratum::run_stratum_listener(server); });
  };
  kovan::spawn_named("template", [chain_node, config, signal, publish, start_listener, last_error] {
    run_template_loop(chain_node, config, signal, publish, start_listener, last_error);
  });

  // Supervision, for ever.
  supervise(config, shared, server, last_error);
}

}  // namespace kovan_gateway

#include "stratum/listener.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "stratum/connection.h"
#include "util/log.h"
#include "util/thread.h"

namespace kovan_gateway::stratum {

namespace net = kovan::net;

namespace {
constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr std::chrono::seconds kRefusalWarningEvery{5};
}  // namespace

kovan::Result<net::OwnedFd, std::string> bind_stratum_listener(std::string_view host, uint16_t port) {
  return kovan::http::bind_listener(host, port);
}

bool RefusalLog::refuse(kovan::SteadyTime now) {
  ++refused_;
  if (last_warning_ && now - *last_warning_ < kRefusalWarningEvery) return false;
  last_warning_ = now;
  return true;
}

uint64_t miner_budget(uint64_t open_files_limit, size_t extra_nodes) {
  const uint64_t reserved = kReservedDescriptors + kReservedPerExtraNode * extra_nodes;
  if (open_files_limit <= reserved) return 0;
  return (open_files_limit - reserved) / kDescriptorsPerMiner;
}

namespace {

// Counts an admitted connection until its thread ends (its descriptors are
// closed by then), or until a refused start releases it.
struct OpenConnection {
  explicit OpenConnection(StratumServerPtr s) : server(std::move(s)) { server->open_connections.fetch_add(1); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  ~OpenConnection() { server->open_connections.fetch_sub(1); }
  StratumServerPtr server;
};

}  // namespace

void run_stratum_client(const StratumServerPtr& server, net::OwnedFd socket) {
  const ConnectionEnd end = serve_stratum_client(server, std::move(socket));
  if (end.kind() == ConnectionEnd::Kind::Protocol) {
    KLOG_INFO(kStratumTarget, "Stratum client connection closed: {}", kovan::printable_ascii(end.text()));
  }
}

void admit_connection(const StratumServerPtr& server, net::OwnedFd socket, RefusalLog& refusals) {
  // Every refused socket is closed on return, without a reply.
  if (server->refusing.load(std::memory_order_relaxed)) {
    if (refusals.refuse(server->clock.steady())) {
      KLOG_WARN(kStratumTarget,
                "Refusing stratum connections while the pool is unreachable and orvel.pooled_mining_only is set "
                "({} refused)",
                refusals.refused());
    }
    return;
  }
  const uint64_t max_clients = server->config->stratum.max_clients;
  if (server->client_count() >= max_clients) {
    KLOG_DEBUG(kStratumTarget, "refusing a connection: {} clients connected", max_clients);
    return;
  }
  // Past the budget an accept would sooner or later fail, and the node
  // client with it: the descriptors left are kept for following the chain.
  const uint64_t budget = server->miner_budget();
  if (server->open_connections.load() >= budget) {
    uint64_t refused = 0;
    if (server->refuse_over_budget(refused)) {
      KLOG_WARN(kStratumTarget,
                "Refusing stratum connections beyond {} miners: the open-files limit of {} leaves no room for more "
                "({} refused)",
                budget, server->open_files_limit(), refused);
    }
    return;
  }
  // The body owns the socket from here; a refused start releases it
  // (closing the socket) without running.
  auto owned = std::make_shared<net::OwnedFd>(std::move(socket));
  auto open = std::make_shared<OpenConnection>(server);
  if (auto err = kovan::try_spawn_named_with_stack(
          "stratum-client",
          [server, owned, open] {
            run_stratum_client(server, std::move(*owned));
            (void)open;
          },
          kClientStackBytes)) {
    KLOG_WARN(kStratumTarget, "could not start a client thread: {}", *err);
  }
}

std::string serve_stratum_listener(const StratumServerPtr& server, net::OwnedFd listener) {
  if (kovan::log::enabled(kovan::log::Level::Info)) {
    auto local = net::local_address(listener.get());
    if (!local) return local.error().display();
    KLOG_INFO(kStratumTarget, "Stratum V1 Server Init complete: listening on {}", local->to_string());
  }
  server->listening.store(true, std::memory_order_relaxed);

  RefusalLog refusals;
  while (true) {
    auto accepted = net::accept_tcp(listener.get());
    if (!accepted) {
      KLOG_WARN(kStratumTarget, "accept failed: {}", accepted.error().display());
      std::this_thread::sleep_for(kAcceptRetry);
      continue;
    }
    admit_connection(server, std::move(accepted).value(), refusals);
  }
}

void run_stratum_listener(const StratumServerPtr& server) {
  const auto& cfg = server->config->stratum;
  std::string error;
  if (auto bound = bind_stratum_listener(cfg.listen_addr, cfg.listen_port)) {
    error = serve_stratum_listener(server, std::move(bound).value());
  } else {
    error = std::move(bound).error();
  }
  KLOG_ERROR("kovan_gateway", "stratum listener: {}", error);
  kovan::log::flush();
  std::_Exit(1);
}

kovan::Result<uint64_t, std::string> raise_open_files_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return kovan::Err(std::string(std::strerror(errno)));
  if (lim.rlim_cur != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return kovan::Err(std::string(std::strerror(errno)));
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace kovan_gateway::stratum

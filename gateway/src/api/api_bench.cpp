// The dashboard API on loopback, in one process: the server facility, the
// "api" thread's loop and the router, driven by raw keep-alive clients.
//
//   NotFoundKeepAlive/8: requests per second of a path without a route (404)
//     from 8 client threads, one keep-alive connection each.
//   NotifyToTemplateWake: from a "/NOTIFY" request leaving its client to the
//     template loop's wait returning on another thread (the node fetch that
//     follows is not part of it; tools/api_load_driver.py measures that).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/api_testing.h"
#include "http/helpers.h"

namespace kovan_gateway::api {
namespace {

using namespace std::chrono_literals;

struct Dashboard {
  Dashboard() : state(make_test_api_state()) {
    auto s = kovan::http::bind_server("127.0.0.1", 0);
    if (!s) throw std::runtime_error(s.error());
    server.emplace(std::move(s).value());
    port = server->local_address().port();
    serving = std::thread([srv = *server, st = state] { api_serve_loop(srv, st); });
  }
  ~Dashboard() {
    server->unblock();
    serving.join();
  }
  std::shared_ptr<ApiState> state;
  std::optional<kovan::http::Server> server;
  uint16_t port = 0;
  std::thread serving;
};

// One keep-alive connection; `exchange` sends a request and reads one reply
// whose body length the reply head gives.
class Client {
 public:
  explicit Client(uint16_t port) {
    auto fd = kovan::net::connect_tcp(kovan::net::SocketAddress::loopback_v4(port), 2s);
    if (!fd) throw std::runtime_error(fd.error().display());
    fd_ = std::move(fd).value();
  }
  bool exchange(std::string_view request) {
    if (::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return false;
    buf_.clear();
    size_t head_end = std::string::npos;
    size_t length = 0;
    for (;;) {
      char chunk[4096];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, size_t(n));
      if (head_end == std::string::npos) {
        head_end = buf_.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const size_t at = buf_.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(buf_.substr(at + 16));
      }
      if (buf_.size() >= head_end + 4 + length) return true;
    }
  }

 private:
  kovan::net::OwnedFd fd_;
  std::string buf_;
};

void NotFoundKeepAlive(benchmark::State& state) {
  Dashboard dash;
  const int clients = static_cast<int>(state.range(0));
  constexpr int kPerClient = 2000;
  constexpr std::string_view kRequest = "GET /no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < clients; ++i) conns.push_back(std::make_unique<Client>(dash.port));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (auto& c : conns) {
      threads.emplace_back([&c, &failed] {
        for (int i = 0; i < kPerClient; ++i) {
          if (!c->exchange(kRequest)) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    if (failed) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * clients * kPerClient);
}
BENCHMARK(NotFoundKeepAlive)->Arg(8)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void NotifyToTemplateWake(benchmark::State& state) {
  Dashboard dash;
  auto& signal = *dash.state->template_signal;
  std::atomic<int64_t> woke_ns{0};
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop.load()) {
      if (signal.wait_for_wake(100ms).kind == TemplateWake::Kind::BlockEvent) {
        woke_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
      }
    }
  });
  Client client(dash.port);
  constexpr std::string_view kNotify = "POST /NOTIFY HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  std::vector<double> samples;
  for (auto _ : state) {
    woke_ns.store(0);
    const auto t0 = std::chrono::steady_clock::now();
    if (!client.exchange(kNotify)) state.SkipWithError("/NOTIFY failed");
    while (woke_ns.load() == 0) std::this_thread::yield();
    const double us = double(woke_ns.load() - t0.time_since_epoch().count()) / 1e3;
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  stop.store(true);
  signal.wake_waiters();
  loop.join();
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p90_us"] = samples[samples.size() * 9 / 10];
    state.counters["max_us"] = samples.back();
  }
}
BENCHMARK(NotifyToTemplateWake)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace kovan_gateway::api

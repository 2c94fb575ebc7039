// Test fixtures for miner connections: a Stratum server on a manual clock,
// jobs built from small deterministic templates, and a miner end of a
// loopback TCP pair whose connection end runs `serve_stratum_client` on a
// thread of its own. Every wait is bounded. Header only; used only by test
// executables.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "net/socket.h"
#include "stratum/connection.h"
#include "stratum/server.h"
#include "work/job.h"
#include "work/template.h"
#include "work/template_signal.h"
#include "work/template_testing.h"

namespace kovan_gateway::stratum::testing {

inline constexpr std::chrono::milliseconds kWait{5000};

inline std::shared_ptr<config::Config> test_config() {
  auto cfg = std::make_shared<config::Config>(config::config_default());
  cfg->pool_script = {0x00, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  return cfg;
}

inline kovan::rpc::RpcClient test_node() {
  auto node = kovan::rpc::RpcClient::create("http://127.0.0.1:1", "Basic eDp5", std::nullopt);
  EXPECT_TRUE(node.ok());
  return std::move(node).value();
}

// Builds jobs one after another, as the publisher does.
class JobMaker {
 public:
  explicit JobMaker(std::shared_ptr<const config::Config> cfg) : state_(std::move(cfg)) {}

  JobPtr make(uint32_t height = 100, size_t tx_count = 2, bool new_block = false,
              std::optional<orvel::PoolParams> pool = std::nullopt,
              std::optional<orvel::AbwActiveSlot> abw = std::nullopt) {
    std::optional<uint32_t> warned;
    auto tmpl = parse_block_template(kovan_gateway::testing::template_json(height, tx_count),
                                     state_.config->pool_script, warned);
    EXPECT_TRUE(tmpl.ok());
    auto job = build_job(state_, tmpl.value(), new_block, pool, std::nullopt, abw, clock_);
    EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.error().display());
    return job.value();
  }

 private:
  JobBuilderState state_;
  kovan::ManualClock clock_;
};

// `good` with its coinbase marker moved to `marker_offset`: past the end of
// the coinbase, a job no notification can be built from.
inline JobPtr with_marker_at(const JobPtr& good, size_t marker_offset) {
  auto moved = std::make_shared<Job>();
  moved->template_ = good->template_;
  moved->job_id = good->job_id;
  moved->coinbase = good->coinbase;
  moved->coinbase.marker_offset = marker_offset;
  return moved;
}

struct ServerFixture {
  explicit ServerFixture(std::shared_ptr<config::Config> c = test_config(),
                         std::shared_ptr<orvel::OrvelShared> pool = nullptr)
      : cfg(std::move(c)),
        server(StratumServer::create(
            cfg, std::move(pool), block_submitter(submit_route(*cfg, test_node(), TemplateSignal::create())), clock)),
        jobs(cfg) {}
  kovan::ManualClock clock;
  std::shared_ptr<config::Config> cfg;
  StratumServerPtr server;
  JobMaker jobs;
};

// A connected loopback TCP pair: (our end, the accepted end).
inline std::pair<kovan::net::OwnedFd, kovan::net::OwnedFd> tcp_pair() {
  auto listener = kovan::net::listen_tcp(kovan::net::SocketAddress::loopback_v4(0));
  EXPECT_TRUE(listener.ok());
  auto local = kovan::net::local_address(listener->get());
  auto client = kovan::net::connect_tcp(local.value(), std::chrono::milliseconds(kWait));
  EXPECT_TRUE(client.ok());
  auto accepted = kovan::net::accept_tcp(listener->get());
  EXPECT_TRUE(accepted.ok());
  return {std::move(client).value(), std::move(accepted).value()};
}

// The miner's end of one connection served on its own thread.
class MinerEnd {
 public:
  // `socket_buffer` > 0 shrinks the kernel buffers on both ends to about
  // that many bytes, so a miner that stops reading blocks the connection's
  // writes soon.
  explicit MinerEnd(const StratumServerPtr& server, int socket_buffer = 0) : server_(server) {
    auto [ours, theirs] = tcp_pair();
    if (socket_buffer > 0) {
      ::setsockopt(ours.get(), SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);
      ::setsockopt(theirs.get(), SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
    }
    fd_ = std::move(ours);
    name_ = kovan::net::local_address(fd_.get()).value().to_string();
    thread_ = std::thread([this, s = std::move(theirs)]() mutable {
      end_ = serve_stratum_client(server_, std::move(s));
      done_.store(true);
    });
  }
  MinerEnd(const MinerEnd&) = delete;
  MinerEnd& operator=(const MinerEnd&) = delete;
  ~MinerEnd() { finish(); }

  void send(std::string_view text) const {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::send(fd_.get(), text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the connection already ended; the caller's checks say so
      off += static_cast<size_t>(n);
    }
  }

  // The next line without its "\n", or none on close or after kWait.
  std::optional<std::string> line() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      if (eof_ || !fill(deadline)) return std::nullopt;
    }
  }

  // True when the gateway closed the connection (within kWait) without
  // sending anything more.
  bool closed_silently() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!eof_ && fill(deadline)) {
    }
    return eof_ && buf_.empty();
  }

  // Sends an unknown method and waits for its reply: once it arrives the
  // connection has finished every earlier pass of its loop.
  void sync() {
    send(R"({"id":"sync","method":"test.sync","params":[]})"
         "\n");
    auto l = line();
    ASSERT_TRUE(l.has_value()) << "no reply to the sync request";
    ASSERT_EQ(*l, R"({"error":[-3,"Method not found",null],"id":"sync","result":null})");
  }

  // This connection's registry handle (waits for the registration), found
  // by the peer address it records.
  ClientHandlePtr handle() const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& h : server_->client_handles()) {
        if (kovan::lock_or_recover(h->stats)->remote == name_) return h;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
  }

  // Ends our sending side: the connection reads the end of the stream.
  void close_ours() const { ::shutdown(fd_.get(), SHUT_WR); }

  // Our address as the connection shows it ("127.0.0.1:port").
  const std::string& name() const { return name_; }

  // Whether the connection has ended.
  bool done() const { return done_.load(); }

  // Waits (bounded) for the connection to end by itself and returns why.
  std::optional<ConnectionEnd> wait_end() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done_.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!done_.load()) return std::nullopt;
    if (thread_.joinable()) thread_.join();
    return end_;
  }

  // Ends the connection from our side if it still runs and returns why it
  // ended.
  const ConnectionEnd& finish() {
    if (thread_.joinable()) {
      if (!done_.load()) ::shutdown(fd_.get(), SHUT_RDWR);
      thread_.join();
    }
    return *end_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  StratumServerPtr server_;
  kovan::net::OwnedFd fd_;
  std::string name_;
  std::thread thread_;
  std::optional<ConnectionEnd> end_;
  std::atomic<bool> done_{false};
  std::string buf_;
  bool eof_ = false;
};

}  // namespace kovan_gateway::stratum::testing

// Waking thousands of threads that each wait on a PolledStream, the way a
// job publication wakes the miner connections: every thread waits, sees the
// new generation and writes one line to its socket. The figure is the time
// from the publication to the last thread's line. Variants: one eventfd
// shared by all streams (one write), kGroups eventfds written one after
// another by the publisher, and kGroups eventfds each written by a thread of
// its own.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "net/polled_stream.h"

namespace kovan::net {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kGroups = 16;

enum class Variant { OneEventfd, GroupsSerial, GroupsThreaded };

class Fanout {
 public:
  Fanout(size_t threads, Variant variant, size_t groups) : variant_(variant) {
    if (variant == Variant::OneEventfd) groups = 1;
    for (size_t g = 0; g < groups; ++g) wakers_.push_back(Waker::create().value());
    wanted_ = std::make_unique<std::atomic<uint64_t>[]>(groups);
    done_at_ = std::make_unique<std::atomic<int64_t>[]>(threads);
    for (size_t i = 0; i < threads; ++i) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
      far_.emplace_back(fds[1]);
      auto stream = PolledStream::create(OwnedFd(fds[0]), wakers_[i % groups]).value();
      (void)stream.wait(std::chrono::nanoseconds(0));
      threads_.emplace_back([this, i, s = std::move(stream)]() mutable { serve(i, s); });
    }
    if (variant == Variant::GroupsThreaded) {
      for (size_t g = 0; g < groups; ++g) {
        helpers_.emplace_back([this, g] {
          uint64_t done = 0;
          while (!stop_.load()) {
            uint64_t w = wanted_[g].load();
            if (w == done) {
              wanted_[g].wait(done);
              continue;
            }
            done = w;
            (void)wakers_[g]->wake();
          }
        });
      }
    }
  }

  ~Fanout() {
    stop_.store(true);
    publish();
    for (auto& t : threads_) t.join();
    for (size_t g = 0; g < helpers_.size(); ++g) {
      wanted_[g].store(~uint64_t{0});
      wanted_[g].notify_one();
    }
    for (auto& t : helpers_) t.join();
  }

  // One publication; the nanoseconds until the last thread wrote its line.
  int64_t round() {
    const auto t0 = Clock::now();
    const uint64_t gen = publish();
    for (size_t i = 0; i < threads_.size(); ++i) {
      while (done_at_[i].load(std::memory_order_acquire) < static_cast<int64_t>(gen)) std::this_thread::yield();
    }
    int64_t last = 0;
    for (size_t i = 0; i < threads_.size(); ++i) last = std::max(last, times_[i].load());
    // Drain the far ends so no socket fills up.
    char buf[65536];
    for (auto& fd : far_) (void)::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    return last - t0.time_since_epoch().count();
  }

 private:
  uint64_t publish() {
    const uint64_t gen = generation_.fetch_add(1) + 1;
    switch (variant_) {
      case Variant::OneEventfd:
      case Variant::GroupsSerial:
        for (auto& w : wakers_) (void)w->wake();
        break;
      case Variant::GroupsThreaded:
        for (size_t g = 0; g < wakers_.size(); ++g) {
          wanted_[g].store(gen);
          wanted_[g].notify_one();
        }
        break;
    }
    return gen;
  }

  void serve(size_t i, PolledStream& s) {
    uint64_t seen = generation_.load();
    static constexpr char kLine[] = R"({"id":null,"method":"mining.notify","params":["6553f10001c0df01"]})"
                                    "\n";
    while (!stop_.load()) {
      const uint64_t gen = generation_.load(std::memory_order_acquire);
      if (gen != seen) {
        seen = gen;
        (void)s.write_all_deadline(std::string_view(kLine, sizeof kLine - 1), std::chrono::seconds(5));
        times_[i].store(Clock::now().time_since_epoch().count());
        done_at_[i].store(static_cast<int64_t>(gen), std::memory_order_release);
        continue;
      }
      (void)s.wait(std::chrono::seconds(1));
    }
  }

  Variant variant_;
  std::vector<std::shared_ptr<Waker>> wakers_;
  std::unique_ptr<std::atomic<uint64_t>[]> wanted_;
  std::unique_ptr<std::atomic<int64_t>[]> done_at_;
  std::unique_ptr<std::atomic<int64_t>[]> times_ = std::make_unique<std::atomic<int64_t>[]>(8192);
  std::vector<OwnedFd> far_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> helpers_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> stop_{false};
};

void BM_WakeAll(benchmark::State& state) {
  const auto threads = static_cast<size_t>(state.range(0));
  const auto variant = static_cast<Variant>(state.range(1));
  Fanout fanout(threads, variant, static_cast<size_t>(state.range(2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every thread waiting
  std::vector<double> ms;
  for (auto _ : state) {
    const double taken = static_cast<double>(fanout.round()) / 1e6;
    ms.push_back(taken);
    state.SetIterationTime(taken / 1000);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["worst_ms"] = ms.back();
}
BENCHMARK(BM_WakeAll)
    ->ArgsProduct({{1000, 5000}, {0, 1, 2}, {kGroups}})
    ->ArgsProduct({{1000, 5000}, {2}, {32, 64}})
    ->ArgNames({"threads", "variant", "groups"})
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kovan::net

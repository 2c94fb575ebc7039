// The Stratum server's shared state: the ring of the 256 jobs miners may work
// on (with the current job and its clean flag), the generation counter that
// tells connection threads a new job is waiting, the registry of live miner
// connections with their statistics, the duplicate-share table, the learned
// 4-byte-extranonce2 addresses, the gateway-fee totals and the switches that
// other subsystems flip at run time.
//
// Jobs reach miners by one road: `broadcast_job` stores the job and wakes
// every connection thread; each thread then reads `job_state` and writes the
// job itself. No thread writes to another thread's socket, and nothing here
// does input or output or waits, so publishing never waits on a slow miner.
// The connections share kWakeGroups wakers, one per group of client ids:
// waking a group is one write to its eventfd, however many miners it holds.
// The kernel wakes a group's sleeping threads one after another inside that
// write; once start-up has started the "stratum-wake" threads, each group's
// write is made by a thread of its own, so the groups wake in parallel.
//
// Thread-safety: everything is safe for concurrent use. Mutexes are taken
// through kovan::lock_or_recover. Where locks nest the order is: the pool
// link's job-slot table, then the job ring, then the registry (`clients`),
// then a connection's `stats`. No lock here is held across a socket write, a
// wait or a node call. The four switches (`vardiff_min`, `refusing`,
// `listening`, `sia4_all`) are single atomics with no ordering against other
// data (relaxed).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "net/polled_stream.h"
#include "stratum/dupes.h"
#include "stratum/username.h"
#include "util/clock.h"
#include "util/sync.h"
#include "work/job.h"
#include "work/submit.h"

namespace kovan_gateway::orvel {
class OrvelShared;
}

namespace kovan_gateway::stratum {

// Every line to a miner is written within this time.
inline constexpr std::chrono::seconds kWriteTimeout{30};

inline constexpr size_t kJobRingSize = 256;
// Groups the connections' wake-up is split into.
inline constexpr size_t kWakeGroups = 16;
// A connection's last hashrate sample counts for this long.
inline constexpr std::chrono::seconds kSampleValidFor{180};

// What the dashboard shows of one connection. Written only by its own
// connection thread; read by the server statistics and the dashboard.
struct ClientStats {
  std::string remote;                           // the peer's socket address as text
  std::string user_agent;                       // sanitized, empty until mining.subscribe
  std::string username;                         // empty until mining.authorize
  kovan::SteadyTime::duration sample_window{};  // of the last completed sample
  std::optional<kovan::SteadyTime> subscribed_at;
  std::optional<kovan::SteadyTime> last_accepted;
  std::optional<kovan::SteadyTime> sample_at;  // when the last sample completed
  uint64_t client_id = 0;
  uint64_t vardiff = 0;  // the connection's current difficulty
  uint64_t accepted_count = 0;
  uint64_t accepted_diff = 0;
  uint64_t rejected_count = 0;
  uint64_t rejected_diff = 0;
  uint64_t fee_count = 0;
  uint64_t fee_diff = 0;
  uint64_t sample_diff = 0;  // difficulty accepted in the last completed sample window
  bool subscribed = false;
  bool sia4 = false;  // runs with the 4-byte extranonce2
};

// One per miner connection, shared by its thread and the registry.
class ClientHandle {
 public:
  // `waker` is the connection poller's waker; none only in tests that need
  // no waking. `group_waker`: it is the server's waker of the connection's
  // wake group, which a publication wakes as a whole.
  ClientHandle(std::shared_ptr<kovan::net::Waker> waker, ClientStats stats, bool group_waker = false)
      : waker_(std::move(waker)), group_waker_(group_waker), stats(std::move(stats)) {}
  ClientHandle(const ClientHandle&) = delete;
  ClientHandle& operator=(const ClientHandle&) = delete;

  // Makes the connection thread's current wait return. A failure is logged
  // at debug and otherwise ignored.
  void wake() const;

  // Tells the connection to end: it checks the flag at every pass of its
  // loop. The flag is never cleared.
  void request_kill() const {
    kill.store(true, std::memory_order_relaxed);
    wake();
  }

  const std::shared_ptr<kovan::net::Waker>& waker() const { return waker_; }
  bool group_waker() const { return group_waker_; }

 private:
  std::shared_ptr<kovan::net::Waker> waker_;
  bool group_waker_ = false;

 public:
  mutable kovan::Mutex<ClientStats> stats;
  mutable std::atomic<bool> kill{false};
};

using ClientHandlePtr = std::shared_ptr<const ClientHandle>;

struct ServerStats {
  uint64_t clients = 0;
  uint64_t subscribed = 0;
  double hashrate_ths = 0.0;
  bool operator==(const ServerStats&) const = default;
};

// The current job, its clean flag and the generation, read together.
struct JobState {
  JobPtr job;
  bool clean = false;
  uint64_t generation = 0;
};

struct FeeTotals {
  uint64_t count = 0;
  uint64_t diff = 0;  // saturating
};

// The hashrate in TH/s of a difficulty sum over a window: sum / seconds x
// 2^32 / 10^12. Zero for an empty window.
double hashrate_ths(uint64_t diff_sum, kovan::SteadyTime::duration window);

class StratumServer {
 public:
  // An empty duplicate table sized from the stratum settings, and every
  // other field at its start value. `submit` is where found blocks go (built
  // at start-up from the node route). `clock` must outlive the server.
  static std::shared_ptr<StratumServer> create(std::shared_ptr<const config::Config> config,
                                               std::shared_ptr<orvel::OrvelShared> orvel, BlockSubmitter submit,
                                               const kovan::Clock& clock = kovan::SystemClock::instance());

  StratumServer(const StratumServer&) = delete;
  StratumServer& operator=(const StratumServer&) = delete;

  // ---- Jobs ----

  // Stores the job in the pool link's job-slot table (when its slot lies in
  // the table), then in the ring as the current job with the clean flag and
  // bumps the generation (a new-block job first marks every ring job stale),
  // then wakes every connection: each wake group once, and each handle with
  // a waker of its own. Called only by job publishing, one job at a time. An
  // unpooled job carrying an anti-block-withholding assignment is refused
  // with an error line: its blocks would never reach the node.
  void broadcast_job(JobPtr job, bool clean);

  // The waker of the wake group of a connection with this id; none only
  // when the group's eventfd could not be made (the connection then makes
  // its own).
  std::shared_ptr<kovan::net::Waker> connection_waker(uint64_t client_id) const;

  // Starts one "stratum-wake" thread per wake group; from then on each
  // group's wake-up of a publication is written by its own thread. Once, at
  // start-up (the threads live as long as the process); until then, and in
  // tests, the publishing thread writes them all.
  void start_wake_threads();

  JobPtr current_job() const;
  JobState job_state() const;
  // The same for the connection with this id, read without the ring's lock
  // from its wake group's copy: the thousands of connections woken by one
  // publication never queue on one mutex. Never null.
  std::shared_ptr<const JobState> job_state_of(uint64_t client_id) const;
  // The ring entry at `ring_index` (a share names its job by it).
  JobPtr ring_job(uint8_t ring_index) const;
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // ---- Registry ----

  // A new connection's id: 1 for the first, never reused.
  uint64_t take_client_id() { return next_client_id_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t next_client_id() const { return next_client_id_.load(std::memory_order_relaxed); }
  void register_client(ClientHandlePtr handle);
  // Removes the handle (found by identity), keeping the order of the others.
  void unregister_client(const ClientHandle* handle);
  size_t client_count() const;
  // A copy of the registry, in order, for the dashboard's client list.
  std::vector<ClientHandlePtr> client_handles() const;
  // Runs `f` on the registry (in registration order) with the registry lock
  // held, for readers that copy every connection's statistics in one pass:
  // `f` may take each connection's `stats` lock in turn and nothing else.
  template <class F>
  decltype(auto) with_clients(F&& f) const {
    auto clients = kovan::lock_or_recover(clients_);
    return std::forward<F>(f)(std::span<const ClientHandlePtr>(*clients));
  }

  ServerStats stats() const;
  // True when a connection with that id was found and told to end.
  bool disconnect_client(uint64_t client_id);
  // Logs "Disconnecting all stratum clients" and tells every connection to end.
  void disconnect_all_clients();
  // The same without the log line, for callers that log their own.
  void kill_all_clients();

  // ---- Shares ----

  // The duplicate check: true when the hash is new (and now recorded).
  bool insert_share_hash(const ShareHash& hash, kovan::SteadyTime job_created);
  // A share credited to the gateway fee.
  void add_fee_share(uint64_t diff);
  FeeTotals fee_totals() const;

  // ---- Learned 4-byte-extranonce2 addresses ----

  void remember_sia4_address(const PeerIp& ip);
  // True when learned and not expired; renews the entry then.
  bool recall_sia4_address(const PeerIp& ip);

  // ---- Descriptor budget ----

  // The most miner connections the process's open-files limit leaves room
  // for; start-up sets it. Until then there is no budget.
  void set_miner_budget(uint64_t budget, uint64_t open_files_limit);
  uint64_t miner_budget() const { return miner_budget_.load(std::memory_order_relaxed); }
  uint64_t open_files_limit() const { return open_files_limit_.load(std::memory_order_relaxed); }
  // Connections admitted whose thread has not ended yet (registered or
  // about to be); the listener counts them up, each connection thread down.
  std::atomic<uint64_t> open_connections{0};
  // Counts one connection refused for the budget; true when the warning is
  // due (at most one per 5 s). Listener thread only.
  bool refuse_over_budget(uint64_t& refused);

  // ---- Read-only collaborators ----

  const std::shared_ptr<const config::Config> config;
  const std::shared_ptr<orvel::OrvelShared> orvel;
  // Block submission of a share that solves a block; empty only in tests.
  const BlockSubmitter submit_block;
  const kovan::Clock& clock;
  // How long one line to a miner may take to write before the connection
  // ends (a miner that stops reading must not hold its thread for long).
  // Set before any connection starts; tests shorten it.
  std::chrono::nanoseconds write_timeout{kWriteTimeout};

  // ---- Switches (relaxed atomics) ----

  // Floor of variable difficulty for new connections (0 is taken as 1); the
  // dashboard's difficulty preset replaces it.
  std::atomic<uint64_t> vardiff_min;
  // The floor a new connection starts from: `vardiff_min`, at least 1.
  uint64_t vardiff_floor() const { return std::max<uint64_t>(vardiff_min.load(std::memory_order_relaxed), 1); }
  // While set the listener closes new connections (supervision).
  std::atomic<bool> refusing{false};
  // Set once by the listener when its socket is bound.
  std::atomic<bool> listening{false};
  // Serve every miner the 4-byte extranonce2 (read at each subscribe).
  std::atomic<bool> sia4_all;

 private:
  struct JobRing {
    std::array<JobPtr, kJobRingSize> ring;
    JobPtr current;
    bool clean = false;
  };

  StratumServer(std::shared_ptr<const config::Config> config, std::shared_ptr<orvel::OrvelShared> orvel,
                BlockSubmitter submit, const kovan::Clock& clock);

  struct WakeGroup {
    std::shared_ptr<kovan::net::Waker> waker;
    std::atomic<uint64_t> wanted{0};  // the generation its thread is to wake the group for
    // The group's copy of the job state, read under a shared lock: readers
    // never wait for one another, only (briefly) for a publication.
    mutable std::shared_mutex state_lock;
    std::shared_ptr<const JobState> state = std::make_shared<const JobState>();
  };
  void wake_groups(uint64_t generation);

  mutable kovan::Mutex<JobRing> jobs_;
  std::atomic<uint64_t> generation_{0};
  // Shared with the wake threads, which may outlive a server of a test.
  std::shared_ptr<std::array<WakeGroup, kWakeGroups>> wake_groups_;
  std::atomic<bool> wake_threads_{false};
  mutable kovan::Mutex<std::vector<ClientHandlePtr>> clients_;
  kovan::Mutex<DuplicateShares> dupes_;
  std::atomic<uint64_t> next_client_id_{1};
  mutable kovan::Mutex<FeeTotals> fee_totals_;
  kovan::Mutex<LearnedAddresses> learned_;
  std::atomic<uint64_t> miner_budget_{std::numeric_limits<uint64_t>::max()};
  std::atomic<uint64_t> open_files_limit_{0};
  struct OverBudget {
    uint64_t refused = 0;
    std::optional<kovan::SteadyTime> last_warning;
  };
  kovan::Mutex<OverBudget> over_budget_;
};

using StratumServerPtr = std::shared_ptr<StratumServer>;

}  // namespace kovan_gateway::stratum

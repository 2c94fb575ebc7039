// One miner's Stratum V1 connection: registration in the server's registry,
// the request loop with its idle and hashrate-sample timers, subscribe,
// authorize, configure, the one-time reconnect into the 4-byte extranonce2
// mode and the end of the connection. Shares (mining.submit) go to
// `handle_submit` (stratum/share.h); job and difficulty pushes are in
// stratum/notify.h.
//
// Thread-safety: `serve_stratum_client` runs on the connection's own
// "stratum-client" thread, and a `StratumConnection` is touched by that
// thread alone. Other threads reach the connection only through its
// `ClientHandle` (waker, kill flag, statistics under their mutex). The
// connection holds at most one lock at a time and never across a write or a
// wait. Time is read from the server's clock, so tests can move it.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/polled_stream.h"
#include "net/socket.h"
#include "stratum/connection_wire.h"
#include "stratum/server.h"
#include "stratum/username.h"
#include "stratum/vardiff.h"
#include "util/clock.h"

namespace kovan_gateway::stratum {

inline constexpr const char* kConnectionTarget = "kovan_gateway::stratum::connection";

// The first idle check runs this long after connecting, the next ones
// kIdleCheckEvery apart.
inline constexpr std::chrono::seconds kFirstIdleCheck{10};
inline constexpr std::chrono::nanoseconds kIdleCheckEvery{11'150'000'000};
// A hashrate sample is completed once a window is this long.
inline constexpr std::chrono::seconds kSampleEvery{60};
// A connection quiet for this long after its last request gives back its
// unused stack pages.
inline constexpr std::chrono::milliseconds kStackTrimAfter{500};

// The difficulty sent with the last normal notification of the job in each
// ring slot (none before the first). Every miner connection keeps one, and a
// miner's difficulty seldom changes: each slot holds a one-byte reference
// into the short list of distinct difficulties in use, not a value of its
// own.
class SlotDifficulty {
 public:
  class Slot {
   public:
    Slot& operator=(uint64_t difficulty) {
      table_->set(index_, difficulty);
      return *this;
    }
    operator std::optional<uint64_t>() const { return std::as_const(*table_)[index_]; }
    bool operator==(uint64_t difficulty) const { return std::optional<uint64_t>(*this) == difficulty; }
    bool operator==(std::nullopt_t) const { return !std::optional<uint64_t>(*this).has_value(); }

   private:
    friend class SlotDifficulty;
    Slot(SlotDifficulty* table, size_t index) : table_(table), index_(index) {}
    SlotDifficulty* table_;
    size_t index_;
  };

  std::optional<uint64_t> operator[](size_t slot) const {
    if (!present_.test(slot)) return std::nullopt;
    return values_[refs_[slot]];
  }
  Slot operator[](size_t slot) { return Slot(this, slot); }

  // Distinct difficulties held (for tests).
  size_t distinct() const { return values_.size(); }

 private:
  void set(size_t slot, uint64_t difficulty);

  std::array<uint8_t, kJobRingSize> refs_{};  // the position in values_ of each present slot's difficulty
  std::bitset<kJobRingSize> present_;
  std::vector<uint64_t> values_;  // at most one per slot
};

// The connection thread's own state.
class StratumConnection {
 public:
  kovan::net::PolledStream stream;
  StratumServerPtr server;
  ClientHandlePtr handle;

  // The peer's address ("1.2.3.4:5678", "[::1]:5678"; an IPv4 peer on a
  // dual-stack socket shows as IPv4), or "?" when it cannot be read.
  std::string peer;
  std::optional<PeerIp> peer_ip;

  uint64_t client_id = 0;
  uint32_t extranonce1 = 0;
  bool subscribed = false;
  bool sia4 = false;     // runs with the 4-byte extranonce2
  std::string username;  // the authorized name, at most 191 characters
  VarDiff vardiff;
  FeePick fee_pick;
  SlotDifficulty slot_difficulty{};
  uint64_t seen_generation = 0;
  // The previous block of the last job this connection notified.
  std::optional<kovan::chain::BlockHash> notified_tip;

  kovan::SteadyTime connected_at{};
  kovan::SteadyTime next_check{};
  kovan::SteadyTime sample_start{};
  uint64_t sample_sum = 0;  // saturating
  std::optional<kovan::SteadyTime> last_share_at;

  LineBuffer pending;

  StratumConnection(kovan::net::PolledStream s, StratumServerPtr srv) : stream(std::move(s)), server(std::move(srv)) {}

  kovan::SteadyTime now() const { return server->clock.steady(); }
  const config::Config& config() const { return *server->config; }

  // Runs `f` on this connection's statistics under their lock.
  template <class F>
  decltype(auto) with_stats(F&& f) const {
    auto guard = kovan::lock_or_recover(handle->stats);
    return f(*guard);
  }

  // Writes one line to the miner: the text and "\n", in one send when the
  // socket takes it, within the server's write timeout (30 s).
  kovan::Result<kovan::Unit, kovan::IoError> write_line(std::string_view text);
};

// Serves one accepted miner socket until the connection ends and says why.
// Registers the connection in the server's registry for its lifetime. The
// socket is closed when this returns.
ConnectionEnd serve_stratum_client(const StratumServerPtr& server, kovan::net::OwnedFd socket);

// One reply line. `id` is the request id as compact JSON, `result` compact
// JSON.
kovan::Result<kovan::Unit, kovan::IoError> send_reply(StratumConnection& conn, std::string_view id,
                                                      const std::optional<ReplyError>& error, std::string_view result);

// The request handlers; each returns go on (none) or why the connection ends.
Flow handle_subscribe(StratumConnection& conn, std::string_view id, const nlohmann::ordered_json& params);
Flow authorize_worker(StratumConnection& conn, std::string_view id, const nlohmann::ordered_json& params);
Flow handle_configure(StratumConnection& conn, std::string_view id, const nlohmann::ordered_json& params);

// What the loop does when the server's generation moved: sends the current
// job, clean when the server's clean flag is set, the job starts a new
// block, or the connection's last job was on another previous block (the
// connection woke only after a new tip's empty-block job was replaced).
// Runs in a frame of its own (the loop's stays small while it waits).
[[gnu::noinline]] Flow notify_current_job(StratumConnection& conn);

// Remembers the peer as needing the 4-byte extranonce2 and ends the
// connection so the miner reconnects into that mode; goes on when the peer
// address is unknown or could not be stored. Also called by the share checks
// with the reason "it submitted a 4-byte extranonce2".
Flow reconnect_for_4byte_extranonce2(StratumConnection& conn, std::string_view reason);

// The idle checks due at `now`, in order: not subscribing (before
// subscribe), then no accepted share since connecting, then no accepted
// share for too long since the last one. Each limit of 0 is off.
Flow idle_checks(const StratumConnection& conn, kovan::SteadyTime now);

// The peer address as the connection reports it: an IPv4-mapped IPv6
// address becomes the IPv4 address it stands for.
using kovan::net::unmap_v4_mapped;

}  // namespace kovan_gateway::stratum

// The pool session: the loop over an established pool connection's polled
// stream, which forwards coinbaser requests and queued shares, watches the
// two watchdogs and acts on every frame the pool sends; with the session's
// errors and fixed times. pool_connection.h opens the connection,
// orvel_thread.h holds the thread's reconnect loop.
//
// Thread-safety: everything here runs on the one "orvel" thread. A
// `PoolSession` belongs to that thread; other threads reach it only through
// `OrvelShared` (its locked parts and the session waker). The session never
// holds two locks at once, and a Stratum thread that queues a share takes
// one short lock and never waits on the pool.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/polled_stream.h"
#include "net/socket.h"
#include "orvel/client/client.h"
#include "orvel/client/identity.h"
#include "orvel/shared.h"
#include "util/clock.h"
#include "util/io_error.h"
#include "util/result.h"

namespace kovan_gateway::orvel {

using kovan::orvel::ClientError;
using kovan::orvel::ClientState;
using kovan::orvel::Identity;

// The duration form of the session's log lines: seconds with as many
// decimals as needed ("60s", "61.5s"), below a second the same in ms, µs or
// ns ("250ms", "1.5µs", "0ns").
std::string duration_text(std::chrono::nanoseconds d);

// Why a connection ended.
struct SessionError {
  enum class Kind : uint8_t { Io, Handshake, NoMessage, NoShareAccepted, Resolve, AbwRequired, ModeMismatch };
  Kind kind = Kind::Io;
  kovan::IoError io{};                   // Io
  ClientError handshake{};               // Handshake
  std::chrono::nanoseconds duration{0};  // NoMessage, NoShareAccepted
  std::string text;                      // Resolve: what did not resolve; ModeMismatch: the expected name
  std::string received;                  // ModeMismatch: the received tag

  static SessionError of_io(kovan::IoError e) { return SessionError{Kind::Io, std::move(e)}; }
  static SessionError of_handshake(ClientError e) { return SessionError{Kind::Handshake, {}, std::move(e)}; }
  static SessionError no_message(std::chrono::nanoseconds d) { return SessionError{Kind::NoMessage, {}, {}, d}; }
  static SessionError no_share_accepted(std::chrono::nanoseconds d) {
    return SessionError{Kind::NoShareAccepted, {}, {}, d};
  }
  static SessionError resolve(std::string what) { return SessionError{Kind::Resolve, {}, {}, {}, std::move(what)}; }
  static SessionError abw_required() { return SessionError{Kind::AbwRequired}; }
  static SessionError mode_mismatch(std::string expected, std::string got) {
    return SessionError{Kind::ModeMismatch, {}, {}, {}, std::move(expected), std::move(got)};
  }

  // "io: …", "handshake: …", "no message from the pool for 60s", …
  std::string display() const;
};

// The session's fixed times, and the clock its instants come from. The
// defaults are the protocol's; tests (and the functional-test hook below)
// shorten them. The no-message timeout is a setting
// (`orvel.protocol_global_timeout`), not part of this record.
struct SessionTiming {
  const kovan::Clock* clock = &kovan::SystemClock::instance();
  // Shares sent this long without an accepted one end the session.
  std::chrono::nanoseconds no_share_accepted{std::chrono::seconds(30)};
  // A send more than this long after the previous one starts a new run.
  std::chrono::nanoseconds share_run_gap{std::chrono::seconds(25)};
  std::chrono::nanoseconds write_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Reconnect back-off: base plus a random 0..jitter milliseconds.
  std::chrono::milliseconds backoff_base{std::chrono::seconds(5)};
  uint32_t backoff_jitter_ms = 15000;
  // The longest single wait of the loop. Waits are cut short by the session
  // waker; the slice bounds how late the loop notices a change that arrives
  // without a wake.
  std::chrono::nanoseconds max_wait_slice{std::chrono::seconds(1)};
};

// The environment variable through which functional tests shorten the
// session's fixed times: comma-separated name=milliseconds pairs among
// "no_share_accepted", "share_run_gap", "backoff_base", "backoff_jitter",
// e.g. "no_share_accepted=3000,backoff_base=200,backoff_jitter=0".
inline constexpr const char* kTimingEnvVar = "KOVAN_TEST_ORVEL_TIMING";

// The timing for a value of kTimingEnvVar (nullptr: the defaults). A value
// that does not parse leaves the defaults and says why in `error`.
SessionTiming timing_from_env(const char* value, std::string* error = nullptr);

// What this session has already sent to the pool for one job slot.
struct SlotSent {
  std::array<bool, 8> coinbase_sent{};  // by the low three bits of the coinbase selector
  uint64_t job_number = 0;
  bool job_sent = false;
  bool empty_coinbase_sent = false;
};

// One established pool connection.
class PoolSession {
 public:
  PoolSession(kovan::net::PolledStream stream, ClientState client, size_t job_slot_count,
              kovan::SteadyTime last_message, SessionSettings settings, OrvelSharedPtr shared, Identity identity,
              uint64_t generation, SessionTiming timing = {});

  // Runs until the connection ends: Ok when new settings were installed,
  // otherwise why it ended.
  kovan::Result<kovan::Unit, SessionError> run();

  // One mining message with its random tail, sealed and written. A message
  // too large for a frame is dropped with an error line (Ok).
  kovan::Result<kovan::Unit, kovan::IoError> send_mining_message(std::span<const uint8_t> payload);

  // Logs and installs a pool configuration; ModeMismatch when its tag is not
  // the expected pool name.
  kovan::Result<kovan::Unit, SessionError> log_pool_configuration(const PoolParams& params);
  // False, with an error line, for a configuration whose payout script no
  // coinbase can pay; one that was in force is withdrawn.
  bool payable(std::span<const uint8_t> payout_script);

  // Takes every queued share and sends those that still apply, in queue
  // order (one pass of the loop's share step; also used by the benchmark).
  kovan::Result<kovan::Unit, kovan::IoError> send_queued_shares();

  // Acts on one opened inbound frame.
  kovan::Result<kovan::Unit, SessionError> dispatch(const kovan::orvel::Header& header, std::span<const uint8_t> plain);

  const std::vector<std::optional<SlotSent>>& slot_sent() const { return slot_sent_; }

 private:
  kovan::Result<kovan::Unit, kovan::IoError> send_share(const PoolShare& share);
  kovan::Result<kovan::Unit, SessionError> on_mining_message(const kovan::orvel::Header& header,
                                                             std::span<const uint8_t> plain);
  void on_share_response(std::span<const uint8_t> plain);
  kovan::Result<kovan::Unit, SessionError> on_pool_configuration(const kovan::orvel::Header& header,
                                                                 std::span<const uint8_t> plain);
  void on_coinbaser_response(std::span<const uint8_t> plain);
  void on_migration_request(const kovan::orvel::Header& header, std::span<const uint8_t> plain);
  void on_abw_message(uint8_t kind, std::span<const uint8_t> plain);
  bool shares_gated();
  kovan::SteadyTime now() const { return timing_.clock->steady(); }

  kovan::net::PolledStream stream_;
  ClientState client_;
  std::vector<std::optional<SlotSent>> slot_sent_;
  kovan::SteadyTime last_message_;
  std::optional<kovan::SteadyTime> last_share_sent_;
  std::optional<kovan::SteadyTime> share_run_start_;
  SessionSettings settings_;
  OrvelSharedPtr shared_;
  Identity identity_;
  CoinbaserRequestPtr last_coinbaser_request_;
  size_t header_fill_ = 0;
  uint64_t generation_;
  std::array<uint8_t, 4> header_buffer_{};
  SessionTiming timing_;
};

}  // namespace kovan_gateway::orvel

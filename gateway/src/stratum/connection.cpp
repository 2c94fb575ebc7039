#include "stratum/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "stratum/notify.h"
#include "stratum/share.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"

namespace kovan_gateway::stratum {

using Json = nlohmann::ordered_json;
using kovan::IoError;
using kovan::IoKind;
using kovan::SteadyTime;

void SlotDifficulty::set(size_t slot, uint64_t difficulty) {
  for (size_t k = 0; k < values_.size(); ++k) {
    if (values_[k] == difficulty) {
      refs_[slot] = static_cast<uint8_t>(k);
      present_.set(slot);
      return;
    }
  }
  present_.reset(slot);  // its old value is free again unless another slot holds it
  if (values_.size() < kJobRingSize) {
    values_.push_back(difficulty);
    refs_[slot] = static_cast<uint8_t>(values_.size() - 1);
    present_.set(slot);
    return;
  }
  // As many values as slots, and this slot lets go of its own: one is unused.
  std::bitset<kJobRingSize> used;
  for (size_t i = 0; i < kJobRingSize; ++i) {
    if (present_.test(i)) used.set(refs_[i]);
  }
  for (size_t k = 0; k < values_.size(); ++k) {
    if (!used.test(k)) {
      values_[k] = difficulty;
      refs_[slot] = static_cast<uint8_t>(k);
      present_.set(slot);
      return;
    }
  }
}

kovan::Result<kovan::Unit, IoError> StratumConnection::write_line(std::string_view text) {
  // One send for the line and its line feed.
  return stream.write_all_deadline({text, std::string_view("\n")}, server->write_timeout);
}

kovan::Result<kovan::Unit, IoError> send_reply(StratumConnection& conn, std::string_view id,
                                               const std::optional<ReplyError>& error, std::string_view result) {
  return conn.write_line(reply_line(id, error, result));
}

Flow reconnect_for_4byte_extranonce2(StratumConnection& conn, std::string_view reason) {
  if (!conn.peer_ip) return std::nullopt;
  conn.server->remember_sia4_address(*conn.peer_ip);
  // A full table stores nothing: then there is no reconnect, since the miner
  // would come back in the same mode.
  if (!conn.server->recall_sia4_address(*conn.peer_ip)) return std::nullopt;
  KLOG_INFO(kConnectionTarget, "{}: needs the 4-byte extranonce2 ({}); remembered, reconnecting it once", conn.peer,
            reason);
  return ConnectionEnd::protocol(fmt::format("reconnecting for the 4-byte extranonce2 ({})", reason));
}

Flow handle_subscribe(StratumConnection& conn, std::string_view id, const Json& params) {
  if (conn.subscribed) return std::nullopt;
  const std::string user_agent = subscribe_user_agent(params);
  const auto& cfg = conn.config().stratum;
  if (cfg.fingerprint_miners && user_agent.starts_with("NiceHash/")) {
    conn.vardiff.current = std::max(conn.vardiff.current, kNiceHashFloor);
    conn.vardiff.second_floor = std::max(conn.vardiff.second_floor, kNiceHashFloor);
  }

  const auto reason = sia4_reason(
      conn.server->sia4_all.load(std::memory_order_relaxed), cfg.sia4_useragents, user_agent,
      [&] { return conn.peer_ip && conn.server->recall_sia4_address(*conn.peer_ip); }, conn.username);
  conn.sia4 = reason.has_value();

  if (auto r = send_reply(conn, id, std::nullopt, subscribe_result(conn.extranonce1, conn.sia4)); !r) {
    return ConnectionEnd::io(r.error());
  }
  if (reason) {
    KLOG_INFO(kConnectionTarget, "{}: 4-byte extranonce2 (Obelisk SC1 mode: {}); \"{}\"", conn.peer, *reason,
              kovan::printable_ascii(user_agent));
  }
  if (auto r = send_set_difficulty(conn); !r) return ConnectionEnd::io(r.error());

  const SteadyTime now = conn.now();
  conn.subscribed = true;
  conn.with_stats([&](ClientStats& s) {
    s.sia4 = conn.sia4;
    s.user_agent = user_agent;
    s.subscribed = true;
    s.subscribed_at = now;
  });
  conn.vardiff.shares = 0;
  conn.vardiff.last_retarget = now;

  // The full job, whatever the server's clean flag says.
  const JobState state = conn.server->job_state();
  conn.seen_generation = state.generation;
  if (state.job) {
    if (auto r = send_mining_notify(conn, *state.job, NotifyFlags{true, false, false}); !r) {
      return ConnectionEnd::io(r.error());
    }
  }
  return std::nullopt;
}

Flow authorize_worker(StratumConnection& conn, std::string_view id, const Json& params) {
  const std::string name = authorize_name(params);
  conn.username = first_chars(name, kMaxUsername);
  conn.with_stats([&](ClientStats& s) { s.username = conn.username; });

  if (conn.config().stratum.require_address_username && !username_is_payable(name)) {
    KLOG_INFO(kConnectionTarget,
              "Refusing authorization of \"{}\" from {}: stratum.require_address_username is set and the username "
              "does not begin with an address a coinbase output can pay.",
              kovan::printable_ascii(name), conn.peer);
    if (auto r = send_reply(conn, id, kUnauthorizedWorker, "false"); !r) return ConnectionEnd::io(r.error());
    return std::nullopt;
  }
  if (auto r = send_reply(conn, id, std::nullopt, "true"); !r) return ConnectionEnd::io(r.error());
  if (conn.subscribed && !conn.sia4 && worker_name_starts_with_sc1(name)) {
    return reconnect_for_4byte_extranonce2(conn, "its worker name starts with sc1");
  }
  return std::nullopt;
}

Flow handle_configure(StratumConnection& conn, std::string_view id, const Json& params) {
  auto result = configure_result(params);
  if (!result) return ConnectionEnd::protocol(std::move(result).error());
  if (auto r = send_reply(conn, id, std::nullopt, result->dump()); !r) return ConnectionEnd::io(r.error());
  return std::nullopt;
}

namespace {

Flow kick(const StratumConnection& conn, const char* reason, uint64_t seconds) {
  KLOG_DEBUG(kConnectionTarget, "Kicking client {} ({}) for {} for more than {} seconds", conn.peer,
             kovan::printable_ascii(conn.username), reason, seconds);
  return ConnectionEnd::idle(reason);
}

bool longer_than(SteadyTime::duration elapsed, uint64_t seconds) {
  // Strictly more than the whole seconds; a limit beyond what the clock can
  // count is never reached.
  constexpr auto kMaxSeconds =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(SteadyTime::duration::max()).count());
  if (seconds >= kMaxSeconds) return false;
  return elapsed > std::chrono::seconds(seconds);
}

}  // namespace

Flow idle_checks(const StratumConnection& conn, SteadyTime now) {
  const auto& cfg = conn.config().stratum;
  if (!conn.subscribed) {
    if (cfg.idle_timeout_no_subscribe != 0 && longer_than(now - conn.connected_at, cfg.idle_timeout_no_subscribe)) {
      return kick(conn, "not subscribing", cfg.idle_timeout_no_subscribe);
    }
    return std::nullopt;
  }
  const uint64_t accepted = conn.with_stats([](const ClientStats& s) { return s.accepted_count; });
  if (accepted == 0 && cfg.idle_timeout_no_shares != 0 &&
      longer_than(now - conn.connected_at, cfg.idle_timeout_no_shares)) {
    return kick(conn, "submitting no accepted share", cfg.idle_timeout_no_shares);
  }
  if (conn.last_share_at && cfg.idle_timeout_max_last_work != 0 &&
      longer_than(now - *conn.last_share_at, cfg.idle_timeout_max_last_work)) {
    return kick(conn, "submitting no share", cfg.idle_timeout_max_last_work);
  }
  return std::nullopt;
}

namespace {

Flow handle_request(StratumConnection& conn, std::string_view line) {
  auto parsed = parse_request(line);
  if (!parsed) return ConnectionEnd::protocol(std::move(parsed).error());
  const Request& req = parsed.value();
  if (req.method == "mining.submit") return handle_submit(conn, req.id, req.params);
  if (req.method == "mining.subscribe") return handle_subscribe(conn, req.id, req.params);
  if (req.method == "mining.authorize") return authorize_worker(conn, req.id, req.params);
  if (req.method == "mining.configure") return handle_configure(conn, req.id, req.params);
  if (auto r = send_reply(conn, req.id, kMethodNotFound, "null"); !r) return ConnectionEnd::io(r.error());
  return std::nullopt;
}

Flow handle_bytes(StratumConnection& conn, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return ConnectionEnd::io(IoError::of(IoKind::UnexpectedEof));
  if (!conn.pending.append(bytes)) return ConnectionEnd::protocol(kReadOverrun);
  while (auto raw = conn.pending.next_line()) {
    const std::string line = clean_line(*raw);
    if (line.empty()) continue;
    if (auto end = handle_request(conn, line)) return end;
  }
  return std::nullopt;
}

void take_sample(StratumConnection& conn, SteadyTime now) {
  conn.with_stats([&](ClientStats& s) {
    s.sample_diff = conn.sample_sum;
    s.sample_window = now - conn.sample_start;
    s.sample_at = now;
  });
  conn.sample_sum = 0;
  conn.sample_start = now;
}

// The steps of the loop, each in a frame of its own: while a connection
// waits, only the loop's small frame is on its stack, and the pages the
// steps used are given back (`release_unused_stack`).

}  // namespace

Flow notify_current_job(StratumConnection& conn) {
  const std::shared_ptr<const JobState> current = conn.server->job_state_of(conn.client_id);
  const JobState& state = *current;
  conn.seen_generation = state.generation;
  if (state.job) {
    // A connection that wakes only after a new tip's full job replaced its
    // empty-block job (a busy machine, thousands of miners) has not told its
    // miner of the tip yet: the full job then goes out clean.
    const bool new_tip = conn.notified_tip.has_value() && *conn.notified_tip != state.job->tmpl().prev_hash;
    const NotifyFlags flags{state.clean || state.job->new_block || new_tip, false, state.clean};
    if (auto r = send_mining_notify(conn, *state.job, flags); !r) return ConnectionEnd::io(r.error());
  }
  return std::nullopt;
}

namespace {

[[gnu::noinline]] Flow run_timers(StratumConnection& conn, SteadyTime now) {
  if (now >= conn.next_check) {
    conn.next_check = now + std::chrono::duration_cast<SteadyTime::duration>(kIdleCheckEvery);
    if (auto end = idle_checks(conn, now)) return end;
  }
  if (now - conn.sample_start >= kSampleEvery) take_sample(conn, now);
  return std::nullopt;
}

// One read of at most kReadChunk bytes and the requests it completes.
[[gnu::noinline]] Flow read_requests(StratumConnection& conn) {
  std::array<uint8_t, kReadChunk> buffer;
  const auto outcome = conn.stream.try_read(buffer);
  switch (outcome.status) {
    case kovan::net::ReadStatus::Read:
      return handle_bytes(conn, std::span<const uint8_t>(buffer.data(), outcome.bytes));
    case kovan::net::ReadStatus::NotReady:
      return std::nullopt;
    case kovan::net::ReadStatus::Failed:
      return ConnectionEnd::io(outcome.error);
  }
  return std::nullopt;
}

ConnectionEnd run_loop(StratumConnection& conn) {
  // Requests run deep (the JSON reader, the share checks); a connection
  // idle for kStackTrimAfter since its last one gives back the stack they
  // used, so an idle miner holds little more than its loop's frame. A
  // notification stays shallow and gives nothing back: thousands of
  // connections must not all trim at the moment a job goes out.
  bool requested = false;
  auto last_request = std::chrono::steady_clock::now();
  while (true) {
    if (conn.handle->kill.load(std::memory_order_relaxed)) return ConnectionEnd::killed();

    if (conn.subscribed && conn.server->generation() != conn.seen_generation) {
      if (auto end = notify_current_job(conn)) return std::move(*end);
    }

    const SteadyTime now = conn.now();
    if (auto end = run_timers(conn, now)) return std::move(*end);

    if (conn.stream.readable()) {
      requested = true;
      last_request = std::chrono::steady_clock::now();
      if (auto end = read_requests(conn)) return std::move(*end);
      continue;
    }
    const SteadyTime wake_at = std::min(conn.next_check, conn.sample_start + kSampleEvery);
    auto timeout = std::max<SteadyTime::duration>(wake_at - now, SteadyTime::duration::zero());
    if (requested) {
      const auto since = std::chrono::steady_clock::now() - last_request;
      if (since >= kStackTrimAfter) {
        kovan::release_unused_stack();
        requested = false;
      } else {
        // Trim once the connection has been quiet that long, even if
        // nothing else happens by then.
        timeout = std::min<SteadyTime::duration>(
            timeout, std::chrono::duration_cast<SteadyTime::duration>(kStackTrimAfter - since));
      }
    }
    if (auto r = conn.stream.wait(timeout); !r) return ConnectionEnd::io(r.error());
  }
}

// Everything a connection needs before its loop: the peer's address, the
// stream, the handle in the registry and the first timers.
[[gnu::noinline]] kovan::Result<StratumConnection, ConnectionEnd> open_connection(const StratumServerPtr& server,
                                                                                  kovan::net::OwnedFd socket) {
  std::string peer = "?";
  std::optional<PeerIp> peer_ip;
  if (auto a = kovan::net::peer_address(socket.get())) peer = unmap_v4_mapped(*a).to_string();
  if (auto a = kovan::net::peer_address(socket.get())) peer_ip = PeerIp::of(unmap_v4_mapped(*a));

  if (auto r = kovan::net::set_nonblocking(socket.get(), true); !r) return kovan::Err(ConnectionEnd::io(r.error()));
  // The group follows the id the connection is about to get (another
  // connection taking it first only moves it to a neighbouring group); the
  // id itself is taken only once the stream exists, as always.
  std::shared_ptr<kovan::net::Waker> group = server->connection_waker(server->next_client_id());
  auto stream = group ? kovan::net::PolledStream::create(std::move(socket), group)
                      : kovan::net::PolledStream::create(std::move(socket));
  if (!stream) return kovan::Err(ConnectionEnd::io(stream.error()));
  std::shared_ptr<kovan::net::Waker> waker = stream->waker();

  StratumConnection conn(std::move(stream).value(), server);
  conn.peer = std::move(peer);
  conn.peer_ip = peer_ip;
  conn.client_id = server->take_client_id();
  const uint64_t floor = std::max<uint64_t>(server->vardiff_min.load(std::memory_order_relaxed), 1);

  ClientStats stats;
  stats.remote = conn.peer;
  stats.client_id = conn.client_id;
  stats.vardiff = floor;
  auto handle = std::make_shared<ClientHandle>(std::move(waker), std::move(stats), group != nullptr);
  conn.handle = handle;
  server->register_client(handle);
  KLOG_DEBUG(kConnectionTarget, "New Stratum client connected. {} ({})", conn.peer, conn.client_id);

  const SteadyTime now = conn.now();
  const auto& cfg = server->config->stratum;
  conn.connected_at = now;
  conn.next_check = now + kFirstIdleCheck;
  conn.vardiff = VarDiff::start(floor, cfg.vardiff_target_shares_min, cfg.vardiff_quickdiff_count,
                                cfg.vardiff_quickdiff_delta, now);
  conn.extranonce1 = extranonce1_of(conn.client_id);
  conn.sample_start = now;
  return conn;
}

[[gnu::noinline]] void close_connection(const StratumServerPtr& server, const StratumConnection& conn,
                                        const ConnectionEnd& end) {
  server->unregister_client(conn.handle.get());
  KLOG_DEBUG(kConnectionTarget, "Stratum client connection closed. (Some({}))", end.debug());
}

}  // namespace

ConnectionEnd serve_stratum_client(const StratumServerPtr& server, kovan::net::OwnedFd socket) {
  auto opened = open_connection(server, std::move(socket));
  if (!opened) return std::move(opened).error();
  StratumConnection& conn = opened.value();
  ConnectionEnd end = run_loop(conn);
  close_connection(server, conn, end);
  return end;
}

}  // namespace kovan_gateway::stratum

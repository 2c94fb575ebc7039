#include "stratum/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "stratum/notify.h"
#include "stratum/share.h"
#include "util/log.h"
#include "util/text.h"

namespace kovan_gateway::stratum {

using Json = nlohmann::ordered_json;
using kovan::IoError;
using kovan::IoKind;
using kovan::SteadyTime;

kovan::Result<kovan::Unit, IoError> StratumConnection::write_line(std::string_view text) {
  if (auto r = stream.write_all_deadline(text, kWriteTimeout); !r) return r;
  return stream.write_all_deadline(std::string_view("\n"), kWriteTimeout);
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

ConnectionEnd run_loop(StratumConnection& conn) {
  std::array<uint8_t, kReadChunk> buffer;
  while (true) {
    if (conn.handle->kill.load(std::memory_order_relaxed)) return ConnectionEnd::killed();

    if (conn.subscribed && conn.server->generation() != conn.seen_generation) {
      const JobState state = conn.server->job_state();
      conn.seen_generation = state.generation;
      if (state.job) {
        const NotifyFlags flags{state.clean || state.job->new_block, false, state.clean};
        if (auto r = send_mining_notify(conn, *state.job, flags); !r) return ConnectionEnd::io(r.error());
      }
    }

    SteadyTime now = conn.now();
    if (now >= conn.next_check) {
      conn.next_check = now + std::chrono::duration_cast<SteadyTime::duration>(kIdleCheckEvery);
      if (auto end = idle_checks(conn, now)) return *end;
    }
    if (now - conn.sample_start >= kSampleEvery) take_sample(conn, now);

    if (conn.stream.readable()) {
      const auto outcome = conn.stream.try_read(buffer);
      switch (outcome.status) {
        case kovan::net::ReadStatus::Read:
          if (auto end = handle_bytes(conn, std::span<const uint8_t>(buffer.data(), outcome.bytes))) return *end;
          break;
        case kovan::net::ReadStatus::NotReady:
          break;
        case kovan::net::ReadStatus::Failed:
          return ConnectionEnd::io(outcome.error);
      }
      continue;
    }
    const SteadyTime wake_at = std::min(conn.next_check, conn.sample_start + kSampleEvery);
    const auto timeout = std::max<SteadyTime::duration>(wake_at - now, SteadyTime::duration::zero());
    if (auto r = conn.stream.wait(timeout); !r) return ConnectionEnd::io(r.error());
  }
}

}  // namespace

ConnectionEnd serve_stratum_client(const StratumServerPtr& server, kovan::net::OwnedFd socket) {
  std::string peer = "?";
  std::optional<PeerIp> peer_ip;
  if (auto a = kovan::net::peer_address(socket.get())) peer = unmap_v4_mapped(*a).to_string();
  if (auto a = kovan::net::peer_address(socket.get())) peer_ip = PeerIp::of(unmap_v4_mapped(*a));

  if (auto r = kovan::net::set_nonblocking(socket.get(), true); !r) return ConnectionEnd::io(r.error());
  auto stream = kovan::net::PolledStream::create(std::move(socket));
  if (!stream) return ConnectionEnd::io(stream.error());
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
  auto handle = std::make_shared<ClientHandle>(std::move(waker), std::move(stats));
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

  ConnectionEnd end = run_loop(conn);

  server->unregister_client(handle.get());
  KLOG_DEBUG(kConnectionTarget, "Stratum client connection closed. (Some({}))", end.debug());
  return end;
}

}  // namespace kovan_gateway::stratum

/*
 * Drives one pool session after the handshake and turns its errors and timings into text.
 * PoolSession::run is a single loop: it checks the settings generation and the watchdogs, sends
 * what the shared state has queued, then reads one frame, opens it and passes it through dispatch
 * to a handler. Handlers store results in the shared state and ask for a template refresh when new
 * work is needed. A returned error ends the session, while most odd messages are logged and
 * dropped. Shared locks are held for short blocks and released before any socket write.
 */
#include "orvel/session.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "orvel/messages.h"
#include "orvel/validation.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/random.h"
#include "util/saturating.h"
#include "util/sync.h"
#include "util/text.h"
#include "util/utf8_lossy.h"
#include "work/job.h"

namespace kovan_gateway::orvel {

namespace {

using kovan::Err;
using kovan::IoError;
using kovan::IoKind;
using kovan::Result;
using kovan::Unit;
using kovan::orvel::Header;

constexpr const char* kTarget = "kovan_gateway::orvel::session";

// Upper limit for the random bytes that send_mining_message puts after each payload.
constexpr size_t kMaxTail = 100;

// Text without a zero byte is taken to the end of the span; an empty span gives an empty string.
std::string lossy_text_until_nul(std::span<const uint8_t> bytes) {
  auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  return kovan::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), size_t(end - bytes.begin())));
}

// "12" or "12.5" (trailing zeros of the fraction dropped).
std::string whole_and_fraction(uint64_t whole, uint64_t fraction, int digits) {
  if (fraction == 0) return std::to_string(whole);
  // The zero padding keeps the place value: whole 1, fraction 5 and 3 digits give "005" and so
  // "1.005", not "1.5".
  std::string frac = fmt::format("{:0{}}", fraction, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}", whole, frac);
}

}  // namespace

// Picks the largest unit that gives a whole part of at least 1: 2,500,000 ns becomes "2.5ms" and
// 999 ns stays "999ns". A negative duration counts as zero and gives "0ns".
std::string duration_text(std::chrono::nanoseconds d) {
  uint64_t ns = d.count() < 0 ? 0 : uint64_t(d.count());
  if (ns >= 1'000'000'000) return whole_and_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s";
  if (ns >= 1'000'000) return whole_and_fraction(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
  // The two escaped bytes are the micro sign in UTF-8.
  if (ns >= 1'000) return whole_and_fraction(ns / 1'000, ns % 1'000, 3) + "\xC2\xB5s";
  return std::to_string(ns) + "ns";
}

std::string SessionError::display() const {
  switch (kind) {
    case Kind::Io:
      return "io: " + io.display();
    case Kind::Handshake:
      return "handshake: " + handshake.text();
    case Kind::NoMessage:
      return "no message from the pool for " + duration_text(duration);
    case Kind::NoShareAccepted:
      return "no share accepted for " + duration_text(duration);
    case Kind::Resolve:
      return "could not resolve " + text;
    case Kind::AbwRequired:
      return "ORVEL v3 with anti-block-withholding is required; pool configuration rejected";
    case Kind::ModeMismatch:
      return fmt::format("pool mode mismatch: expected {}, received {}", kovan::debug_quote(text),
                         kovan::debug_quote(received));
  }
  return "unknown session error";
}

// Parses a list such as "backoff_base=200,backoff_jitter=0". It is all or nothing: values collect
// in a copy, and the first bad item returns the untouched defaults, even when earlier items were
// good. The error text is written only when the caller passed a string for it, and a null or empty
// value is no error.
SessionTiming timing_from_env(const char* value, std::string* error) {
  SessionTiming timing;
  if (value == nullptr || *value == '\0') return timing;
  SessionTiming out = timing;
  std::string_view rest = value;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // A trailing comma leaves nothing to parse and is accepted, but an empty item between two
    // commas fails the check for "=".
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    size_t eq = item.find('=');
    uint64_t ms = 0;
    if (eq == std::string_view::npos || eq + 1 == item.size()) {
      if (error)
        *error = fmt::format("{}: expected name=milliseconds, got {}", kTimingEnvVar, kovan::debug_quote(item));
      return timing;
    }
    std::string_view name = item.substr(0, eq);
    std::string_view number = item.substr(eq + 1);
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
    // The whole text must be digits: "5s" stops before the end and "-5" does not parse as
    // unsigned. The limit is 24 hours in milliseconds, which also lets the jitter fit its 32-bit
    // field.
    if (ec != std::errc() || ptr != number.data() + number.size() || ms > 86'400'000) {
      if (error) *error = fmt::format("{}: bad milliseconds in {}", kTimingEnvVar, kovan::debug_quote(item));
      return timing;
    }
    auto millis = std::chrono::milliseconds(ms);
    if (name == "no_share_accepted") {
      out.no_share_accepted = millis;
    } else if (name == "share_run_gap") {
      out.share_run_gap = millis;
    } else if (name == "backoff_base") {
      out.backoff_base = millis;
    } else if (name == "backoff_jitter") {
      out.backoff_jitter_ms = uint32_t(ms);
    } else {
      if (error) *error = fmt::format("{}: unknown name {}", kTimingEnvVar, kovan::debug_quote(name));
      return timing;
    }
  }
  return out;
}

// ---- The session loop ----

PoolSession::PoolSession(kovan::net::PolledStream stream, ClientState client, size_t job_slot_count,
                         kovan::SteadyTime last_message, SessionSettings settings, OrvelSharedPtr shared,
                         Identity identity, uint64_t generation, SessionTiming timing)
    : stream_(std::move(stream)),
      client_(std::move(client)),
      slot_sent_(job_slot_count),
      last_message_(last_message),
      settings_(std::move(settings)),
      shared_(std::move(shared)),
      identity_(std::move(identity)),
      generation_(generation),
      timing_(timing) {}

// Tells run() to leave shares in the queue. Version 1 is not gated. Version 3 waits for the pool
// parameters and then, unless they have ABW disabled, for a current assignment.
bool PoolSession::shares_gated() {
  if (!settings_.protocol_v3) return false;
  auto params = shared_->pool_params();
  if (!params) return true;
  return params->v3 && !params->abw_disabled && !shared_->current_abw_assignment();
}

// The order inside the loop matters: the checks at the top run again after every wait and every
// frame, so a change of settings or a watchdog is noticed even when the pool keeps talking.
Result<Unit, SessionError> PoolSession::run() {
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.no_message_timeout);
  for (;;) {
    // New settings end the session without an error.
    if (shared_->settings_generation.load(std::memory_order_relaxed) != generation_) return Unit{};
    // The watchdogs: silence from the pool, and a run of sent shares without
    // one accepted.
    if (now() - last_message_ >= timeout) return Err(SessionError::no_message(timeout));
    // Measures from the start of the run to the last send, not to now, so a miner that stops
    // sending does not trip it. With a limit of 600 s, a run begun at 0 ends the session once a
    // share goes out at 600 or later. An accepted share moves the start past the last send, and
    // the "later than" test then holds the watchdog off until the next send.
    if (last_share_sent_ && share_run_start_ && *last_share_sent_ > *share_run_start_ &&
        *last_share_sent_ - *share_run_start_ >= timing_.no_share_accepted) {
      return Err(SessionError::no_share_accepted(timing_.no_share_accepted));
    }
    // A coinbaser request not yet sent in this session.
    CoinbaserRequestPtr pending;
    {
      auto guard = kovan::lock_or_recover(shared_->coinbaser_request);
      pending = *guard;
    }
    // Compares pointers, not contents, so a new request object is sent even if its amount and hash
    // equal the last one. The member starts afresh with each session, so a request still in place
    // is sent again after a reconnect.
    if (pending && pending != last_coinbaser_request_) {
      KLOG_DEBUG(kTarget, "coinbaser request: {} sats", pending->sats);
      Bytes message = encode_coinbaser_request(pending->sats, pending->prev_hash);
      if (auto r = send_mining_message(message); !r) return Err(SessionError::of_io(r.error()));
      last_coinbaser_request_ = pending;
    }
    // Shares, unless version 3 still waits for its configuration or an
    // active ABW assignment (they stay queued).
    if (!shares_gated()) {
      if (auto r = send_queued_shares(); !r) return Err(SessionError::of_io(r.error()));
    }
    // Nothing to read: wait for the pool, a wake or the watchdog.
    if (!stream_.readable()) {
      // With a 60 s limit and 45 s of silence, 15 s are left, cut down to max_wait_slice if that
      // is shorter. The lower bound of zero covers a deadline that passed since the check above.
      auto left = last_message_ + timeout - now();
      left = std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0), timing_.max_wait_slice);
      if (auto w = stream_.wait(left); !w) return Err(SessionError::of_io(w.error()));
      continue;
    }
    // The header, a piece at a time: the stream may hand it over in parts.
    auto read = stream_.try_read(std::span(header_buffer_).subspan(header_fill_));
    switch (read.status) {
      case kovan::net::ReadStatus::Failed:
        return Err(SessionError::of_io(read.error));
      case kovan::net::ReadStatus::NotReady:
        continue;
      case kovan::net::ReadStatus::Read:
        // A read of zero bytes means that the pool closed the connection.
        if (read.bytes == 0) return Err(SessionError::of_io(IoError::of(IoKind::UnexpectedEof)));
        header_fill_ += read.bytes;
        break;
    }
    if (header_fill_ < header_buffer_.size()) continue;
    // The whole payload within what is left of the watchdog.
    header_fill_ = 0;
    uint32_t word = uint32_t(header_buffer_[0]) | uint32_t(header_buffer_[1]) << 8 | uint32_t(header_buffer_[2]) << 16 |
                    uint32_t(header_buffer_[3]) << 24;
    Header header = kovan::orvel::decode_header(client_, word);
    Bytes payload(header.cmd_len);
    // The payload gets no fresh time limit, so a pool that sends a header and then stalls still
    // runs into the silence limit.
    auto left = std::max<std::chrono::nanoseconds>(last_message_ + timeout - now(), std::chrono::nanoseconds(0));
    if (auto r = stream_.read_exact_deadline(payload, left, left); !r) return Err(SessionError::of_io(r.error()));
    // Open it; a frame that does not open ends the session.
    auto plain = kovan::orvel::open_payload(client_, header, payload);
    if (!plain) {
      return Err(SessionError::of_io(IoError::of(
          IoKind::InvalidData, fmt::format("could not decrypt cmd {}: {}", header.proto_cmd, plain.error().text()))));
    }
    // Any frame that opens counts as a message for the silence watchdog.
    last_message_ = now();
    if (auto r = dispatch(header, *plain); !r) return r;
  }
}

// Shares that send_share decides to skip count as success, so one stale share does not hold up
// those behind it. The first write error stops the loop and ends the session.
Result<Unit, IoError> PoolSession::send_queued_shares() {
  std::deque<PoolShare> shares = shared_->take_shares();
  for (const PoolShare& share : shares) {
    if (auto r = send_share(share); !r) return r;
  }
  return Unit{};
}

// Checks that the pool can still match the share to its job, works out which job parts the pool
// lacks, then sends and updates the run for the watchdog. A share that fails a check is dropped
// with an Ok result; an error here means that sending failed.
Result<Unit, IoError> PoolSession::send_share(const PoolShare& share) {
  if (!share.job) return Unit{};
  const Job& job = *share.job;
  // The job must still hold its slot: the pool knows a slot by its latest job.
  bool current;
  {
    // The job number is compared as well as the slot, because a newer job may have taken the slot
    // since the share was found.
    auto guard = kovan::lock_or_recover(shared_->job_slots);
    current = job.slot < guard->size() && (*guard)[job.slot] && (*guard)[job.slot]->job_number == job.job_number;
  }
  // slot_sent_ was sized when the session began, so its bound is checked apart from that of the
  // shared table.
  if (!current || job.slot >= slot_sent_.size()) {
    KLOG_DEBUG(kTarget, "share for job {} whose ORVEL slot was reused; not sent", job.job_number);
    return Unit{};
  }
  // Its ABW commitment must still be one this session holds.
  if (job.abw_assignment) {
    const auto& a = *job.abw_assignment;
    bool held;
    {
      auto guard = kovan::lock_or_recover(shared_->abw_slots);
      // A filled slot is not enough: a new assignment overwrites the commitment, and a share built
      // on the old one must not go out under the new one.
      held = a.slot < guard->slots.size() && guard->slots[a.slot] && *guard->slots[a.slot] == a.commitment;
    }
    if (!held) {
      KLOG_WARN(kTarget,
                "share on ABW slot {} whose commitment this session does not hold (revealed, or seeded anew after a "
                "reconnect); not sent",
                a.slot);
      return Unit{};
    }
  }
  // The pool takes 12 extranonce bytes after four zero bytes.
  auto tail = share_extranonce_tail(share.header.extranonce);
  if (!tail) {
    KLOG_WARN(kTarget, "share header extranonce does not begin with four zero bytes; not sent");
    return Unit{};
  }
  // Job data and each coinbase variant go once per slot and session.
  auto& entry = slot_sent_[job.slot];
  // When slot 3 passes from job 41 to job 42 its entry is replaced with all flags clear, so the
  // next share carries the job data and its coinbase again.
  if (!entry || entry->job_number != job.job_number) entry = SlotSent{{}, job.job_number, false, false};
  bool with_job = !entry->job_sent;
  entry->job_sent = true;
  // The empty coinbase has a flag of its own; other selections use their low three bits, which
  // keeps the index within 0 to 7.
  bool& coinbase_flag =
      share.selection == kSelectionEmpty ? entry->empty_coinbase_sent : entry->coinbase_sent[share.selection & 7];
  bool with_coinbase = !coinbase_flag;
  coinbase_flag = true;
  // The share message, under the username the settings pass to the pool.
  ShareSubmission submission =
      share_submission_for(share, pool_username(settings_, share.username), *tail, with_job, with_coinbase);
  KLOG_DEBUG(kTarget, "ORVEL share: slot {} coinbase {} diff 2^{} user {}{}", job.slot, share.selection, share.exponent,
             kovan::escape_control(share.username), share.block ? " BLOCK" : "");
  // The send instant is taken before the write: the run's timing then
  // depends only on when shares were sent, not on how long a write took to
  // drain into the socket.
  const auto t = now();
  if (auto r = send_mining_message(encode_share_submission(submission)); !r) return r;
  // The run of sends that the no-share-accepted watchdog measures.
  if (last_share_sent_ && t - *last_share_sent_ <= timing_.share_run_gap) {
    last_share_sent_ = t;
  } else {
    share_run_start_ = t;
    last_share_sent_ = t;
  }
  return Unit{};
}

// Adds a random tail, seals the result as a mining frame and writes it within the write timeout.
// Coinbaser requests, validation replies and shares all go out through here.
Result<Unit, IoError> PoolSession::send_mining_message(std::span<const uint8_t> payload) {
  std::array<uint8_t, kMaxTail> random;
  kovan::random_fill(random);
  // The first random byte sets the length and is also the first byte of the tail: 250 gives 250 %
  // 100 + 1 = 51 bytes. The result lies between 1 and 100, so the copy below stays inside the
  // array.
  const size_t n = size_t(random[0] % kMaxTail) + 1;
  Bytes plain;
  plain.reserve(payload.size() + n);
  plain.insert(plain.end(), payload.begin(), payload.end());
  plain.insert(plain.end(), random.begin(), random.begin() + n);
  auto frame = kovan::orvel::seal_frame(client_, kovan::orvel::kFrameMining, plain);
  if (!frame) {
    // An oversized message is dropped with an Ok result and the session goes on. Other sealing
    // errors are returned, and the callers end the session on them.
    if (frame.error().kind == ClientError::Kind::FrameTooLarge) {
      KLOG_ERROR(kTarget, "mining message of {} bytes exceeds the protocol limit; not sent", frame.error().size);
      return Unit{};
    }
    return Err(IoError::of(IoKind::Other, frame.error().text()));
  }
  return stream_.write_all_deadline(std::span<const uint8_t>(*frame), timing_.write_timeout);
}

// Routes an opened frame by its command. Unknown commands are logged and skipped, so they do not
// cost the connection; an error can come only from the mining branch.
Result<Unit, SessionError> PoolSession::dispatch(const Header& header, std::span<const uint8_t> plain) {
  switch (header.proto_cmd) {
    case kovan::orvel::kFrameServerMessage:
      KLOG_INFO(kTarget, "ORVEL Server message: {}", kovan::escape_control(lossy_text_until_nul(plain)));
      return Unit{};
    case kovan::orvel::kFrameMining:
      return on_mining_message(header, plain);
    // The handshake is over by the time the loop runs, so a later hello has no effect.
    case kovan::orvel::kFrameHello:
      return Unit{};
    default:
      KLOG_WARN(kTarget, "unknown ORVEL command {}", header.proto_cmd);
      return Unit{};
  }
}

// The first payload byte selects the handler, and the handler gets the payload with that byte
// still in front. Only a failed validation reply or a pool configuration can end the session from
// here.
Result<Unit, SessionError> PoolSession::on_mining_message(const Header& header, std::span<const uint8_t> plain) {
  if (plain.empty()) {
    KLOG_WARN(kTarget, "unknown ORVEL mining sub-command {}", optional_byte_text(std::nullopt));
    return Unit{};
  }
  const uint8_t kind = plain[0];
  switch (kind) {
    case kKindCoinbaserResponse:
      on_coinbaser_response(plain);
      return Unit{};
    case kKindValidation:
      // An empty result means there is nothing to answer, and nothing is sent.
      if (auto reply = handle_validation_request(*shared_, settings_, identity_, plain)) {
        if (auto r = send_mining_message(*reply); !r) return Err(SessionError::of_io(r.error()));
      }
      return Unit{};
    case kKindShareResponse:
      on_share_response(plain);
      return Unit{};
    case kKindPoolConfiguration:
      return on_pool_configuration(header, plain);
    case kKindMigration:
      on_migration_request(header, plain);
      return Unit{};
    case kKindAbwReceipt:
      if (auto receipt = parse_abw_candidate_receipt(plain)) {
        KLOG_DEBUG(kTarget, "ABW candidate receipt for slot {}", receipt->slot);
      }
      return Unit{};
    case kKindAbwActivation:
    case kKindAbwAssignment:
    case kKindAbwReveal:
      on_abw_message(kind, plain);
      return Unit{};
    case kKindAbwIgnored:
      return Unit{};
    case kKindBlocknotify:
      KLOG_DEBUG(kTarget, "pool blocknotify");
      // The signal is optional in the shared state, so it is tested before use.
      if (shared_->template_signal) shared_->template_signal->post_block_event(std::nullopt);
      return Unit{};
    default:
      KLOG_WARN(kTarget, "unknown ORVEL mining sub-command {}", optional_byte_text(kind));
      return Unit{};
  }
}

// Books the pool's verdict in the shared statistics and, for an accepted share, restarts the run
// that the no-share-accepted watchdog measures. A malformed response changes neither.
void PoolSession::on_share_response(std::span<const uint8_t> plain) {
  const auto t = now();
  auto response = parse_share_response(plain);
  if (!response) {
    KLOG_WARN(kTarget, "malformed share response");
    return;
  }
  // Exponent 10 stands for difficulty 1024. The value 0xFF means the pool's minimum difficulty
  // instead, raised to at least 1. The remainder keeps the shift below 64, since shifting a 64-bit
  // value by 64 or more is undefined in C++.
  const uint64_t diff = response->exponent == 0xFF
                            ? std::max<uint64_t>(1, shared_->pool_min_diff.load(std::memory_order_relaxed))
                            : uint64_t(1) << (response->exponent % 64);
  using K = ShareVerdict::Kind;
  const K verdict = response->verdict.kind;
  const bool accepted = verdict == K::Accepted || verdict == K::AcceptedTentatively;
  {
    auto stats = kovan::lock_or_recover(shared_->pool_stats);
    if (accepted) {
      // Saturating sums stay at the maximum, where plain ones would wrap round to a small number.
      stats->accepted_count = kovan::saturating_add(stats->accepted_count, 1);
      stats->accepted_diff = kovan::saturating_add(stats->accepted_diff, diff);
    } else {
      stats->rejected_count = kovan::saturating_add(stats->rejected_count, 1);
      stats->rejected_diff = kovan::saturating_add(stats->rejected_diff, diff);
    }
  }
  const std::string text = fmt::format("job {} nonce {:08x} diff {}", response->job, response->nonce, diff);
  switch (verdict) {
    case K::Accepted:
      KLOG_DEBUG(kTarget, "ORVEL share accepted: {}", text);
      // The start now lies at or after the last send, which quiets the watchdog until another
      // share goes out. Rejections leave the start alone, so a run of nothing but rejected shares
      // still ends the session.
      share_run_start_ = t;
      break;
    case K::AcceptedTentatively:
      KLOG_DEBUG(kTarget, "ORVEL share accepted: {} (tentatively)", text);
      share_run_start_ = t;
      break;
    case K::Rejected:
      KLOG_WARN(kTarget, "ORVEL share rejected: {}: {} ({})", text, reject_reason_name(*response->verdict.reason()),
                response->verdict.code);
      break;
    case K::RejectedCode:
      KLOG_WARN(kTarget, "ORVEL share rejected: {}: reason code {} (not one this build names)", text,
                response->verdict.code);
      break;
  }
}

// Works in a fixed order: signature flag, parse, payout script, then install. Unsigned
// configurations are ignored in both protocol versions.
Result<Unit, SessionError> PoolSession::on_pool_configuration(const Header& header, std::span<const uint8_t> plain) {
  if (!header.is_signed) {
    KLOG_ERROR(kTarget, "pool configuration was not signed; ignored");
    return Unit{};
  }
  if (settings_.protocol_v3) {
    auto config = parse_pool_configuration_v3(plain);
    // Version 3 is strict: a configuration that does not parse, or that disables ABW, ends the
    // session. In version 1 below, a malformed one is only logged and ignored.
    if (!config || config->abw_disabled) return Err(SessionError::abw_required());
    if (!payable(config->payout_script)) return Unit{};
    {
      // Stored after the payout check, so a refused configuration leaves the old record in place.
      // connect_pool_session reads it for the next version 3 hello.
      auto guard = kovan::lock_or_recover(shared_->resume_record);
      *guard = config->resume_record;
    }
    return log_pool_configuration(pool_params_from_v3(*config));
  }
  auto config = parse_pool_configuration_v1(plain);
  if (!config) {
    KLOG_ERROR(kTarget, "malformed pool configuration; ignored");
    return Unit{};
  }
  if (!payable(config->payout_script)) return Unit{};
  return log_pool_configuration(pool_params_from_v1(*config));
}

// False tells the caller to drop the configuration but keep the session running.
bool PoolSession::payable(std::span<const uint8_t> payout_script) {
  if (payout_script_fits(payout_script.size())) return true;
  // The message format allows up to 83 bytes, a coinbase here pays 1 to 64:
  // installed, this configuration would stop all new work. Mining goes on
  // as without a configuration, also when an earlier one was in force.
  KLOG_ERROR(kTarget,
             "pool configuration with a payout script of {} bytes refused (a coinbase pays 1 to {} bytes); mining "
             "goes on without a pool configuration",
             payout_script.size(), kMaxPayoutScript);
  // A refresh is requested only if the withdrawal reports true.
  if (shared_->withdraw_pool_params()) shared_->request_template_refresh();
  return false;
}

// Does more than log: it checks the pool's name, installs the parameters in the shared state and
// asks for new work if they changed.
Result<Unit, SessionError> PoolSession::log_pool_configuration(const PoolParams& params) {
  KLOG_INFO(kTarget, "ORVEL pool configuration: prime_id {:#010x}, tag {}, min diff {}, payout script {}",
            params.prime_id, kovan::escape_control(params.tag), params.min_diff, kovan::to_hex(params.payout_script));
  // Stands before the install, so parameters from a pool with another tag are not put in force.
  // The mismatch is recorded in the shared state as well, because the error itself ends with this
  // session.
  if (settings_.expected_pool_name && params.tag != *settings_.expected_pool_name) {
    shared_->record_mode_mismatch(params.tag);
    return Err(SessionError::mode_mismatch(*settings_.expected_pool_name, params.tag));
  }
  std::optional<PoolParams> previous = shared_->install_pool_params(params);
  // The message of the day is stored with the first configuration only, when none was in force
  // before.
  if (!previous) {
    auto stats = kovan::lock_or_recover(shared_->pool_stats);
    stats->motd = client_.motd;
  }
  if (params.v3) {
    KLOG_INFO(kTarget, "ORVEL pool anti-block-withholding: {}", params.abw_disabled ? "disabled" : "enabled");
  }
  // A repeat of the same configuration stops here, so it does not cause needless template work.
  if (previous && *previous == params) return Unit{};
  shared_->request_template_refresh();
  return Unit{};
}

// Answers the shared coinbaser request. A malformed response still sets an answer, with the
// requested amount as total and no outputs added, so the request does not stay open because of a
// bad message.
void PoolSession::on_coinbaser_response(std::span<const uint8_t> plain) {
  CoinbaserRequestPtr request;
  {
    auto guard = kovan::lock_or_recover(shared_->coinbaser_request);
    // The copied pointer keeps the request usable after the lock is released, even if the shared
    // one is replaced meanwhile.
    request = *guard;
  }
  if (!request) {
    KLOG_WARN(kTarget, "coinbaser response with no request waiting");
    return;
  }
  CoinbaserSplit split;
  if (auto decoded = parse_coinbaser_response(plain)) {
    KLOG_DEBUG(kTarget, "coinbaser response: {} sats, id {}, {} outputs", decoded->total, decoded->id,
               decoded->outputs.size());
    split = std::move(*decoded);
  } else {
    KLOG_ERROR(kTarget, "malformed coinbaser response; the job pays the pool script alone");
    split.total = request->sats;
    split.id = 0;
  }
  request->set_answer(std::move(split));
}

// Changes no state: whatever the pool asks, the outcome is a log line and the session goes on. The
// signature flag is checked before the message is parsed.
void PoolSession::on_migration_request(const Header& header, std::span<const uint8_t> plain) {
  if (!header.is_signed) {
    KLOG_ERROR(kTarget, "migration request was not signed; ignored");
    return;
  }
  auto request = parse_migration_request(plain);
  if (!request) {
    KLOG_ERROR(kTarget, "malformed migration request; ignored");
    return;
  }
  if (std::holds_alternative<MigrationReturn>(*request)) {
    KLOG_WARN(kTarget, "pool requested a return to the configured pool; this gateway is on it");
    return;
  }
  const auto& target = std::get<MigrationTarget>(*request);
  // Sixteen hex digits show the first 8 bytes of the key, enough to tell keys apart in a log.
  KLOG_WARN(kTarget,
            "pool requested migration to {} port {} (pool key {}); not supported, staying on the configured pool",
            kovan::escape_control(target.host), target.port, kovan::to_hex(target.sign_key).substr(0, 16));
}

// Maintains the shared ABW table: an assignment stores a commitment in a slot, an activation makes
// a filled slot current, and a reveal releases it. send_share checks shares against these slots,
// and shares_gated waits for a current assignment. Malformed messages are logged and leave the
// table as it was.
void PoolSession::on_abw_message(uint8_t kind, std::span<const uint8_t> plain) {
  switch (kind) {
    case kKindAbwActivation: {
      auto m = parse_abw_activation(plain);
      if (!m) {
        KLOG_ERROR(kTarget, "malformed ABW {}: {}", "activation", m.error().text());
        return;
      }
      bool seeded;
      {
        auto guard = kovan::lock_or_recover(shared_->abw_slots);
        // Test and update happen under one lock, so the slot cannot be emptied between them. An
        // activation for an empty slot leaves the current one in place.
        seeded = guard->slots[m->slot].has_value();
        if (seeded) guard->current = m->slot;
      }
      if (!seeded) {
        KLOG_ERROR(kTarget, "ABW activation for slot {} that was not seeded", m->slot);
        return;
      }
      KLOG_DEBUG(kTarget, "ABW slot {} activated", m->slot);
      // Requested after the lock is released, so that new jobs can take up the newly current slot.
      shared_->request_template_refresh();
      return;
    }
    case kKindAbwAssignment: {
      auto m = parse_abw_assignment(plain);
      if (!m) {
        KLOG_ERROR(kTarget, "malformed ABW {}: {}", "assignment notice", m.error().text());
        return;
      }
      {
        auto guard = kovan::lock_or_recover(shared_->abw_slots);
        // This hash is the commitment that send_share compares with the one in a job. An inactive
        // assignment only fills the slot, ready for a later activation, and needs no refresh.
        guard->slots[m->slot] = m->key_hash;
        if (m->active) guard->current = m->slot;
      }
      KLOG_DEBUG(kTarget, "ABW assignment for slot {} (active {})", m->slot, m->active);
      if (m->active) shared_->request_template_refresh();
      return;
    }
    case kKindAbwReveal: {
      auto m = parse_abw_reveal(plain);
      if (!m) {
        KLOG_ERROR(kTarget, "malformed ABW {}: {}", "reveal", m.error().text());
        return;
      }
      bool released;
      {
        auto guard = kovan::lock_or_recover(shared_->abw_slots);
        // The lock is held across the call, which works on the table passed to it. A false result
        // is only logged, and the session goes on.
        released = OrvelShared::release_abw_slot(*guard, m->slot, m->xor_key);
      }
      if (released) {
        KLOG_DEBUG(kTarget, "ABW slot {} revealed", m->slot);
      } else {
        KLOG_ERROR(kTarget, "ABW reveal for slot {} does not match its commitment; ignored", m->slot);
      }
      return;
    }
    // on_mining_message passes just the three kinds above, so this branch is not reached from
    // there.
    default:
      return;
  }
}

}  // namespace kovan_gateway::orvel

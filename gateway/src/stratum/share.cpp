/*
 * Takes a miner's submitted share from raw parameters to a verdict, a reply and the bookkeeping.
 * handle_submit wraps the connection's state in a ShareSession; evaluate_submit finds the job and
 * difficulty, rebuilds and hashes the header, submits a block solution, judges the share and
 * queues it for the pool. The reply is written after that. Rejections are counted inside
 * evaluate_submit, but acceptances only in record_accepted_share once the reply is out, so whoever
 * calls evaluate_submit must make that second call for an accepted share.
 */
#include "stratum/share.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "chain/target.h"
#include "orvel/shared.h"
#include "stratum/notify.h"
#include "stratum/username.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/saturating.h"
#include "util/text.h"
#include "work/submit.h"
#include "work/template.h"

namespace kovan_gateway::stratum {

namespace chain = kovan::chain;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = kConnectionTarget;

// params[i] when params is an array long enough and the element a string.
const std::string* string_param(const json& params, size_t i) {
  if (!params.is_array() || params.size() <= i || !params[i].is_string()) return nullptr;
  // Points into `params`, so it is valid only while `params` lives unchanged.
  return &params[i].get_ref<const std::string&>();
}

// More than `window`: whole seconds above it, or equal with a fraction. Kept
// in seconds so that a very long configured window cannot overflow the
// nanosecond count.
bool longer_than(kovan::SteadyTime::duration age, std::chrono::seconds window) {
  // A zero or negative age is never longer, even for a window of 0. With a 120 s window, 119.9 s
  // and exactly 120 s are within it, and 120 s plus one nanosecond is longer.
  if (age <= kovan::SteadyTime::duration::zero()) return false;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(age);
  if (whole != window) return whole > window;
  return age - whole > kovan::SteadyTime::duration::zero();
}

// The totals stick at the maximum instead of wrapping. The caller must not hold the connection's
// `stats` lock, which is taken here.
void count_rejected(const ShareSession& s, uint64_t difficulty) {
  auto stats = kovan::lock_or_recover(s.handle.stats);
  stats->rejected_count = kovan::saturating_add(stats->rejected_count, 1);
  stats->rejected_diff = kovan::saturating_add(stats->rejected_diff, difficulty);
}

}  // namespace

std::optional<ReplyError> share_reply_error(ShareVerdict verdict) {
  switch (verdict) {
    case ShareVerdict::Accepted:
      return std::nullopt;
    case ShareVerdict::UnknownWork:
      return kUnknownWork;
    case ShareVerdict::StalePrevblk:
      return kStalePrevblk;
    case ShareVerdict::HighHash:
      return kHighHash;
    case ShareVerdict::StaleWork:
      return kStaleWork;
    case ShareVerdict::Duplicate:
      return kDuplicate;
    case ShareVerdict::UnauthorizedWorker:
      return kUnauthorizedWorker;
  }
  // Reached only for a value that is none of the cases above.
  return kUnknownWork;
}

// Bytes 0 to 3 stay zero, bytes 4 to 7 hold extranonce1 with its high byte first (0x01020304
// becomes 01 02 03 04), and the miner's bytes start at 8. In the 4-byte mode bytes 12 to 15 stay
// zero. The text must be exactly 8 or 16 digits, depending on the mode; a length that suits the
// other mode is refused, not padded.
std::optional<Extranonce> parse_extranonce2(uint32_t extranonce1, std::string_view text, bool sia4) {
  const size_t size = sia4 ? 4 : 8;
  if (text.size() != 2 * size) return std::nullopt;
  Extranonce out{};
  out[4] = static_cast<uint8_t>(extranonce1 >> 24);
  out[5] = static_cast<uint8_t>(extranonce1 >> 16);
  out[6] = static_cast<uint8_t>(extranonce1 >> 8);
  out[7] = static_cast<uint8_t>(extranonce1);
  if (!kovan::from_hex_into(text, std::span<uint8_t>(out.data() + 8, size))) return std::nullopt;
  return out;
}

// The two lengths differ in byte order. Eight digits are read as a number and stored low byte
// first, so "6553f100" becomes 00 f1 53 65 followed by four zero bytes. Sixteen digits are stored
// in the order written. Other lengths give nothing.
std::optional<MinerWord8> parse_hex_field(std::string_view text) {
  MinerWord8 out{};
  if (text.size() == 8) {
    std::optional<uint32_t> v = parse_hex_u32(text);
    if (!v) return std::nullopt;
    for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(*v >> (8 * i));
    return out;
  }
  if (text.size() == 16 && kovan::from_hex_into(text, out)) return out;
  return std::nullopt;
}

// Only the extranonce, the nonce and the miner time come from the miner; the rest is the job's, so
// a share cannot change the version, bits or height. `commitment` must have been made for this
// same job and exponent, as both callers here ensure.
ShareHeader share_header_from(const Job& job, const HeaderCommitment& commitment, uint8_t exponent,
                              const Extranonce& extranonce, const MinerWord8& nonce, const MinerWord8& miner_time) {
  const BlockTemplate& t = job.tmpl();
  ShareHeader h;
  h.prev_hash = t.prev_hash;
  h.merkle_root = commitment.merkle_root;
  h.extranonce = extranonce;
  h.version = t.version;
  h.time = static_cast<uint32_t>(t.curtime);
  h.bits = t.bits;
  h.nonce = nonce;
  h.set_miner_time(miner_time);
  h.height = t.height;
  h.tx_count = commitment.tx_count;
  h.flags = 0;
  // The mask applies only to a job with an assignment and follows the share's exponent, so the
  // same job gives different headers at different difficulties.
  h.mask_bits = job.abw_assignment ? chain::target_zero_bits(exponent) : 0;
  return h;
}

// For callers that hold no commitment yet. Empty when the job has none for this selection and
// exponent.
std::optional<ShareHeader> build_share_header(const Job& job, uint8_t selection, uint8_t exponent,
                                              const Extranonce& extranonce, const MinerWord8& nonce,
                                              const MinerWord8& miner_time) {
  std::optional<HeaderCommitment> c = job_header_commitment(job, selection, exponent);
  if (!c) return std::nullopt;
  return share_header_from(job, *c, exponent, extranonce, nonce, miner_time);
}

// Works from the header alone and derives the merge-mining hashes itself. For a job with an
// assignment only the key's hash is at hand, so that takes the place of the key.
Hash32 share_hash(const Job& job, const ShareHeader& header) {
  const chain::MergeMiningHashes mm =
      job.abw_assignment ? chain::merge_mining_hashes_with_key_hash(header, job.abw_assignment->commitment)
                         : chain::merge_mining_hashes(header);
  return chain::blake2b_256(chain::serialize_block_header(header, mm.p, mm.h2).bytes());
}

// The variant evaluate_submit uses: it starts from commitments already at hand instead of deriving
// the merge-mining hashes from the header.
Hash32 share_hash(const Job& job, const HeaderCommitment& commitment, const ShareHeader& header) {
  const chain::ShareHashPrefix prefix{commitment.commitment, job.prev_commitment};
  return chain::pow_hash_for_share(prefix, header);
}

// The order decides which error the miner sees and what is recorded. `insert_if_new` changes the
// duplicate table, so it runs only after the stale, target and age checks; shares failing those
// take no room there. The username check comes after it, so a share refused for its username is
// already recorded, and sending it again gives Duplicate.
ShareVerdict judge_share(const ShareFacts& facts, const std::function<bool()>& insert_if_new) {
  if (facts.job_stale) return ShareVerdict::StalePrevblk;
  if (!chain::hash_meets_target(facts.hash, chain::share_target(facts.exponent))) return ShareVerdict::HighHash;
  if (longer_than(facts.job_age, facts.stale_window)) return ShareVerdict::StaleWork;
  if (!insert_if_new()) return ShareVerdict::Duplicate;
  if (facts.require_address_username && !username_is_payable(facts.username)) {
    return ShareVerdict::UnauthorizedWorker;
  }
  return ShareVerdict::Accepted;
}

// Compares with the job's own target; the connection's difficulty plays no part.
bool is_block_solution(const Job& job, const Hash32& hash) { return chain::hash_meets_target(hash, job.target); }

// The parameters are, in order, username, job id, extranonce2, time and nonce. Every failure
// before the hash is known returns through `unknown`, which counts the rejection itself; later
// ones are counted once at the end. A return that skips both would leave the share out of the
// statistics.
ShareOutcome evaluate_submit(ShareSession& s, const json& params) {
  const config::Config& cfg = *s.server.config;
  ShareOutcome out;
  // Fetched before the job is looked up because `unknown` examines its length even when the job id
  // is what failed.
  const std::string* extranonce2_text = string_param(params, 2);

  // Unknown work, counted at D when known, else at the difficulty last sent.
  // A job, difficulty or field failure (not a header failure) then asks for
  // the 4-byte test: an 8-digit extranonce2 on an 8-byte connection is a
  // miner that needs the 4-byte mode.
  auto unknown = [&](std::optional<uint64_t> d, bool four_byte_test) {
    out.verdict = ShareVerdict::UnknownWork;
    out.difficulty = d.value_or(s.vardiff.sent);
    out.try_4byte_reconnect = four_byte_test && extranonce2_text != nullptr && extranonce2_text->size() == 8 && !s.sia4;
    count_rejected(s, out.difficulty);
    return out;
  };

  // Job and difficulty.
  const std::string* job_text = string_param(params, 1);
  if (job_text == nullptr) return unknown(std::nullopt, true);
  std::optional<ParsedJobId> id = parse_job_id(*job_text);
  if (!id) return unknown(std::nullopt, true);
  // The shared pointer keeps the job alive for the rest of this call, even if a broadcast replaces
  // the ring slot meanwhile.
  JobPtr job = s.server.ring_job(id->ring_index);
  // The ring slot may hold a newer job by now: the whole id must be the
  // job's, or a share on a job that has left the ring would be checked
  // against the one that took its slot.
  if (!job || job->job_id != id->job_text) {
    return unknown(std::nullopt, true);
  }
  uint64_t d = 0;
  // A quick job is judged at the connection's quick difficulty, any other at the one recorded for
  // its ring slot. With none recorded the share is refused although the ring has the job, since
  // there is nothing to judge it against.
  if (id->quick) {
    d = s.vardiff.quick_diff;
  } else {
    const std::optional<uint64_t>& sent = s.slot_difficulty[id->ring_index];
    if (!sent) return unknown(std::nullopt, true);
    d = *sent;
  }

  // Fields.
  if (extranonce2_text == nullptr) return unknown(d, true);
  std::optional<Extranonce> extranonce = parse_extranonce2(s.extranonce1, *extranonce2_text, s.sia4);
  if (!extranonce) return unknown(d, true);
  const uint8_t selection = id->selection;
  // The job id carries both the new-block mark and the selection, and they must agree: the empty
  // selection for a new-block job, the full one otherwise.
  if (id->new_block ? selection != kSelectionEmpty : selection != kSelectionFull) return unknown(d, true);
  const std::string* time_text = string_param(params, 3);
  const std::string* nonce_text = string_param(params, 4);
  std::optional<MinerWord8> miner_time = time_text ? parse_hex_field(*time_text) : std::nullopt;
  if (!miner_time) return unknown(d, true);
  std::optional<MinerWord8> nonce = nonce_text ? parse_hex_field(*nonce_text) : std::nullopt;
  if (!nonce) return unknown(d, true);

  // Header and hash. The username is the share's own text, not the
  // authorized name.
  const std::string* user = string_param(params, 0);
  // A missing username does not fail the share; it goes on as "NULL". The view points into
  // `params`, so anything that outlives this call needs a copy.
  const std::string_view username = user ? std::string_view(*user) : std::string_view("NULL");
  // The target follows the power of two at or below the difficulty, while the full value is
  // credited: d = 5000 gives exponent 12, so the share is held to the target for 4096 and counts
  // as 5000.
  const uint8_t exponent = static_cast<uint8_t>(chain::log2_floor(d));
  std::optional<HeaderCommitment> commitment = job_header_commitment(*job, selection, exponent);
  // By now the fields have parsed at the connection's extranonce2 size, so the 4-byte test would
  // be pointless.
  if (!commitment) return unknown(d, false);
  const ShareHeader header = share_header_from(*job, *commitment, exponent, *extranonce, *nonce, *miner_time);
  const Hash32 hash = share_hash(*job, *commitment, header);
  out.difficulty = d;

  // A block solution goes to the node before any check. A job under the
  // pool's anti-block-withholding assignment never submits: its solutions
  // reach the pool only as shares.
  if (!job->abw_assignment && is_block_solution(*job, hash)) {
    const std::string hash_text = kovan::to_hex(hash);
    for (int i = 0; i < 3; ++i) KLOG_WARN(kTarget, "******** BLOCK FOUND - {} ********", hash_text);
    const chain::NodeBlockHeader node_header = chain::job_header_fields(header);
    // A handler set on the session replaces the server's, so a solution is handed over at most
    // once.
    if (s.submit_block) {
      s.submit_block(*job, selection, exponent, node_header, hash_text);
    } else if (s.server.submit_block) {
      s.server.submit_block(*job, selection, exponent, node_header, hash_text);
    }
    out.block = true;
  }

  ShareFacts facts;
  // Read after the block submission: a solution on a stale job has already gone to the node, and
  // is then still rejected as a share.
  facts.job_stale = job->stale.load(std::memory_order_acquire);
  facts.hash = hash;
  facts.exponent = exponent;
  facts.job_age = s.server.clock.steady() - job->created;
  facts.stale_window = duplicate_share_window(cfg.bitcoind.work_update_seconds, cfg.stratum.share_stale_seconds);
  facts.require_address_username = cfg.stratum.require_address_username;
  facts.username = username;
  const kovan::SteadyTime created = job->created;
  out.verdict = judge_share(facts, [&] { return s.server.insert_share_hash(hash, created); });
  const bool accepted = out.verdict == ShareVerdict::Accepted;

  // Pool forwarding, before the miner hears anything.
  if (job->pooled && (accepted || out.block)) {
    std::string credited;
    // `accepted` is tested first so that a rejected block solution neither moves the fee
    // selection's state nor is credited to the fee.
    if (accepted && select_fee_share(s.fee_pick, d, cfg.orvel.gateway_fee_bps)) {
      out.fee = true;
      {
        // The inner scope releases this lock before add_fee_share takes the server's fee lock, so
        // the two never nest.
        auto stats = kovan::lock_or_recover(s.handle.stats);
        stats->fee_count = kovan::saturating_add(stats->fee_count, 1);
        stats->fee_diff = kovan::saturating_add(stats->fee_diff, d);
      }
      s.server.add_fee_share(d);
      // Without a fee address of its own the fee goes to the pool address.
      credited = cfg.orvel.gateway_fee_address.empty() ? cfg.mining.pool_address : cfg.orvel.gateway_fee_address;
    } else {
      std::optional<std::string> modified =
          apply_username_modifier(cfg.stratum.username_modifiers, cfg.mining.pool_address, username, hash);
      // When no modifier yields a name, the share is credited to the username as sent. Either way
      // this is an owned string, as the queued share may outlive `params`.
      credited = modified ? std::move(*modified) : std::string(username);
    }
    if (s.server.orvel) {
      orvel::PoolShare share;
      share.username = std::move(credited);
      share.job = job;
      share.header = header;
      share.block = out.block;
      share.n_job = id->new_block;
      share.q_job = id->quick;
      share.selection = selection;
      share.exponent = exponent;
      s.server.orvel->queue_pool_share(std::move(share));
    }
  }

  if (!accepted) {
    count_rejected(s, d);
    // The username is the miner's raw text, so it is reduced to printable characters for the log.
    // The error can be dereferenced here because only Accepted has none.
    KLOG_DEBUG(kTarget, "share from \"{}\" rejected: {}", kovan::printable_ascii(username),
               share_reply_error(out.verdict)->text);
  }
  return out;
}

// Returns what the retarget reports, and on true the caller sends the job again. Only `stats` is
// locked, as other threads read it; the remaining fields are the connection's working state.
// Passing one `now` keeps the statistics, the last-share time and the retarget on the same
// instant.
bool record_accepted_share(ShareSession& s, uint64_t difficulty, kovan::SteadyTime now) {
  {
    auto stats = kovan::lock_or_recover(s.handle.stats);
    stats->accepted_count = kovan::saturating_add(stats->accepted_count, 1);
    stats->accepted_diff = kovan::saturating_add(stats->accepted_diff, difficulty);
    stats->last_accepted = now;
  }
  s.vardiff.shares = kovan::saturating_add(s.vardiff.shares, 1);
  s.sample_sum = kovan::saturating_add(s.sample_sum, difficulty);
  s.last_share_at = now;
  return s.vardiff.retarget(false, now);
}

// An empty result lets the connection go on; a failed write or the reconnect ends the handling
// with a Flow value for the caller.
Flow handle_submit(StratumConnection& conn, std::string_view id, const json& params) {
  // The initializers are positional and must follow the order of ShareSession's members.
  ShareSession session{*conn.server,         *conn.handle,  conn.extranonce1, conn.sia4,          conn.vardiff,
                       conn.slot_difficulty, conn.fee_pick, conn.sample_sum,  conn.last_share_at, {}};
  const ShareOutcome outcome = evaluate_submit(session, params);

  if (outcome.verdict != ShareVerdict::Accepted) {
    // The error reply goes out before any reconnect, so the miner gets an answer to this request
    // id first.
    if (auto r = send_reply(conn, id, share_reply_error(outcome.verdict), "null"); !r) {
      return ConnectionEnd::io(std::move(r).error());
    }
    if (outcome.try_4byte_reconnect) return reconnect_for_4byte_extranonce2(conn, k4ByteSubmitReason);
    return std::nullopt;
  }

  // If this write fails, the share is missing from the accepted statistics although it may already
  // have been queued for the pool.
  if (auto r = send_reply(conn, id, std::nullopt, "true"); !r) return ConnectionEnd::io(std::move(r).error());
  if (record_accepted_share(session, outcome.difficulty, conn.now())) {
    // Sends the current job, not the share's, which may be older. With no current job nothing is
    // sent.
    if (JobPtr job = conn.server->current_job()) {
      if (auto r = send_mining_notify(conn, *job, NotifyFlags{true, true, false}); !r) {
        return ConnectionEnd::io(std::move(r).error());
      }
    }
  }
  return std::nullopt;
}

}  // namespace kovan_gateway::stratum

// Share validation: what a miner connection does with one mining.submit.
// It finds the job and the difficulty the miner was given, rebuilds the
// share's 164-byte header, hashes it, hands a block solution to block
// submission at once (on the connection's thread, before any check), judges
// the share in a fixed order of checks, forwards qualifying pooled shares to
// the pool link, updates the statistics and answers the miner.
//
// connection.cpp calls `handle_submit` for every "mining.submit" request;
// keep its declaration stable.
//
// Layers, so that the judging runs without sockets:
//   parse_extranonce2, parse_hex_field, build_share_header, share_hash,
//   judge_share    pure functions over plain values;
//   evaluate_submit, record_accepted_share
//                  one share against the server's shared state and the
//                  connection's own state (ShareSession), everything but the
//                  reply and the pushes;
//   handle_submit  the thin socket side: reply, 4-byte reconnect, quick
//                  re-notification.
//
// Thread-safety: the pure functions are safe from any thread. The rest runs
// on the connection's own thread; it takes, one at a time, the job-state
// lock, the job's commitment-cache lock, the duplicate table's lock, the
// connection's statistics lock, the fee totals' lock and the share queue's
// lock, never two at once and never across a write.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chain/hash.h"
#include "chain/header.h"
#include "stratum/connection.h"
#include "stratum/connection_wire.h"
#include "stratum/server.h"
#include "stratum/vardiff.h"
#include "util/clock.h"
#include "work/job.h"
#include "work/submit.h"

namespace kovan_gateway::stratum {

using kovan::chain::Extranonce;
using kovan::chain::MinerWord8;
using kovan::chain::ShareHeader;

// ---- Reject codes ----

inline constexpr ReplyError kUnknownWork{20, "unknown-work"};
inline constexpr ReplyError kStalePrevblk{21, "stale-prevblk"};
inline constexpr ReplyError kHighHash{23, "high-hash"};
inline constexpr ReplyError kStaleWork{21, "stale-work"};
inline constexpr ReplyError kDuplicate{22, "duplicate"};
// kUnauthorizedWorker (24, "unauthorized-worker") is shared with
// mining.authorize (connection_wire.h).

// The outcome of one share, in the order the checks run.
enum class ShareVerdict : uint8_t {
  Accepted,
  UnknownWork,
  StalePrevblk,
  HighHash,
  StaleWork,
  Duplicate,
  UnauthorizedWorker,
};

// The reply error of a verdict; none for Accepted.
std::optional<ReplyError> share_reply_error(ShareVerdict verdict);

// The reason given to the miner's reconnect after it sent a 4-byte
// extranonce2 on an 8-byte connection.
inline constexpr const char* k4ByteSubmitReason = "it submitted a 4-byte extranonce2";

// ---- Pure parts ----

// The 16-byte extranonce of a share: four zero bytes, extranonce1 as four
// big-endian bytes, then the miner's extranonce2 (8 bytes, or in 4-byte mode
// its 4 bytes and four zero bytes). The text must be exactly 16 (4-byte
// mode: 8) hexadecimal digits of either case; none otherwise.
std::optional<Extranonce> parse_extranonce2(uint32_t extranonce1, std::string_view text, bool sia4);

// The miner's nonce or time as 8 bytes. 8 characters: a 32-bit hexadecimal
// number (a leading '+' accepted), its 4 little-endian bytes and 4 zeros.
// 16 characters: the bytes in text order. Anything else: none.
std::optional<MinerWord8> parse_hex_field(std::string_view text);

// The share's header record from the job's cached commitment for (selection,
// exponent): the template's fields, the commitment's merkle root and
// transaction count, the share's extranonce, nonce and time. None when the
// job has no coinbase for the selection.
std::optional<ShareHeader> build_share_header(const Job& job, uint8_t selection, uint8_t exponent,
                                              const Extranonce& extranonce, const MinerWord8& nonce,
                                              const MinerWord8& miner_time);
// The same from a commitment already looked up.
ShareHeader share_header_from(const Job& job, const HeaderCommitment& commitment, uint8_t exponent,
                              const Extranonce& extranonce, const MinerWord8& nonce, const MinerWord8& miner_time);

// The share's proof-of-work hash, computed in full from the record: the
// merge-mining hashes (with the job's anti-block-withholding commitment as
// the key hash when it has one), then BLAKE2b-256 of the 80-byte header.
Hash32 share_hash(const Job& job, const ShareHeader& header);
// The same from the job's cached commitment: the commitment is the record's
// H2 (none of the share's own fields enter it), so only P and the header
// hash remain per share.
Hash32 share_hash(const Job& job, const HeaderCommitment& commitment, const ShareHeader& header);

// What the checks of one share look at.
struct ShareFacts {
  bool job_stale = false;  // a later new-block job was published
  Hash32 hash{};           // big-endian: byte 0 most significant
  uint8_t exponent = 0;    // log2_floor of the difficulty
  kovan::SteadyTime::duration job_age{};
  std::chrono::seconds stale_window{};  // work_update_seconds + share_stale_seconds
  bool require_address_username = false;
  std::string_view username;  // the share's own username text
};

// The checks in order, the first failure deciding: stale-prevblk, high-hash,
// stale-work, duplicate, unauthorized-worker. `insert_if_new` is the
// duplicate table's insert (true when the hash was new); it runs only once
// the first three checks passed, and its entry stays when the username check
// then fails.
ShareVerdict judge_share(const ShareFacts& facts, const std::function<bool()>& insert_if_new);

// A hash that meets the job's network target (not above it).
bool is_block_solution(const Job& job, const Hash32& hash);

// ---- One share against the shared state ----

// The connection's state a share reads and changes; references into the
// connection, valid for one call.
struct ShareSession {
  StratumServer& server;
  const ClientHandle& handle;
  uint32_t extranonce1;
  bool sia4;
  VarDiff& vardiff;
  const SlotDifficulty& slot_difficulty;
  FeePick& fee_pick;
  uint64_t& sample_sum;
  std::optional<kovan::SteadyTime>& last_share_at;
  // Block submission; empty: the server's own.
  BlockSubmitter submit_block;
};

struct ShareOutcome {
  ShareVerdict verdict = ShareVerdict::UnknownWork;
  uint64_t difficulty = 0;           // the share's D, or the connection's `sent` when D is unknown
  bool block = false;                // handed to block submission
  bool fee = false;                  // credited to the gateway fee
  bool try_4byte_reconnect = false;  // an 8-digit extranonce2 on an 8-byte connection
};

// Everything before the reply: job and difficulty, fields, header and hash,
// block submission, the checks, pool forwarding and, for a rejected share,
// the rejected counters.
ShareOutcome evaluate_submit(ShareSession& session, const nlohmann::ordered_json& params);

// After the reply to an accepted share: the accepted counters, the share
// count of variable difficulty, the hashrate sample and the last-share time,
// then the unforced retarget. True when it made a quick jump, which the
// caller announces with a quick re-notification of the current job.
bool record_accepted_share(ShareSession& session, uint64_t difficulty, kovan::SteadyTime now);

// ---- The socket side ----

// Handles one mining.submit: answers the miner and goes on (none), or ends
// the connection (a failed write, the 4-byte reconnect).
Flow handle_submit(StratumConnection& conn, std::string_view id, const nlohmann::ordered_json& params);

}  // namespace kovan_gateway::stratum

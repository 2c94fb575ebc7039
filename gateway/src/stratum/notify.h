// How a miner connection tells its miner the difficulty and the work: the
// mining.set_difficulty and mining.notify lines, and the per-job header
// commitments they carry.
//
// The work is not a Bitcoin-style coinbase with a merkle branch: everything
// but the extranonce, nonce and time is hashed into one 32-byte header
// commitment per job, coinbase selection and difficulty exponent, sent as
// the coinbase prefix with an empty merkle branch. The commitment costs a
// coinbase hash, a merkle fold and the merge-mining hashes, so it is cached
// on the Job: the per-share and per-miner cost does not depend on the number
// of transactions.
//
// Also here: reading back a notified job id (`parse_job_id`) and a job's
// payout outputs for the dashboard.
//
// Thread-safety: the pure functions are safe from any thread;
// `job_header_commitment` takes the job's cache lock only for the lookup and
// the insert, never while hashing. `send_set_difficulty` and
// `send_mining_notify` run on the connection's own thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stratum/connection.h"
#include "stratum/vardiff.h"
#include "util/io_error.h"
#include "util/result.h"
#include "work/job.h"

namespace kovan_gateway::stratum {

inline constexpr const char* kNoCoinbaseForSelection = "job has no coinbase for the selection";

// The merkle root, header commitment (H2) and transaction count of a job's
// coinbase variant with the difficulty exponent in its marker byte; none
// when the variant cannot carry the marker. Cached on the job.
std::optional<HeaderCommitment> job_header_commitment(const Job& job, uint8_t selection, uint8_t exponent);

// The same computed without the cache (what a cache miss runs).
std::optional<HeaderCommitment> compute_header_commitment(const Job& job, uint8_t selection, uint8_t exponent);

// A submitted job id read back.
struct ParsedJobId {
  bool quick = false;      // "Q" prefix
  bool new_block = false;  // "N" prefix
  uint8_t ring_index = 0;
  uint8_t selection = 0;
  std::string job_text;  // the first 14 characters without the prefix
  bool operator==(const ParsedJobId&) const = default;
};

// None for a length other than 16 (or 17 with "N" / "Q"), a ring index above
// 255, bad hex digits, or an "N" id whose selection is not ff.
std::optional<ParsedJobId> parse_job_id(std::string_view text);

// One output of a job's full coinbase, as the dashboard lists them.
struct PayoutOutput {
  std::vector<uint8_t> script;
  uint64_t value = 0;
  bool remainder = false;  // the payout of what the split outputs leave
  bool operator==(const PayoutOutput&) const = default;
};

// The split outputs in order, then the remainder paid to the job's payout
// script when the coinbase value exceeds their sum.
std::vector<PayoutOutput> job_payout_outputs(const Job& job);

// How a notification is sent.
struct NotifyFlags {
  bool force_clean = false;
  bool quick = false;
  bool empty_block = false;
};

// {"id":null,"method":"mining.set_difficulty","params":[D]}
std::string set_difficulty_line(uint64_t difficulty);

// The fields of one mining.notify line.
struct NotifyFields {
  std::string job_id;  // with its prefix and selection suffix
  std::string prev_hash;
  std::string coinb1;
  std::string coinb2;
  uint32_t nbits = 0;
  std::string ntime;
  bool clean = false;
};
std::string notify_line(const NotifyFields& fields);

// What one notification sends, decided on the connection's state.
struct NotifyPlan {
  std::optional<uint64_t> set_difficulty;  // sent first when present
  NotifyFields notify;
};

// The notification's bookkeeping and lines: retargets before a normal
// notification, raises a pooled job to the pool minimum, records the sent
// difficulty for the share checks (per ring slot, or as the quick
// difficulty), and builds the lines. The error is the I/O error that ends
// the connection when the job gives no commitment.
kovan::Result<NotifyPlan, kovan::IoError> plan_notification(VarDiff& vardiff, SlotDifficulty& slot_difficulty,
                                                            bool sia4, const Job& job, NotifyFlags flags,
                                                            uint64_t pool_min_diff, kovan::SteadyTime now);

// The whole mining.notify line of a variant, with its "\n", as
// `plan_notification` would build it: kept on the job the first time and
// shared from then on, so every miner on the same job and variant sends the
// same bytes without building them. `own` holds the line when the job's
// cache had no room. None when the job gives no commitment.
const std::string* cached_notify_line(const Job& job, NotifyFlags flags, uint8_t exponent, bool sia4, std::string& own);

// The difficulty a set-difficulty sends (taking the floor when the current
// one is 0); marks it sent.
uint64_t take_difficulty_to_send(VarDiff& vardiff);

// Sends mining.set_difficulty with the connection's current difficulty.
kovan::Result<kovan::Unit, kovan::IoError> send_set_difficulty(StratumConnection& conn);

// Sends a job (preceded by mining.set_difficulty when the difficulty
// changed). Callers: a generation change (force_clean = server clean flag or
// job new-block flag, empty_block = server clean flag), subscribe (force_clean
// only) and a quick difficulty jump after an accepted share (force_clean and
// quick, with the server's current job).
kovan::Result<kovan::Unit, kovan::IoError> send_mining_notify(StratumConnection& conn, const Job& job,
                                                              NotifyFlags flags);

}  // namespace kovan_gateway::stratum

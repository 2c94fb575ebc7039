// Stratum jobs: one block template turned into the unit of work miners get,
// share checks judge, block submission assembles and the pool names by its
// protocol slot.
//
// A job carries two complete coinbases (the full one with the pool's split
// outputs, the payout and the witness commitment; an empty-block one paying
// only the subsidy), each split around a 12-byte extranonce region, the
// coinbase's merkle branch, the network target and its ids. Users join
// coinb1, 12 zero bytes and coinb2 and put the difficulty exponent at
// `marker_offset`.
//
// Thread-safety: `build_job` runs under the publisher's job-builder mutex
// (it advances the counters in `JobBuilderState`). A finished `Job` is shared
// through std::shared_ptr<const Job> and read by many threads without a lock;
// only `stale` (an atomic, set once), the `header_commitments` cache
// (behind its own mutex, entries only added) and the `notify_lines` cache
// (lock-free, entries only added) change after creation.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chain/header.h"
#include "chain/target.h"
#include "config/config.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/result.h"
#include "util/sync.h"
#include "work/pool_records.h"
#include "work/selection.h"
#include "work/template.h"

namespace kovan_gateway {

using orvel::SplitOutput;

// Bytes between coinb1 and coinb2; every user fills them with zeros.
inline constexpr size_t kExtranonceRegion = 12;
// The coinbase id's XOR constant: the id u is written as u ^ 0xB10C.
inline constexpr uint16_t kCoinbaseIdXor = 0xB10C;
// The job id's XOR constant for the ring index.
inline constexpr uint16_t kJobIdXor = 0xC0DE;
// Tag text limits: 86 bytes, 82 with the eight-byte prime id.
inline constexpr size_t kTagTextLimit = 86;
inline constexpr size_t kTagTextLimitLongPrime = 82;
// A prefix from this length on moves the id and the region into an
// OP_RETURN output, so the scriptSig stays within 100 bytes.
inline constexpr size_t kPrefixInOutputFrom = 86;
inline constexpr size_t kMaxPayoutScript = 64;

// Whether a coinbase can pay a script of this length (1 to 64 bytes); a pool
// configuration whose script cannot be paid is refused where it arrives.
constexpr bool payout_script_fits(size_t length) { return length >= 1 && length <= kMaxPayoutScript; }

// One coinbase variant.
struct CoinbaseParts {
  kovan::Bytes coinb1;               // before the 12-byte region
  kovan::Bytes coinb2;               // after it
  size_t marker_offset = 0;          // of the 0xFF marker, from the assembled coinbase's first byte
  std::vector<SplitOutput> outputs;  // the split outputs this variant carries
};

// coinb1, the region, coinb2.
kovan::Bytes assemble_coinbase(const CoinbaseParts& parts, std::span<const uint8_t, kExtranonceRegion> region);
kovan::Bytes assemble_coinbase(const CoinbaseParts& parts);  // zero region

// One cached header commitment of a job: for a coinbase selection byte
// (0x01 full, 0xFF empty-block) and a difficulty exponent.
struct HeaderCommitmentKey {
  uint8_t selection = 0;
  uint8_t exponent = 0;
  auto operator<=>(const HeaderCommitmentKey&) const = default;
};
struct HeaderCommitment {
  Hash32 merkle_root{};
  Hash32 commitment{};
  uint16_t tx_count = 0;
  bool operator==(const HeaderCommitment&) const = default;
};

// Texts built from one job and shared by every thread that needs the same
// one (the Stratum side's notification lines), keyed by a nonzero 32-bit
// value the builder chooses. Lookups take no lock and never wait: a slot is
// claimed once (its key) and then published (its text); entries are never
// replaced or removed. A key whose text is still being published, or a full
// table, reads as absent, and the caller uses a text of its own.
class JobTextCache {
 public:
  static constexpr size_t kSlots = 32;

  JobTextCache() = default;
  JobTextCache(const JobTextCache&) = delete;
  JobTextCache& operator=(const JobTextCache&) = delete;
  ~JobTextCache();

  const std::string* find(uint32_t key) const;
  // Keeps `text` for `key` unless the key was claimed before or no slot is
  // left; returns the text kept for the key, or none.
  const std::string* insert(uint32_t key, std::string text) const;

 private:
  struct Slot {
    std::atomic<uint32_t> key{0};
    std::atomic<const std::string*> text{nullptr};
  };
  mutable std::array<Slot, kSlots> slots_;
};

struct Job {
  std::string job_id;                      // 14 characters
  std::string ntime;                       // curtime as 8 little-endian bytes, 16 lower-case digits
  std::vector<Hash32> merkle_branch;       // lowest level first, at most 24
  CoinbaseParts coinbase;                  // full
  CoinbaseParts coinbase_empty;            // the block holds the coinbase alone
  std::vector<SplitOutput> split_outputs;  // carried by the full coinbase, in coinbase order
  kovan::Bytes payout_script;              // receives the remainder, 1..64 bytes
  kovan::SteadyTime created{};
  TemplatePtr template_;
  uint64_t job_number = 0;
  kovan::chain::Target target{};  // from the template's bits
  kovan::chain::PrevBlockCommitment prev_commitment;

  // ---- Per-job header commitment cache ----
  // Empty at creation. Filled on demand by the notification and share path
  // (Job::header_commitment); entries are only ever added. The lock is held
  // for a lookup or an insert, never while hashing.
  mutable kovan::Mutex<std::map<HeaderCommitmentKey, HeaderCommitment>> header_commitments;
  // The notification lines sent for the job, built once per variant.
  JobTextCache notify_lines;

  std::optional<orvel::AbwActiveSlot> abw_assignment;  // such a job is never submitted to the node
  bool pooled = false;
  bool new_block = false;
  uint8_t ring_index = 0;  // low 8 bits of job_number
  uint8_t slot = 0;        // pool protocol job slot
  uint8_t split_id = 0;    // the CoinbaserSplit's id, 0 without one
  // Set once, when a later new-block job is published.
  mutable std::atomic<bool> stale{false};

  const BlockTemplate& tmpl() const { return *template_; }
};

using JobPtr = std::shared_ptr<const Job>;

// Why a job could not be built.
class JobError {
 public:
  enum class Kind : uint8_t { Message, PayoutScriptSize, TooManyBranches, BadBits };

  static JobError message(std::string text) { return JobError(Kind::Message, std::move(text), 0); }
  static JobError payout_script_size(uint64_t length) { return JobError(Kind::PayoutScriptSize, {}, length); }
  static JobError too_many_branches(uint64_t count) { return JobError(Kind::TooManyBranches, {}, count); }
  static JobError bad_bits() { return JobError(Kind::BadBits, {}, 0); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  uint64_t number() const { return number_; }
  std::string display() const;
  bool operator==(const JobError&) const = default;

 private:
  JobError(Kind kind, std::string text, uint64_t number) : kind_(kind), text_(std::move(text)), number_(number) {}
  Kind kind_;
  std::string text_;
  uint64_t number_;
};

inline constexpr const char* kTagsDoNotFit = "the coinbase tags do not fit";

// The counters build_job advances, and the configuration it reads. Kept by
// the publisher under one mutex.
struct JobBuilderState {
  explicit JobBuilderState(std::shared_ptr<const config::Config> cfg) : config(std::move(cfg)) {}
  std::shared_ptr<const config::Config> config;
  uint64_t job_number = 0;
  uint16_t coinbase_id = 0;  // wraps
  uint8_t slot_index = 0;
};

// Builds one job. The counters advance first, so a failed build still uses
// up its number, coinbase id and slot. Logs only the warning for split
// outputs left out under the reduced_data rule.
kovan::Result<JobPtr, JobError> build_job(JobBuilderState& state, const TemplatePtr& tmpl, bool new_block,
                                          const std::optional<orvel::PoolParams>& pool,
                                          const std::optional<orvel::CoinbaserSplit>& split,
                                          const std::optional<orvel::AbwActiveSlot>& abw,
                                          const kovan::Clock& clock = kovan::SystemClock::instance());

struct CoinbaseScript {
  kovan::Bytes prefix;       // height push, tags push, id record
  size_t marker_offset = 0;  // of the 0xFF marker within the prefix
};

// The scriptSig prefix. The only failure is kTagsDoNotFit.
kovan::Result<CoinbaseScript, std::string> build_coinbase_script(std::string_view primary, std::string_view secondary,
                                                                 uint64_t prime_id, uint32_t height, uint16_t unique_id,
                                                                 bool eight_byte_prime_id, bool pooled);

// The BIP34 height push.
kovan::Bytes height_push(uint32_t height);

// One legacy-serialized coinbase transaction around the region. `id` is the
// coinbase id already XORed with 0xB10C, written big-endian.
CoinbaseParts build_coinbase_tx(const CoinbaseScript& script, std::span<const uint8_t> payout_script,
                                std::span<const SplitOutput> candidates,
                                std::optional<std::span<const uint8_t>> witness_commitment, uint64_t value_budget,
                                uint64_t space_budget, uint64_t sigop_budget, uint16_t id);

// (kept, left out), both in the given order: under the reduced_data rule an
// output over its script limit is left out.
std::pair<std::vector<SplitOutput>, std::vector<SplitOutput>> partition_split_outputs(
    std::span<const SplitOutput> outputs, const BlockTemplate& tmpl);

// Signature operations of a script: 4 for OP_CHECKSIG(VERIFY), 80 for
// OP_CHECKMULTISIG(VERIFY), nothing for anything else.
uint64_t script_sigops(std::span<const uint8_t> script);

// The space the full coinbase may spend on split outputs (0 when there are
// no candidates).
uint64_t split_space_budget(const BlockTemplate& tmpl, size_t prefix_len, size_t payout_len, bool has_candidates);

// "{8 hex digits of unix time}{2 of ring index}{4 of ring index ^ 0xC0DE}".
std::string make_job_id(uint64_t unix_seconds, uint8_t ring_index);

}  // namespace kovan_gateway

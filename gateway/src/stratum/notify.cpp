#include "stratum/notify.h"

#include <fmt/format.h>

#include <algorithm>

#include "chain/hash.h"
#include "chain/header.h"
#include "chain/serialize.h"
#include "chain/target.h"
#include "orvel/shared.h"
#include "util/hex.h"

namespace kovan_gateway::stratum {

namespace chain = kovan::chain;

std::optional<HeaderCommitment> compute_header_commitment(const Job& job, uint8_t selection, uint8_t exponent) {
  const bool empty = selection == kSelectionEmpty;
  const CoinbaseParts& variant = empty ? job.coinbase_empty : job.coinbase;
  kovan::Bytes coinbase = assemble_coinbase(variant);
  if (variant.marker_offset >= coinbase.size()) return std::nullopt;
  // Every share's coinbase carries its difficulty exponent in the marker.
  coinbase[variant.marker_offset] = exponent;

  const Hash32 coinbase_id = chain::sha256d(coinbase);
  const BlockTemplate& t = job.tmpl();
  HeaderCommitment out;
  out.merkle_root = empty ? coinbase_id : chain::merkle_root_from_branch(coinbase_id, job.merkle_branch);
  out.tx_count = empty ? 1 : static_cast<uint16_t>(t.transactions.size() + 1);

  chain::ShareHeader record;
  record.prev_hash = t.prev_hash;
  record.merkle_root = out.merkle_root;
  record.version = t.version;
  record.time = static_cast<uint32_t>(t.curtime);
  record.bits = t.bits;
  record.height = t.height;
  record.tx_count = out.tx_count;
  record.flags = 0;
  record.mask_bits = job.abw_assignment ? chain::target_zero_bits(exponent) : 0;
  out.commitment = job.abw_assignment
                       ? chain::merge_mining_hashes_with_key_hash(record, job.abw_assignment->commitment).h2
                       : chain::merge_mining_hashes(record).h2;
  return out;
}

std::optional<HeaderCommitment> job_header_commitment(const Job& job, uint8_t selection, uint8_t exponent) {
  const HeaderCommitmentKey key{selection, exponent};
  {
    auto cache = kovan::lock_or_recover(job.header_commitments);
    if (auto it = cache->find(key); it != cache->end()) return it->second;
  }
  // Hash without the lock: two threads may compute the same entry, and both
  // store the same value.
  auto computed = compute_header_commitment(job, selection, exponent);
  if (!computed) return std::nullopt;
  auto cache = kovan::lock_or_recover(job.header_commitments);
  cache->emplace(key, *computed);
  return computed;
}

namespace {

// A standard unsigned integer parse in base 16: an optional leading '+',
// then at least one hex digit of either case, within `max`.
std::optional<uint32_t> parse_hex_number(std::string_view text, uint32_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    const int d = kovan::hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(d);
    if (value > max) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<ParsedJobId> parse_job_id(std::string_view text) {
  ParsedJobId out;
  if (text.size() == 17) {
    if (text.front() == 'N') {
      out.new_block = true;
    } else if (text.front() == 'Q') {
      out.quick = true;
    } else {
      return std::nullopt;
    }
    text.remove_prefix(1);
  } else if (text.size() != 16) {
    return std::nullopt;
  }
  auto xored = parse_hex_number(text.substr(10, 4), 0xFFFF);
  if (!xored) return std::nullopt;
  const uint32_t ring = *xored ^ kJobIdXor;
  if (ring > 255) return std::nullopt;
  auto selection = parse_hex_number(text.substr(14, 2), 0xFF);
  if (!selection) return std::nullopt;
  if (out.new_block && *selection != kSelectionEmpty) return std::nullopt;
  out.ring_index = static_cast<uint8_t>(ring);
  out.selection = static_cast<uint8_t>(*selection);
  out.job_text = std::string(text.substr(0, 14));
  return out;
}

std::vector<PayoutOutput> job_payout_outputs(const Job& job) {
  std::vector<PayoutOutput> out;
  unsigned __int128 sum = 0;
  for (const auto& o : job.split_outputs) {
    out.push_back(PayoutOutput{o.script, o.value, false});
    sum += o.value;
  }
  const uint64_t value = job.tmpl().coinbasevalue;
  if (value > sum) out.push_back(PayoutOutput{job.payout_script, value - static_cast<uint64_t>(sum), true});
  return out;
}

std::string set_difficulty_line(uint64_t difficulty) {
  return fmt::format(R"({{"id":null,"method":"mining.set_difficulty","params":[{}]}})", difficulty);
}

std::string notify_line(const NotifyFields& f) {
  return fmt::format(R"({{"id":null,"method":"mining.notify","params":["{}","{}","{}","{}",[],"","{:08x}","{}",{}]}})",
                     f.job_id, f.prev_hash, f.coinb1, f.coinb2, f.nbits, f.ntime, f.clean ? "true" : "false");
}

uint64_t take_difficulty_to_send(VarDiff& vardiff) {
  if (vardiff.current == 0) vardiff.current = vardiff.floor;
  vardiff.sent = vardiff.current;
  return vardiff.sent;
}

namespace {

// What one notification sends, before its lines are written.
struct NotifyChoice {
  std::optional<uint64_t> set_difficulty;
  uint8_t selection = kSelectionFull;
  uint8_t exponent = 0;
  bool quick = false;
  bool empty_block = false;
  bool clean = false;
};

// The bookkeeping of a notification: the retarget, the pool minimum, the
// difficulty recorded for the share checks, and the line's variant.
NotifyChoice choose_notification(VarDiff& vardiff, SlotDifficulty& slot_difficulty, const Job& job, NotifyFlags flags,
                                 uint64_t pool_min_diff, kovan::SteadyTime now) {
  const bool quick = flags.quick && !flags.empty_block;
  if (!quick) (void)vardiff.retarget(true, now);
  // A miner is never given less than the pool's minimum on a pooled job.
  if (job.pooled) vardiff.current = std::max(vardiff.current, pool_min_diff);

  NotifyChoice c;
  if (vardiff.sent != vardiff.current) c.set_difficulty = take_difficulty_to_send(vardiff);
  vardiff.quick_blocked = quick;
  if (quick) {
    vardiff.quick_diff = vardiff.sent;
  } else {
    slot_difficulty[job.ring_index] = vardiff.sent;
  }
  c.quick = quick;
  c.empty_block = flags.empty_block;
  c.selection = flags.empty_block ? kSelectionEmpty : kSelectionFull;
  c.exponent = static_cast<uint8_t>(kovan::chain::log2_floor(std::max<uint64_t>(vardiff.sent, 1)));
  c.clean = flags.force_clean || quick || flags.empty_block;
  return c;
}

kovan::Result<NotifyFields, kovan::IoError> notify_fields(const Job& job, const NotifyChoice& c, bool sia4) {
  auto commitment = job_header_commitment(job, c.selection, c.exponent);
  if (!commitment) return kovan::Err(kovan::IoError::of(kovan::IoKind::Other, kNoCoinbaseForSelection));

  NotifyFields n;
  n.coinb1 = "000000" + kovan::to_hex(commitment->commitment);
  if (sia4) {
    n.coinb1 += "00000000";
    n.coinb2 = "00000000";
  }
  if (c.quick) {
    n.job_id = "Q" + job.job_id + "01";
  } else if (c.empty_block) {
    n.job_id = "N" + job.job_id + "ff";
  } else {
    n.job_id = job.job_id + "01";
  }
  n.prev_hash = job.prev_commitment.to_hex();
  n.nbits = kovan::chain::bits_for_difficulty_exponent(c.exponent);
  n.ntime = job.ntime;
  n.clean = c.clean;
  return n;
}

// Everything a notification line depends on besides the job: its variant
// (which also fixes the selection), the exponent, the extranonce2 mode and
// the clean flag. Never 0.
uint32_t notify_line_key(const NotifyChoice& c, bool sia4) {
  const uint32_t kind = c.quick ? 2 : (c.empty_block ? 1 : 0);
  return 1 + (uint32_t{c.exponent} | kind << 7 | uint32_t{sia4} << 9 | uint32_t{c.clean} << 10);
}

}  // namespace

kovan::Result<NotifyPlan, kovan::IoError> plan_notification(VarDiff& vardiff, SlotDifficulty& slot_difficulty,
                                                            bool sia4, const Job& job, NotifyFlags flags,
                                                            uint64_t pool_min_diff, kovan::SteadyTime now) {
  const NotifyChoice c = choose_notification(vardiff, slot_difficulty, job, flags, pool_min_diff, now);
  auto fields = notify_fields(job, c, sia4);
  if (!fields) return kovan::Err(std::move(fields).error());
  NotifyPlan plan;
  plan.set_difficulty = c.set_difficulty;
  plan.notify = std::move(fields).value();
  return plan;
}

const std::string* cached_notify_line(const Job& job, NotifyFlags flags, uint8_t exponent, bool sia4,
                                      std::string& own) {
  NotifyChoice c;
  c.quick = flags.quick && !flags.empty_block;
  c.empty_block = flags.empty_block;
  c.selection = flags.empty_block ? kSelectionEmpty : kSelectionFull;
  c.exponent = exponent;
  c.clean = flags.force_clean || c.quick || flags.empty_block;
  const uint32_t key = notify_line_key(c, sia4);
  if (const std::string* line = job.notify_lines.find(key)) return line;
  auto fields = notify_fields(job, c, sia4);
  if (!fields) return nullptr;
  own = notify_line(*fields);
  own.push_back('\n');
  if (const std::string* kept = job.notify_lines.insert(key, own)) return kept;
  return &own;
}

namespace {

kovan::Result<kovan::Unit, kovan::IoError> write_set_difficulty(StratumConnection& conn, uint64_t difficulty) {
  conn.with_stats([&](ClientStats& s) { s.vardiff = difficulty; });
  return conn.write_line(set_difficulty_line(difficulty));
}

}  // namespace

kovan::Result<kovan::Unit, kovan::IoError> send_set_difficulty(StratumConnection& conn) {
  return write_set_difficulty(conn, take_difficulty_to_send(conn.vardiff));
}

kovan::Result<kovan::Unit, kovan::IoError> send_mining_notify(StratumConnection& conn, const Job& job,
                                                              NotifyFlags flags) {
  const uint64_t pool_min = conn.server->orvel ? conn.server->orvel->pool_min_diff.load(std::memory_order_relaxed) : 0;
  const NotifyChoice c = choose_notification(conn.vardiff, conn.slot_difficulty, job, flags, pool_min, conn.now());
  // The line is the same for every miner on this job with this variant:
  // built by the first, then shared.
  std::string own;
  const std::string* line = cached_notify_line(job, flags, c.exponent, conn.sia4, own);
  if (line == nullptr) return kovan::Err(kovan::IoError::of(kovan::IoKind::Other, kNoCoinbaseForSelection));
  if (c.set_difficulty) {
    if (auto r = write_set_difficulty(conn, *c.set_difficulty); !r) return r;
  }
  conn.notified_tip = job.tmpl().prev_hash;
  return conn.stream.write_all_deadline(std::string_view(*line), conn.server->write_timeout);
}

}  // namespace kovan_gateway::stratum

/*
 * Builds mining jobs from block templates. build_job takes the next counters from the shared
 * builder state, makes the scriptSig prefix, builds an empty-block and a full coinbase from it,
 * and adds the merkle branch, ids and target. Each coinbase is kept as two halves around an open
 * extranonce region, which assemble_coinbase fills. Builds on one state must not overlap, because
 * the slot index is read and advanced in separate steps. JobTextCache is separate from this: a
 * lock-free table of texts by key.
 */
#include "work/job.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "chain/serialize.h"
#include "util/log.h"

namespace kovan_gateway {

namespace {

namespace chain = kovan::chain;
using kovan::Bytes;
using kovan::Err;

constexpr const char* kTarget = "kovan_gateway::job";

// Subtraction that stops at zero, so a template already over one of its limits yields an empty
// budget, not a huge one.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

void append_u32le(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void append_u64le(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void append_bytes(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

void append_tx_out(Bytes& out, uint64_t value, std::span<const uint8_t> script) {
  append_u64le(out, value);
  chain::append_compact_size(out, script.size());
  append_bytes(out, script);
}

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Takes the payout output's place when nothing is left to pay, so the output count written earlier
// stays right.
constexpr uint8_t kZeroValueScript[] = {0x6a, 0x01, 0x00};

}  // namespace

// The table owns its strings: pointers handed out by find and insert end here, and no other thread
// may still be using it.
JobTextCache::~JobTextCache() {
  for (Slot& slot : slots_) delete slot.text.load(std::memory_order_acquire);
}

// Probes linearly from key % kSlots, wrapping round. Key 0 marks a free slot, so callers must use
// nonzero keys; as slots are not emptied again, the first free one proves the key absent.
const std::string* JobTextCache::find(uint32_t key) const {
  const size_t start = key % kSlots;
  for (size_t i = 0; i < kSlots; ++i) {
    const Slot& slot = slots_[(start + i) % kSlots];
    const uint32_t k = slot.key.load(std::memory_order_acquire);
    // Null is possible here too: another thread may have claimed the key and not yet stored its
    // text.
    if (k == key) return slot.text.load(std::memory_order_acquire);
    if (k == 0) return nullptr;
  }
  return nullptr;
}

const std::string* JobTextCache::insert(uint32_t key, std::string text) const {
  const size_t start = key % kSlots;
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots_[(start + i) % kSlots];
    uint32_t k = slot.key.load(std::memory_order_acquire);
    // If another thread takes the slot first, the exchange loads that thread's key into k, so the
    // comparison below still notices when it was the same key.
    if (k == 0 && slot.key.compare_exchange_strong(k, key, std::memory_order_acq_rel)) {
      auto* kept = new std::string(std::move(text));
      // The release store pairs with the acquire loads, so a reader that sees the pointer also
      // sees the finished string.
      slot.text.store(kept, std::memory_order_release);
      return kept;
    }
    // The text already there wins and the one passed in is dropped. The result is null while the
    // winner is still storing.
    if (k == key) return slot.text.load(std::memory_order_acquire);
  }
  // The table is full; the text is not kept, and the caller has to manage with null.
  return nullptr;
}

std::string JobError::display() const {
  switch (kind_) {
    case Kind::Message:
      return text_;
    case Kind::PayoutScriptSize:
      return fmt::format("pool payout script of {} bytes", number_);
    case Kind::TooManyBranches:
      return fmt::format("{} merkle branches; the protocol carries at most {}", number_, chain::kMaxMerkleBranch);
    case Kind::BadBits:
      return "the template's bits do not decode";
  }
  return text_;
}

Bytes assemble_coinbase(const CoinbaseParts& parts, std::span<const uint8_t, kExtranonceRegion> region) {
  Bytes out;
  out.reserve(parts.coinb1.size() + kExtranonceRegion + parts.coinb2.size());
  append_bytes(out, parts.coinb1);
  append_bytes(out, region);
  append_bytes(out, parts.coinb2);
  return out;
}

// Fills the region with zeros, which keeps the length equal to that of a real coinbase.
Bytes assemble_coinbase(const CoinbaseParts& parts) {
  static constexpr std::array<uint8_t, kExtranonceRegion> kZeros{};
  return assemble_coinbase(parts, kZeros);
}

// Encodes the height as the shortest script number push: 16 becomes the single byte 0x60, 17
// becomes 01 11, and 128 becomes 02 80 00.
Bytes height_push(uint32_t height) {
  if (height == 0) return {0x00};
  if (height <= 16) return {static_cast<uint8_t>(0x50 + height)};
  Bytes le;
  for (uint32_t h = height; h != 0; h >>= 8) le.push_back(static_cast<uint8_t>(h));
  // The top bit of the last byte is the sign in a script number, so a zero byte is added to keep
  // the height positive.
  if (le.back() & 0x80) le.push_back(0x00);
  Bytes out{static_cast<uint8_t>(le.size())};
  append_bytes(out, le);
  return out;
}

kovan::Result<CoinbaseScript, std::string> build_coinbase_script(std::string_view primary, std::string_view secondary,
                                                                 uint64_t prime_id, uint32_t height, uint16_t unique_id,
                                                                 bool eight_byte_prime_id, bool pooled) {
  // The tag limits keep the scriptSig within the 100 bytes consensus allows
  // with a height push of up to 4 bytes; from height 2^23 the push is longer,
  // and the tags give up the difference so the block stays valid.
  const Bytes height_bytes = height_push(height);
  // At height 8,388,608 the number takes four bytes and the push five, so the tags lose one byte.
  const size_t height_excess = height_bytes.size() > 4 ? height_bytes.size() - 4 : 0;
  const size_t limit = (eight_byte_prime_id ? kTagTextLimitLongPrime : kTagTextLimit) - height_excess;
  Bytes tags = chain::coinbase_tag_text(as_bytes(primary), as_bytes(secondary));
  if (tags.size() > limit) {
    const size_t excess = tags.size() - limit;
    // Only the secondary tag gives way, from its end: 6 bytes over with a 20-byte secondary keeps
    // its first 14. If the primary alone is too long, the build fails.
    const std::string_view cut =
        excess >= secondary.size() ? std::string_view{} : secondary.substr(0, secondary.size() - excess);
    tags = chain::coinbase_tag_text(as_bytes(primary), as_bytes(cut));
    if (tags.size() > limit) return Err(std::string(kTagsDoNotFit));
  }

  CoinbaseScript out;
  out.prefix = height_bytes;
  chain::append_push_data(out.prefix, tags);

  std::array<uint8_t, 8> prime{};
  // The bytes are little-endian, so the four-byte form below carries the low 32 bits of the id. An
  // unpooled job records no id bytes.
  for (size_t i = 0; i < prime.size(); ++i) prime[i] = static_cast<uint8_t>(prime_id >> (8 * i));
  const size_t k = !pooled ? 0 : (eight_byte_prime_id ? 8 : 4);
  const size_t record_at = out.prefix.size();
  append_bytes(out.prefix, chain::coinbase_id_record(unique_id, std::span<const uint8_t>(prime.data(), k)));
  // Counts from the start of the prefix; build_coinbase_tx shifts it to an offset within coinb1.
  out.marker_offset = record_at + 1;
  return out;
}

// Counts in the weighted units of BIP 141, where one legacy signature check costs 4 and a multisig
// counts as 20 of them. Pushes are skipped, so a data byte of 0xAC is not mistaken for an opcode.
uint64_t script_sigops(std::span<const uint8_t> script) {
  uint64_t n = 0;
  for (const auto& op : chain::parse_script_pushes(script)) {
    if (op.is_push) continue;
    switch (op.opcode) {
      case 0xAC:  // OP_CHECKSIG
      case 0xAD:  // OP_CHECKSIGVERIFY
        n += 4;
        break;
      case 0xAE:  // OP_CHECKMULTISIG
      case 0xAF:  // OP_CHECKMULTISIGVERIFY
        n += 80;
        break;
      default:
        break;
    }
  }
  return n;
}

// Serializes the coinbase without witness data, as two halves. The open region sits in the
// scriptSig while the prefix is short enough, otherwise in an OP_RETURN output placed first.
// Output order is fixed: split outputs, then the remainder to the payout script, then the witness
// commitment.
CoinbaseParts build_coinbase_tx(const CoinbaseScript& script, std::span<const uint8_t> payout_script,
                                std::span<const SplitOutput> candidates,
                                std::optional<std::span<const uint8_t>> witness_commitment, uint64_t value_budget,
                                uint64_t space_budget, uint64_t sigop_budget, uint16_t id) {
  CoinbaseParts parts;

  // Pick the split outputs in candidate order within the three budgets.
  uint64_t sum = 0;
  // A candidate that does not fit is passed over and later ones are still tried. With a value
  // budget of 100, values of 60, 50 and 40 pick the first and the last.
  for (const auto& c : candidates) {
    if (sum >= value_budget || space_budget < 30) break;
    const uint64_t need_space = c.script.size() + 9;
    const uint64_t need_sigops = script_sigops(c.script);
    // Tested before the sum is formed, because a wrapped sum would look as if it fitted.
    const bool overflows = c.value > std::numeric_limits<uint64_t>::max() - sum;
    if (overflows || sum + c.value > value_budget) continue;
    if (space_budget < need_space || sigop_budget < need_sigops) continue;
    sum += c.value;
    space_budget -= need_space;
    sigop_budget -= need_sigops;
    parts.outputs.push_back(c);
  }

  const size_t p = script.prefix.size();
  const bool in_script_sig = p < kPrefixInOutputFrom;
  const uint64_t w = witness_commitment.has_value() ? 1 : 0;
  const uint64_t n = parts.outputs.size();
  const uint8_t id_be[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};

  Bytes& b1 = parts.coinb1;
  append_u32le(b1, 1);  // version
  chain::append_compact_size(b1, 1);
  b1.insert(b1.end(), 32, 0x00);
  append_u32le(b1, 0xFFFFFFFF);
  // The 3 covers the push opcode and the two id bytes ahead of the region.
  chain::append_compact_size(b1, in_script_sig ? p + 3 + kExtranonceRegion : p);
  // Must be taken after the script length is written and before the prefix is appended, when
  // b1.size() is where the prefix starts.
  parts.marker_offset = b1.size() + script.marker_offset;
  append_bytes(b1, script.prefix);
  if (in_script_sig) {
    // A push of 14 bytes: the id, then the region that coinb1 leaves open.
    b1.push_back(0x0E);
    append_bytes(b1, id_be);
  } else {
    append_u32le(b1, 0xFFFFFFFF);  // sequence
    // The 2 stands for the OP_RETURN output and the payout output. Two splits with a commitment
    // make 5 here, but 4 in the scriptSig form.
    chain::append_compact_size(b1, n + 2 + w);
    append_u64le(b1, 0);
    b1.push_back(0x10);  // script length 16: OP_RETURN, a push of 14 bytes
    b1.push_back(0x6A);
    b1.push_back(0x0E);
    append_bytes(b1, id_be);
  }

  Bytes& b2 = parts.coinb2;
  if (in_script_sig) {
    // In this form the scriptSig ends with the region, so the sequence and output count can only
    // follow in coinb2.
    append_u32le(b2, 0xFFFFFFFF);
    chain::append_compact_size(b2, n + 1 + w);
  }
  for (const auto& o : parts.outputs) append_tx_out(b2, o.value, o.script);
  // The payout takes what the splits left, so the outputs add up to exactly the value budget.
  if (value_budget > sum) {
    append_tx_out(b2, value_budget - sum, payout_script);
  } else {
    append_tx_out(b2, 0, kZeroValueScript);
  }
  if (witness_commitment.has_value()) append_tx_out(b2, 0, *witness_commitment);
  append_u32le(b2, 0);  // lock time
  return parts;
}

// The first list holds the outputs to keep, the second those left out, both in their original
// order. Without the reduced data rule the second list stays empty.
std::pair<std::vector<SplitOutput>, std::vector<SplitOutput>> partition_split_outputs(
    std::span<const SplitOutput> outputs, const BlockTemplate& tmpl) {
  std::pair<std::vector<SplitOutput>, std::vector<SplitOutput>> out;
  for (const auto& o : outputs) {
    if (tmpl.has_reduced_data_rule && over_reduced_data_limit(o.script)) {
      out.second.push_back(o);
    } else {
      out.first.push_back(o);
    }
  }
  return out;
}

uint64_t split_space_budget(const BlockTemplate& tmpl, size_t prefix_len, size_t payout_len, bool has_candidates) {
  if (!has_candidates) return 0;
  // Each coinbase byte outside the witness weighs 4 units, hence the division. A limit of
  // 4,000,000 with 3,990,000 used leaves 9,288 units, or 2,322 bytes.
  const uint64_t by_weight = sat_sub(tmpl.weightlimit, uint64_t{tmpl.total_weight} + 712) / 4;
  const uint64_t by_size = sat_sub(tmpl.sizelimit, uint64_t{tmpl.total_bytes} + 205);
  // One less than 33792 on purpose: the space the fixed parts of the
  // coinbase leave is counted from this figure.
  const uint64_t room = std::min({by_weight, by_size, uint64_t{33791}});
  uint64_t base = prefix_len + payout_len + tmpl.default_witness_commitment.size() + 86;
  // Moving the region into an output costs 10 more bytes: an 8-byte value, the script length and
  // the OP_RETURN opcode.
  if (prefix_len >= kPrefixInOutputFrom) base += 10;
  return sat_sub(room, base);
}

// Gives 14 hex digits: the low 32 bits of the time, the ring index, and the index again mixed with
// a constant. Time 1700000000 with index 5 starts with "6553f10005".
std::string make_job_id(uint64_t unix_seconds, uint8_t ring_index) {
  return fmt::format("{:08x}{:02x}{:04x}", static_cast<uint32_t>(unix_seconds), ring_index,
                     static_cast<uint16_t>(ring_index ^ kJobIdXor));
}

// Neither the template pointer nor the state's config pointer may be null, as both are
// dereferenced at once. On an error no job exists, but the counters have moved on.
kovan::Result<JobPtr, JobError> build_job(JobBuilderState& state, const TemplatePtr& tmpl_ptr, bool new_block,
                                          const std::optional<orvel::PoolParams>& pool,
                                          const std::optional<orvel::CoinbaserSplit>& split,
                                          const std::optional<orvel::AbwActiveSlot>& abw, const kovan::Clock& clock) {
  const config::Config& cfg = *state.config;
  const BlockTemplate& tmpl = *tmpl_ptr;

  // Counters first: a build that fails still uses them up.
  const uint64_t number = state.job_number++;
  const uint16_t unique = state.coinbase_id++;
  const uint8_t slot = state.slot_index;
  const uint64_t slots = std::max<uint64_t>(cfg.orvel.protocol_job_slots, 1);
  // Slots are used in rotation: with 8 of them, slot 7 is followed by slot 0. The minimum of 1
  // above prevents a division by zero.
  state.slot_index = static_cast<uint8_t>((uint64_t{slot} + 1) % slots);

  // Payout script.
  const Bytes& payout = pool.has_value() ? pool->payout_script : cfg.pool_script;
  // A pool's payout script replaces the configured one, and whichever applies is checked before
  // anything is built from it.
  if (!payout_script_fits(payout.size())) return Err(JobError::payout_script_size(payout.size()));

  // scriptSig prefix.
  auto script = build_coinbase_script(
      pool.has_value() ? std::string_view(pool->tag) : std::string_view(cfg.mining.coinbase_tag_primary),
      cfg.mining.coinbase_tag_secondary, pool.has_value() ? pool->prime_id : 0, tmpl.height,
      static_cast<uint16_t>(cfg.mining.coinbase_unique_id), pool.has_value() && pool->v3, pool.has_value());
  if (!script) return Err(JobError::message(script.error()));

  // Split outputs the template's rules allow.
  std::vector<SplitOutput> kept;
  if (split.has_value()) {
    auto [keep, left_out] = partition_split_outputs(split->outputs, tmpl);
    for (const auto& o : left_out) {
      KLOG_WARN(kTarget,
                "Coinbaser sent a {} byte output script, over the reduced_data limit for block {}. Leaving that "
                "output out of the generation txn.",
                o.script.size(), tmpl.height);
    }
    kept = std::move(keep);
  }

  const uint16_t id = unique ^ kCoinbaseIdXor;
  auto job = std::make_shared<Job>();

  // Empty-block coinbase: the subsidy alone. Fees above the coinbase
  // value leave nothing (the zero-value output), never a wrapped amount.
  job->coinbase_empty =
      build_coinbase_tx(*script, payout, {}, std::nullopt, sat_sub(tmpl.coinbasevalue, tmpl.total_fees), 0, 0, id);

  // Full coinbase, within what the template leaves of block space and sigops.
  const uint64_t space = split_space_budget(tmpl, script->prefix.size(), payout.size(), !kept.empty());
  // The payout output is added outside the split budgets, so its signature operations are set
  // aside here first.
  const uint64_t sigops = sat_sub(sat_sub(tmpl.sigoplimit, tmpl.total_sigops), script_sigops(payout));
  job->coinbase = build_coinbase_tx(*script, payout, kept, std::span<const uint8_t>(tmpl.default_witness_commitment),
                                    tmpl.coinbasevalue, space, sigops, id);
  // These are the outputs that made it into the coinbase, which may be fewer than the rules
  // allowed.
  job->split_outputs = job->coinbase.outputs;

  // Merkle branch.
  {
    std::vector<Hash32> txids;
    txids.reserve(tmpl.transactions.size());
    // The coinbase's own txid is left out: it is unknown until the region is filled, and the
    // branch is what joins it to the root.
    for (const auto& tx : tmpl.transactions) txids.push_back(tx.txid);
    job->merkle_branch = kovan::chain::merkle_branch(txids);
  }
  if (job->merkle_branch.size() > kovan::chain::kMaxMerkleBranch) {
    return Err(JobError::too_many_branches(job->merkle_branch.size()));
  }

  // Ids and time.
  job->ring_index = static_cast<uint8_t>(number);
  job->job_id = make_job_id(clock.unix(), job->ring_index);
  {
    Bytes le;
    // The time goes out as eight little-endian bytes: 1700000000 becomes 00 F1 53 65 followed by
    // four zero bytes.
    append_u64le(le, tmpl.curtime);
    job->ntime = kovan::to_hex(le);
  }

  // Network target.
  auto target = kovan::chain::target_from_bits(tmpl.bits);
  if (!target) return Err(JobError::bad_bits());
  job->target = *target;

  // The rest.
  job->prev_commitment = kovan::chain::prevblock_commitment(tmpl.prev_hash);
  job->created = clock.steady();
  job->payout_script = payout;
  job->template_ = tmpl_ptr;
  job->job_number = number;
  // Only a pooled job carries the pool's anti-withholding assignment: on an
  // unpooled job a block it solves would be neither submitted nor forwarded.
  job->abw_assignment = pool.has_value() ? abw : std::nullopt;
  job->pooled = pool.has_value();
  job->new_block = new_block;
  job->slot = slot;
  job->split_id = split.has_value() ? split->id : 0;
  return JobPtr(std::move(job));
}

}  // namespace kovan_gateway

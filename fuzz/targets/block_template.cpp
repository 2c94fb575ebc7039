// The node's getblocktemplate answer (the text of its result) through every
// reader of it, with three payout scripts (a 22-byte one, an 83-byte
// OP_RETURN one and none). Every reader must give the same template or the
// same refusal; what is accepted keeps the template's invariants and goes on
// through job building (unpooled, and pooled with a split), both header
// commitments and the block a solution would submit.
#include <array>

#include "chain/serialize.h"
#include "fuzz_support.h"
#include "stratum/notify.h"
#include "util/utf8_lossy.h"
#include "work/job.h"
#include "work/selection.h"
#include "work/template.h"
#include "work/template_reader.h"

namespace {

using namespace kovan_gateway;
using Json = nlohmann::ordered_json;
using Parsed = kovan::Result<TemplatePtr, TemplateError>;

// The general reader: the answer's text as the node client reads it (bytes
// that are not UTF-8 repaired, then the JSON reader), then the parse.
Parsed general_reader(std::string_view text, std::span<const uint8_t> payout, std::optional<uint32_t>& warned) {
  const std::string repaired = kovan::utf8_lossy(text);
  Json answer = Json::parse(repaired, nullptr, false);
  if (answer.is_discarded()) answer = Json(nullptr);  // the client refuses it earlier; null is refused here too
  return parse_block_template(answer, payout, warned);
}

// Every reader of the answer's text: the general one, and the template
// loop's (the fast reader, the general one where it declines); the checks
// below hold the second to the first's results.
using Reader = Parsed (*)(std::string_view, std::span<const uint8_t>, std::optional<uint32_t>&);
constexpr Reader kReaders[] = {general_reader, read_template_result};

void check_template(const BlockTemplate& t) {
  FUZZ_CHECK(t.height != 0 && t.coinbasevalue != 0 && t.curtime != 0);
  FUZZ_CHECK(t.transactions.size() <= kMaxTemplateTransactions);
  FUZZ_CHECK(t.previousblockhash.size() == 64);
  FUZZ_CHECK(t.default_witness_commitment.size() >= 19 && t.default_witness_commitment.size() <= 47);
  uint64_t bytes = 0;
  for (const auto& tx : t.transactions) bytes += tx.data.size();
  FUZZ_CHECK(t.total_bytes == static_cast<uint32_t>(bytes));
}

std::shared_ptr<const config::Config> job_config() {
  auto cfg = std::make_shared<config::Config>(config::config_default());
  cfg->mining.coinbase_tag_primary = "fuzz";
  cfg->mining.coinbase_tag_secondary = "secondary tag";
  cfg->pool_script = kovan::Bytes{0x00, 0x14};
  cfg->pool_script.resize(22, 0x11);
  return cfg;
}

void build_jobs(const TemplatePtr& tmpl, std::span<const uint8_t> payout) {
  static const std::shared_ptr<const config::Config> cfg = job_config();
  static const kovan::ManualClock clock;
  JobBuilderState state(cfg);
  orvel::PoolParams pool;
  pool.payout_script.assign(payout.begin(), payout.end());
  pool.tag = "Fuzz Pool";
  pool.prime_id = 0x1122334455667788ull;
  pool.min_diff = 1024;
  pool.v3 = !payout.empty() && payout[0] == 0x6a;
  orvel::CoinbaserSplit split;
  split.total = tmpl->coinbasevalue;
  split.id = 7;
  for (uint8_t i = 0; i < 3; ++i) {
    orvel::SplitOutput out;
    out.script.assign(size_t{22} + i * 20, static_cast<uint8_t>(0x51 + i));
    out.value = tmpl->coinbasevalue / 4;
    split.outputs.push_back(out);
  }
  const std::optional<orvel::PoolParams> pools[] = {std::nullopt, pool};
  for (const auto& p : pools) {
    auto built = build_job(state, tmpl, p.has_value(), p, p ? std::optional(split) : std::nullopt, std::nullopt, clock);
    if (!built) {
      FUZZ_CHECK(!built.error().display().empty());
      continue;
    }
    const Job& job = **built;
    FUZZ_CHECK(job.job_id.size() == 14);
    FUZZ_CHECK(job.merkle_branch.size() <= kovan::chain::kMaxMerkleBranch);
    (void)stratum::job_payout_outputs(job);
    for (uint8_t selection : {kSelectionFull, kSelectionEmpty}) {
      auto commitment = stratum::job_header_commitment(job, selection, 10);
      if (!commitment) continue;
      const CoinbaseParts& parts = selection == kSelectionEmpty ? job.coinbase_empty : job.coinbase;
      const kovan::Bytes coinbase = assemble_coinbase(parts);
      FUZZ_CHECK(parts.marker_offset < coinbase.size());
      std::vector<kovan::Bytes> txs;
      if (selection == kSelectionFull) {
        for (const auto& tx : job.tmpl().transactions) txs.push_back(tx.data);
      }
      const kovan::Bytes block = kovan::chain::serialize_block(std::array<uint8_t, 80>{}, coinbase, txs);
      FUZZ_CHECK(block.size() > 80 + coinbase.size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (kovan::fuzz::format_every_log_line(), true);
  (void)ready;
  const std::vector<uint8_t> copy = kovan::fuzz::exact_copy({data, size});
  const std::string_view text = kovan::fuzz::as_text(copy);

  static const std::vector<kovan::Bytes> payouts = [] {
    kovan::Bytes op_return(83, 0x00);
    op_return[0] = 0x6a;
    return std::vector<kovan::Bytes>{job_config()->pool_script, op_return, {}};
  }();
  for (const kovan::Bytes& payout : payouts) {
    std::optional<uint32_t> warned_first;
    Parsed first = kReaders[0](text, payout, warned_first);
    for (size_t r = 1; r < std::size(kReaders); ++r) {
      std::optional<uint32_t> warned;
      Parsed other = kReaders[r](text, payout, warned);
      FUZZ_CHECK(other.ok() == first.ok());
      FUZZ_CHECK(warned == warned_first);
      if (first.ok()) {
        FUZZ_CHECK(same_template(**first, **other));
      } else {
        FUZZ_CHECK(first.error() == other.error());
      }
    }
    if (!first.ok()) {
      FUZZ_CHECK(!first.error().display().empty());
      continue;
    }
    check_template(**first);
    if (payout.size() <= kMaxPayoutScript) build_jobs(*first, payout);
  }
  return 0;
}

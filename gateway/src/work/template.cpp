/*
 * Turns a node's block template answer from JSON into a `BlockTemplate`, or into an error that
 * says why no work can be built from it. The small readers look up one field, check its type and
 * range, and report a bad value in the same way as a missing one. `parse_block_template` calls
 * them in a fixed order and stops at the first failure, so a partly filled template is never
 * returned. The only state kept between calls is the caller's `warned_height`, which limits a
 * repeated log line.
 */
#include "work/template.h"

#include <fmt/format.h>

#include <limits>

#include "util/log.h"
#include "util/saturating.h"

namespace kovan_gateway {

namespace {

using json = nlohmann::ordered_json;
using kovan::Err;

constexpr const char* kTarget = "kovan_gateway::template";

// Returns null both for a missing key and for a value that is not an object, so callers can pass
// an array element without checking it first. The pointer refers into `object` and is valid only
// while that stays unchanged.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON integer without sign, fraction or exponent, within 64 bits. The
// reader keeps such a literal as an unsigned number; a value built in code
// as a non-negative signed number counts the same.
std::optional<uint64_t> unsigned_integer(const json* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->type()) {
    case json::value_t::number_unsigned:
      return v->get<uint64_t>();
    case json::value_t::number_integer: {
      const int64_t x = v->get<int64_t>();
      // Without this check the cast would turn -1 into 18446744073709551615.
      if (x < 0) return std::nullopt;
      return static_cast<uint64_t>(x);
    }
    case json::value_t::null:
    case json::value_t::object:
    case json::value_t::array:
    case json::value_t::string:
    case json::value_t::boolean:
    case json::value_t::number_float:
    case json::value_t::binary:
    case json::value_t::discarded:
      return std::nullopt;
  }
  return std::nullopt;
}

kovan::Result<uint64_t, TemplateError> positive_integer(const json& object, const char* key) {
  auto v = unsigned_integer(member(object, key));
  // Zero is refused like a missing field, so this reader fits only fields for which zero makes no
  // sense. Transaction fees, which may be zero, are read with `unsigned_integer` directly.
  if (!v.has_value() || *v == 0) return Err(TemplateError::missing_data(key));
  return *v;
}

}  // namespace

std::string TemplateError::display() const {
  switch (kind_) {
    case Kind::Message:
      return text_;
    case Kind::MissingData:
      return fmt::format("Missing data from GBT JSON ({})", key_);
    case Kind::TooManyTransactions:
      return fmt::format("ORVEL Gateway does not support blocks with more than {} transactions",
                         kMaxTemplateTransactions);
  }
  return text_;
}

kovan::Result<Hash32, TemplateError> gbt_hash32(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return Err(TemplateError::missing_data(key));
  const auto& text = v->get_ref<const std::string&>();
  // Requires the full 64 hex characters of a 32-byte hash before decoding. Wrong type, wrong
  // length and bad digits all give the same error, which names the key.
  if (text.size() != 64) return Err(TemplateError::missing_data(key));
  auto hash = kovan::chain::hash_from_hex(text);
  if (!hash.has_value()) return Err(TemplateError::missing_data(key));
  return *hash;
}

kovan::Result<std::string_view, TemplateError> gbt_bounded_str(const json& object, const char* key, size_t min_len,
                                                               size_t max_len) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return Err(TemplateError::missing_data(key));
  const auto& text = v->get_ref<const std::string&>();
  if (text.size() < min_len || text.size() > max_len) return Err(TemplateError::missing_data(key));
  // The view points into the JSON string and is not a copy, so it must not outlive `object`. Both
  // length bounds are inclusive and count characters.
  return std::string_view(text);
}

bool gbt_rules_list_has(const json& object, std::string_view rule) {
  const json* rules = member(object, "rules");
  if (rules == nullptr || !rules->is_array()) return false;
  for (const auto& r : *rules) {
    // The match is exact: "!reduced_data" does not count as "reduced_data". Entries that are not
    // strings are skipped and do not make the list invalid.
    if (r.is_string() && r.get_ref<const std::string&>() == rule) return true;
  }
  return false;
}

std::optional<uint32_t> parse_hex_u32(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  size_t i = 0;
  // A leading plus sign is accepted and takes one of the eight places, so "+1234567" gives
  // 0x01234567. Without it, "1d00ffff" gives 0x1D00FFFF. Eight digits of four bits fill the 32-bit
  // value exactly, so the shifts lose nothing.
  if (text[0] == '+') i = 1;
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    const int d = kovan::hex_digit(text[i]);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<uint32_t>(d);
  }
  return value;
}

bool over_reduced_data_limit(std::span<const uint8_t> script) {
  if (script.empty()) return false;
  // The first byte 0x6a is OP_RETURN, which has its own limit. A script exactly at its limit
  // passes, and an empty one is handled above because it has no first byte.
  const size_t limit = script[0] == 0x6a ? kReducedDataOpReturnLimit : kReducedDataScriptLimit;
  return script.size() > limit;
}

kovan::Result<TemplatePtr, TemplateError> parse_block_template(const json& answer,
                                                               std::span<const uint8_t> payout_script,
                                                               std::optional<uint32_t>& warned_height) {
  auto t = std::make_shared<BlockTemplate>();

  // The height is read before the other fields because the payout script check below needs it for
  // its log line and for `warned_height`.
  auto height = positive_integer(answer, "height");
  if (!height) return Err(height.error());
  t->height = static_cast<uint32_t>(*height);

  t->has_reduced_data_rule = gbt_rules_list_has(answer, "reduced_data");
  if (t->has_reduced_data_rule && over_reduced_data_limit(payout_script)) {
    // An empty optional differs from every height, so the first refusal is always logged. Further
    // templates for the same height are refused without a new line, and a new height logs again.
    if (warned_height != t->height) {
      warned_height = t->height;
      KLOG_ERROR(kTarget,
                 "Pool payout output script is {} bytes, but the node enforces the reduced_data rule for block {}, "
                 "which limits a non-OP_RETURN coinbase output script to {} bytes. Serving no work for this block.",
                 payout_script.size(), t->height, kReducedDataScriptLimit);
    }
    return Err(TemplateError::message(kReducedDataRefusal));
  }

  struct NumberField {
    const char* key;
    uint64_t* into;
  };
  uint64_t height_again = 0;
  uint64_t version = 0;
  const NumberField numbers[] = {
      {"height", &height_again},        {"coinbasevalue", &t->coinbasevalue},
      {"mintime", &t->mintime},         {"sigoplimit", &t->sigoplimit},
      {"curtime", &t->curtime},         {"sizelimit", &t->sizelimit},
      {"weightlimit", &t->weightlimit}, {"version", &version},
  };
  // The table order decides which field the error names when several are bad. All of them must be
  // above zero.
  for (const auto& f : numbers) {
    auto v = positive_integer(answer, f.key);
    if (!v) return Err(v.error());
    *f.into = *v;
  }
  t->version = static_cast<uint32_t>(version);

  auto bits_text = gbt_bounded_str(answer, "bits", 8, 8);
  if (!bits_text) return Err(bits_text.error());

  auto prev_text = gbt_bounded_str(answer, "previousblockhash", 64, 64);
  if (!prev_text) return Err(prev_text.error());
  t->previousblockhash = std::string(*prev_text);

  // The bounds count hex characters, not bytes: the usual 38-byte commitment script is 76
  // characters long. An odd length or a bad digit is left for the decoding step to refuse.
  auto commitment = gbt_bounded_str(answer, "default_witness_commitment", 38, 95);
  if (!commitment) return Err(commitment.error());
  auto commitment_bytes = kovan::from_hex(*commitment);
  if (!commitment_bytes) return Err(TemplateError::missing_data("default_witness_commitment"));
  t->default_witness_commitment = std::move(*commitment_bytes);

  // The length of "bits" was checked earlier but its digits are checked only here, so a bad
  // previous hash length or commitment is reported before a bad digit in "bits".
  auto bits = parse_hex_u32(*bits_text);
  if (!bits) return Err(TemplateError::missing_data("bits"));
  t->bits = *bits;

  auto prev = gbt_hash32(answer, "previousblockhash");
  if (!prev) return Err(prev.error());
  t->prev_hash.bytes = *prev;

  t->has_blake2b_rule = gbt_rules_list_blake2b(answer);

  const json* txs = member(answer, "transactions");
  if (txs == nullptr || !txs->is_array()) return Err(TemplateError::missing_data("transactions"));
  // Checked before anything is reserved or decoded, so an oversized list costs no further work.
  if (txs->size() > kMaxTemplateTransactions) return Err(TemplateError::too_many_transactions());
  t->transactions.reserve(txs->size());

  uint64_t fees = 0, weight = 0, bytes = 0, sigops = 0;
  for (const auto& tx : *txs) {
    auto txid = gbt_hash32(tx, "txid");
    if (!txid) return Err(txid.error());
    auto hash = gbt_hash32(tx, "hash");
    if (!hash) return Err(hash.error());

    auto fee = unsigned_integer(member(tx, "fee"));
    // A missing fee refuses the whole template, since counting it as zero would make the fee total
    // wrong. The upper bound keeps each fee within a signed 64-bit amount.
    if (!fee.has_value() || *fee > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Err(TemplateError::message(kMissingFeeRefusal));
    }
    // Unlike the fee, sigops and weight are optional: a missing or unusable value adds zero to the
    // totals.
    const uint64_t tx_sigops = unsigned_integer(member(tx, "sigops")).value_or(0);
    const uint64_t tx_weight = unsigned_integer(member(tx, "weight")).value_or(0);

    const json* data = member(tx, "data");
    if (data == nullptr || !data->is_string()) return Err(TemplateError::missing_data("data"));
    auto raw = kovan::from_hex(data->get_ref<const std::string&>());
    if (!raw) return Err(TemplateError::missing_data("data"));

    // Fees feed the coinbase value: a sum that cannot be represented must
    // not wrap into a small number.
    fees = kovan::saturating_add(fees, *fee);
    weight += tx_weight;
    // The size must be read before the bytes are moved into the template below, because the
    // moved-from buffer no longer holds them.
    bytes += raw->size();
    sigops += tx_sigops;
    t->transactions.push_back(TemplateTx{std::move(*raw), *txid, *hash});
  }
  t->total_fees = fees;
  t->total_weight = static_cast<uint32_t>(weight);
  t->total_bytes = static_cast<uint32_t>(bytes);
  t->total_sigops = static_cast<uint32_t>(sigops);
  return TemplatePtr(std::move(t));
}

}  // namespace kovan_gateway

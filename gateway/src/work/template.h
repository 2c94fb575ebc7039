// Block templates: one checked answer of the node's "getblocktemplate" as the
// gateway keeps it, and the strict parse that makes it.
//
// A template that cannot be fully understood is refused as a whole: every
// number the gateway needs must be an unsigned JSON integer (5.0, "5" or -5
// count as missing), every hash and transaction strict hexadecimal. The
// refusal's display text is what the template loop logs and shows.
//
// `BlockTemplate` is built once, then shared read-only through
// std::shared_ptr<const BlockTemplate> by the template loop, every job built
// from it, the coinbaser, block submission and the pool's validation
// requests; it is never changed, so any thread may read it without a lock.
// The parse functions are pure apart from the one reduced_data error line.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/hash.h"
#include "chain/header.h"
#include "util/hex.h"
#include "util/result.h"

namespace kovan_gateway {

using Hash32 = kovan::chain::Hash32;

// The most transactions a template may carry besides the coinbase, so that a
// block's transaction count (coinbase included) fits 16 bits.
inline constexpr size_t kMaxTemplateTransactions = 16383;

// The coinbase output script limits of the reduced_data rule.
inline constexpr size_t kReducedDataScriptLimit = 34;
inline constexpr size_t kReducedDataOpReturnLimit = 83;

struct TemplateTx {
  kovan::Bytes data;  // the raw transaction, written unchanged into blocks
  Hash32 txid{};      // internal order; the merkle branch is built from these
  Hash32 hash{};      // witness id, internal order; the pool's short ids use it
};

struct BlockTemplate {
  uint32_t height = 0;                // low 32 bits of the number read
  std::string previousblockhash;      // exactly as the node wrote it
  kovan::chain::BlockHash prev_hash;  // the same in internal order
  uint32_t version = 0;               // low 32 bits of the number read
  uint32_t bits = 0;
  uint64_t curtime = 0;
  uint64_t mintime = 0;
  uint64_t coinbasevalue = 0;  // subsidy plus all fees, in satoshis
  uint64_t sigoplimit = 0;
  uint64_t sizelimit = 0;
  uint64_t weightlimit = 0;
  kovan::Bytes default_witness_commitment;  // the commitment output script
  std::vector<TemplateTx> transactions;     // node order, at most kMaxTemplateTransactions
  uint64_t total_fees = 0;                  // saturates instead of wrapping
  uint32_t total_weight = 0;                // low 32 bits of the 64-bit sum
  uint32_t total_bytes = 0;
  uint32_t total_sigops = 0;
  bool has_blake2b_rule = false;
  bool has_reduced_data_rule = false;
};

using TemplatePtr = std::shared_ptr<const BlockTemplate>;

// Why a template was refused.
class TemplateError {
 public:
  enum class Kind : uint8_t { Message, MissingData, TooManyTransactions };

  static TemplateError message(std::string text) { return TemplateError(Kind::Message, std::move(text), ""); }
  // `key` is a static text (a JSON key).
  static TemplateError missing_data(const char* key) { return TemplateError(Kind::MissingData, {}, key); }
  static TemplateError too_many_transactions() { return TemplateError(Kind::TooManyTransactions, {}, ""); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // Message only
  std::string_view key() const { return key_; }      // MissingData only
  std::string display() const;
  bool operator==(const TemplateError& o) const { return kind_ == o.kind_ && text_ == o.text_ && key_ == o.key_; }

 private:
  TemplateError(Kind kind, std::string text, std::string_view key) : kind_(kind), text_(std::move(text)), key_(key) {}
  Kind kind_;
  std::string text_;
  std::string_view key_;
};

inline constexpr const char* kReducedDataRefusal = "payout script over the reduced_data limit";
inline constexpr const char* kMissingFeeRefusal =
    "Missing or unknown fee in a GBT transaction; the coinbase value cannot be derived without it";

// Parses one getblocktemplate result. `payout_script` is the script the
// caller will pay for this fetch; `warned_height` remembers the height whose
// reduced_data error line was logged, so it is logged once per height.
kovan::Result<TemplatePtr, TemplateError> parse_block_template(const nlohmann::ordered_json& answer,
                                                               std::span<const uint8_t> payout_script,
                                                               std::optional<uint32_t>& warned_height);

// The member `key` as a 64-digit hash text in display order, returned in
// internal order; else MissingData (key).
kovan::Result<Hash32, TemplateError> gbt_hash32(const nlohmann::ordered_json& object, const char* key);

// The member `key` as a string of min_len..max_len bytes; else MissingData.
kovan::Result<std::string_view, TemplateError> gbt_bounded_str(const nlohmann::ordered_json& object, const char* key,
                                                               size_t min_len, size_t max_len);

// "rules" is an array holding the text `rule` (byte for byte).
bool gbt_rules_list_has(const nlohmann::ordered_json& object, std::string_view rule);
inline bool gbt_rules_list_blake2b(const nlohmann::ordered_json& object) {
  return gbt_rules_list_has(object, "!blake2b");
}

// Eight hexadecimal digits of either case (or "+" and seven digits); none for
// anything else.
std::optional<uint32_t> parse_hex_u32(std::string_view text);

// Whether a coinbase output script breaks the reduced_data rule: non-empty
// and longer than 83 bytes for an OP_RETURN script, 34 bytes otherwise.
bool over_reduced_data_limit(std::span<const uint8_t> script);

}  // namespace kovan_gateway

// The mining messages of the pool link: the plaintexts of channel frames of
// type 5, whose first byte is the mining kind. Encoders for what the
// gateway sends (coinbaser requests, shares) and decoders for what the pool
// sends (coinbaser responses, share responses, pool configurations,
// migration requests, anti-block-withholding messages), with the small
// readers the validation requests share.
//
// Integers are little-endian; texts are decoded as UTF-8 with each invalid
// sequence replaced by U+FFFD. A decoder takes its payload with or without
// the leading kind byte. Pure functions: no state, no locks; only the two
// conversions into PoolParams log (a rounded minimum difficulty). Safe for
// concurrent use. Texts decoded here (tags, hosts) come from the pool: a log
// line shows them through kovan::escape_control.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "chain/hash.h"
#include "chain/header.h"
#include "util/result.h"
#include "work/pool_records.h"
#include "work/selection.h"

namespace kovan_gateway::orvel {

using Bytes = std::vector<uint8_t>;

// Mining kinds.
inline constexpr uint8_t kKindCoinbaserRequest = 0x10;
inline constexpr uint8_t kKindCoinbaserResponse = 0x11;
inline constexpr uint8_t kKindShare = 0x27;
inline constexpr uint8_t kKindValidation = 0x50;
inline constexpr uint8_t kKindShareResponse = 0x8F;
inline constexpr uint8_t kKindPoolConfiguration = 0x99;
inline constexpr uint8_t kKindMigration = 0xA4;
inline constexpr uint8_t kKindAbwReceipt = 0xA5;
inline constexpr uint8_t kKindAbwActivation = 0xA6;
inline constexpr uint8_t kKindAbwIgnored = 0xA7;
inline constexpr uint8_t kKindAbwAssignment = 0xA8;
inline constexpr uint8_t kKindAbwReveal = 0xA9;
inline constexpr uint8_t kKindBlocknotify = 0xF9;

inline constexpr uint8_t kTerminator = 0xFE;

// ---- Field readers (shared with the validation requests) ----

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  size_t left() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }
  // The next n bytes, or none (nothing taken) when fewer are left.
  std::optional<std::span<const uint8_t>> take(size_t n) {
    if (n > left()) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// A field that the payload ended before.
struct FieldError {
  std::string field;
  bool operator==(const FieldError&) const = default;
};

kovan::Result<uint8_t, FieldError> read_u8_field(Reader& r, std::string_view field);
kovan::Result<uint16_t, FieldError> read_u16_field(Reader& r, std::string_view field);
kovan::Result<std::span<const uint8_t>, FieldError> take_bytes_field(Reader& r, size_t n, std::string_view field);

// Two 32-bit words as one u64, the first as the low half.
uint64_t pack_u32_pair(uint32_t low, uint32_t high);
// The two 32-bit halves of 8 bytes: bytes 0-3 and bytes 4-7, little-endian.
std::pair<uint32_t, uint32_t> share_header_words(const std::array<uint8_t, 8>& bytes);

// The payload without its kind byte when it starts with `kind`.
std::span<const uint8_t> strip_kind(std::span<const uint8_t> payload, uint8_t kind);

// Cuts a text to at most `max` bytes at a UTF-8 character boundary.
std::string_view cut_at_char_boundary(std::string_view text, size_t max);

// ---- Coinbaser (0x10 out, 0x11 in) ----

// Always 42 bytes: 0x10, the value, the previous block hash (internal
// order), 0xFE.
Bytes encode_coinbaser_request(uint64_t sats, const kovan::chain::BlockHash& prev_hash);
std::optional<CoinbaserSplit> parse_coinbaser_response(std::span<const uint8_t> payload);

// ---- Share submission (0x27 out) ----

struct ShareJobSection {
  kovan::chain::BlockHash prev_hash;
  uint16_t marker_offset = 0;  // of the full coinbase
  uint32_t bits = 0;
  uint8_t split_id = 0;
  uint32_t height = 0;
  uint64_t coinbasevalue = 0;
  uint32_t tx_count = 0;  // the coinbase not counted
  uint32_t total_weight = 0;
  uint32_t total_bytes = 0;
  uint32_t total_sigops = 0;
  std::vector<kovan::chain::Hash32> merkle_branch;  // at most 24
};

struct ShareCoinbaseSection {
  Bytes coinb1;
  Bytes coinb2;
};

struct ShareSubmission {
  uint8_t slot = 0;
  uint8_t selection = kSelectionFull;
  bool block = false;
  bool n_job = false;
  bool q_job = false;
  uint8_t exponent = 0;
  kovan::chain::MinerWord8 miner_time{};  // section 0x03's order: header bytes 152-155, then 148-151
  kovan::chain::MinerWord8 nonce{};       // header bytes 140-147
  uint32_t version = 0;                   // the template's; bit 31 is set on the wire
  std::array<uint8_t, 12> extranonce_tail{};
  std::string username;        // cut at a NUL byte and to 384 bytes on the wire
  bool time_adjusted = false;  // bit 2 of the header's flags byte; never set for shares
  uint32_t template_time = 0;  // section 0x04
  std::optional<ShareJobSection> job;
  std::optional<ShareCoinbaseSection> coinbase;
  std::optional<uint8_t> abw_slot;
};

Bytes encode_share_submission(const ShareSubmission& share);

// The extranonce's last 12 bytes when its first four are zero.
std::optional<std::array<uint8_t, 12>> share_extranonce_tail(const kovan::chain::Extranonce& extranonce);

struct ShareTimeFields {
  kovan::chain::MinerWord8 miner_time{};
  kovan::chain::MinerWord8 nonce{};
  uint32_t template_time = 0;  // the adjusted template time
};
ShareTimeFields share_time_fields(const kovan::chain::ShareHeader& header);

// ---- Share response (0x8F in) ----

enum class ShareRejectReason : uint16_t {
  BadJobId = 10,
  BadCoinbaseId = 11,
  BadExtranonceSize = 12,
  BadTarget = 13,
  BadUsername = 14,
  BadCoinbaserId = 15,
  BadMerkleCount = 16,
  CoinbaseTooLarge = 17,
  CoinbaseMissing = 18,
  TargetMismatch = 19,
  HashNotZero = 20,
  HighHash = 21,
  CoinbaseIdMismatch = 22,
  BadNtime = 23,
  BadVersion = 24,
  StaleBlock = 25,
  BadCoinbase = 26,
  BadCoinbaseOutputs = 27,
  MissingPoolTag = 28,
  DuplicateWork = 29,
  Other = 30,
  BadBlake2bSection = 40,
  HeaderFieldMismatch = 41,
  HeaderMerkleMismatch = 42,
  NoSplit = 43,
  BadAbwSlot = 44,
};

std::optional<ShareRejectReason> share_reject_reason(uint16_t code);
std::string_view reject_reason_name(ShareRejectReason reason);

struct ShareVerdict {
  enum class Kind : uint8_t { Accepted, AcceptedTentatively, Rejected, RejectedCode };
  Kind kind = Kind::Accepted;
  uint16_t code = 0;  // Rejected and RejectedCode
  std::optional<ShareRejectReason> reason() const;
  bool operator==(const ShareVerdict&) const = default;
};

struct ShareResponse {
  ShareVerdict verdict;
  uint32_t nonce = 0;
  uint8_t job = 0;
  uint8_t exponent = 0;  // 0xFF: the pool's minimum difficulty
  std::optional<std::pair<uint8_t, kovan::chain::Hash32>> abw;
  bool operator==(const ShareResponse&) const = default;
};

std::optional<ShareResponse> parse_share_response(std::span<const uint8_t> payload);

// ---- Pool configuration (0x99 in) ----

struct PoolConfigurationV1 {
  Bytes payout_script;
  std::string tag;
  uint64_t min_diff = 0;
  uint32_t prime_id = 0;
  bool operator==(const PoolConfigurationV1&) const = default;
};

struct PoolConfigurationV3 {
  Bytes payout_script;
  uint64_t prime_id = 0;
  std::array<uint8_t, 40> resume_record{};
  std::string tag;
  uint64_t min_diff = 0;
  bool abw_disabled = false;
  bool trailer = false;
  bool operator==(const PoolConfigurationV3&) const = default;
};

std::optional<PoolConfigurationV1> parse_pool_configuration_v1(std::span<const uint8_t> payload);
std::optional<PoolConfigurationV3> parse_pool_configuration_v3(std::span<const uint8_t> payload);

// The smallest power of two not below d (0 stays 0, 2^63 at most).
uint64_t round_min_diff(uint64_t d);
// The configuration in force; a minimum difficulty that is not a power of
// two is rounded up with a warning (target "kovan_gateway::orvel").
PoolParams pool_params_from_v1(const PoolConfigurationV1& config);
PoolParams pool_params_from_v3(const PoolConfigurationV3& config);

// ---- Migration request (0xA4 in) ----

struct MigrationReturn {
  bool operator==(const MigrationReturn&) const = default;
};
struct MigrationTarget {
  std::string host;
  uint16_t port = 0;
  std::array<uint8_t, 32> sign_key{};
  std::array<uint8_t, 32> box_key{};
  bool operator==(const MigrationTarget&) const = default;
};
using MigrationRequest = std::variant<MigrationReturn, MigrationTarget>;

std::optional<MigrationRequest> parse_migration_request(std::span<const uint8_t> payload);

// ---- Anti-block-withholding (0xA5, 0xA6, 0xA8, 0xA9 in) ----

struct AbwError {
  enum class Kind : uint8_t { Truncated, BadRevision, UnknownFlags, SlotOutOfRange, MissingTerminator };
  Kind kind;
  std::string field;  // Truncated
  uint8_t value = 0;  // BadRevision, UnknownFlags, SlotOutOfRange
  std::string text() const;
  bool operator==(const AbwError&) const = default;
};

struct AbwCandidateReceipt {
  uint8_t slot = 0;
  kovan::chain::Hash32 pow_hash{};
  bool operator==(const AbwCandidateReceipt&) const = default;
};
struct AbwActivation {
  uint8_t slot = 0;
  bool operator==(const AbwActivation&) const = default;
};
struct AbwAssignment {
  bool active = false;
  uint8_t slot = 0;
  kovan::chain::Hash32 key_hash{};
  bool operator==(const AbwAssignment&) const = default;
};
struct AbwReveal {
  uint8_t slot = 0;
  std::array<uint8_t, 16> xor_key{};
  bool operator==(const AbwReveal&) const = default;
};

kovan::Result<AbwCandidateReceipt, AbwError> parse_abw_candidate_receipt(std::span<const uint8_t> payload);
kovan::Result<AbwActivation, AbwError> parse_abw_activation(std::span<const uint8_t> payload);
kovan::Result<AbwAssignment, AbwError> parse_abw_assignment(std::span<const uint8_t> payload);
kovan::Result<AbwReveal, AbwError> parse_abw_reveal(std::span<const uint8_t> payload);

}  // namespace kovan_gateway::orvel

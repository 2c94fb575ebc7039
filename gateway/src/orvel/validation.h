// Answers to the pool's validation requests (mining kind 0x50): for one of
// its job slots the pool asks what the job there contains: a compact list
// of short transaction ids, some or all raw transactions, or the raw parent
// block the job builds on. Answers come from the job-slot table and, for the
// parent block, from the node.
//
// Thread-safety: runs on the "orvel" thread inside the session loop. The
// job-slot table lock is taken only inside `OrvelShared::job_slot`; jobs and
// templates are immutable and read without locks. The encoders and hash
// helpers are pure and safe anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/hash.h"
#include "orvel/client/identity.h"
#include "orvel/shared.h"
#include "rpc/rpc_client.h"

namespace kovan_gateway::orvel {

inline constexpr uint8_t kRequestShortIds = 0x10;
inline constexpr uint8_t kRequestTransactionsByIndex = 0x11;
inline constexpr uint8_t kRequestAllTransactions = 0x12;
inline constexpr uint8_t kRequestParentBlock = 0x14;
inline constexpr uint8_t kReplyTypeOffset = 0x80;

// Status codes of the transaction-list replies.
inline constexpr uint8_t kValidationSuccess = 0x01;
inline constexpr uint8_t kValidationEmptySlot = 0xF0;
inline constexpr uint8_t kValidationTooManyTransactions = 0xF2;
inline constexpr uint8_t kValidationBeyondTable = 0xF3;
inline constexpr uint8_t kValidationMalformed = 0xF4;

// The largest parent block a reply carries.
inline constexpr size_t kMaxParentBlock = 4'194'262;

// The status of a parent-block reply.
struct ValidationStatus {
  enum class Kind : uint8_t { Success, JobMismatch, Busy, Unavailable, RpcFailed, Unknown };
  Kind kind = Kind::Success;
  uint8_t raw = 0;  // Unknown only

  static ValidationStatus of(Kind k) { return ValidationStatus{k, 0}; }
  uint8_t code() const;
  // The variant's name as the log shows it ("JobMismatch", "Unknown(19)").
  std::string name() const;
  bool operator==(const ValidationStatus&) const = default;
};

using ShortIdKey = std::array<uint8_t, 16>;

// The published SipHash-2-4 of `data` under a 16-byte key.
uint64_t siphash24(const ShortIdKey& key, std::span<const uint8_t> data);
// The first 16 bytes of both signing keys and the shared mask, XORed.
ShortIdKey short_id_key(std::span<const uint8_t, 16> gateway_sign, std::span<const uint8_t, 16> pool_sign);
ShortIdKey short_id_key(const kovan::orvel::Key32& gateway_sign_public, const Key32& pool_sign_public);
// The low 48 bits of SipHash-2-4 over a 32-byte witness id.
uint64_t short_id(const ShortIdKey& key, const kovan::chain::Hash32& wtxid);
// The shared starting value XORed with every witness id, as four
// little-endian 64-bit words.
kovan::chain::Hash32 fold_wtxids(std::span<const kovan::chain::Hash32> wtxids);

// Reply layouts. A non-success status carries nothing after the four lead
// bytes; the parent-block reply always carries the hash and the block.
Bytes encode_short_id_reply(uint8_t slot, uint8_t status, std::span<const uint64_t> ids,
                            const kovan::chain::Hash32& fold);
Bytes encode_transactions_reply(uint8_t reply_type, uint8_t slot, uint8_t status,
                                std::span<const std::span<const uint8_t>> transactions);
Bytes encode_parent_block_reply(uint8_t slot, ValidationStatus status, std::span<const uint8_t, 32> hash,
                                std::span<const uint8_t> block);

// The raw parent block from the node ("getblock" with verbosity 0).
std::pair<ValidationStatus, Bytes> fetch_parent_block(const std::optional<kovan::rpc::RpcClient>& node,
                                                      const std::string& previous_block_hash);

// The answer to one request (the whole mining payload, kind byte included),
// or none when it gets no answer.
std::optional<Bytes> handle_validation_request(OrvelShared& shared, const SessionSettings& settings,
                                               const kovan::orvel::Identity& identity,
                                               std::span<const uint8_t> payload);

// "Some(3)" or "None", as the request log lines show an optional slot.
std::string optional_byte_text(std::optional<uint8_t> value);

}  // namespace kovan_gateway::orvel

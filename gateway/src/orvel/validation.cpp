/*
 * Answers a pool's questions about the job in one of its slots. The handler reads the request type
 * and slot, looks the job up in the shared table and picks an encoder, which writes the reply as
 * four lead bytes and a body. Transaction lists and short ids come from the job's template, while
 * the parent block is fetched from the node during the call. A failed lookup becomes a status in
 * the reply; some malformed, unknown or oversized requests get no reply at all.
 */
#include "orvel/validation.h"

#include <fmt/format.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "orvel/client/client.h"
#include "orvel/constants.h"
#include "util/hex.h"
#include "util/log.h"

namespace kovan_gateway::orvel {

namespace {

constexpr const char* kTarget = "kovan_gateway::orvel::validation";

// Low byte first: 0x1234 is written as 34 12.
void put_u16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Starts at the highest byte and shifts down, so the result is the same on any host byte order.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Bytes lead(uint8_t reply_type, uint8_t slot, uint8_t status) {
  return Bytes{kKindValidation, reply_type, slot, status};
}

// The size of a transaction-list reply: the lead, the count, each
// transaction with its 3-byte length, the terminator.
uint64_t transactions_reply_size(const BlockTemplate& tmpl, std::span<const uint16_t> indexes) {
  // The fixed part is 4 lead bytes, 2 for the count and 1 terminator. The indexes must already be
  // checked against the template, as they are used here without a range check.
  uint64_t size = 4 + 2 + 1;
  for (uint16_t i : indexes) size += 3 + tmpl.transactions[i].data.size();
  return size;
}

}  // namespace

// Only `Unknown` carries its own byte in `raw`; the other kinds have a fixed code and ignore it.
uint8_t ValidationStatus::code() const {
  switch (kind) {
    case Kind::Success:
      return 0x01;
    case Kind::JobMismatch:
      return 0xF0;
    case Kind::Busy:
      return 0xF6;
    case Kind::Unavailable:
      return 0xF7;
    case Kind::RpcFailed:
      return 0xF8;
    case Kind::Unknown:
      return raw;
  }
  return raw;
}

std::string ValidationStatus::name() const {
  switch (kind) {
    case Kind::Success:
      return "Success";
    case Kind::JobMismatch:
      return "JobMismatch";
    case Kind::Busy:
      return "Busy";
    case Kind::Unavailable:
      return "Unavailable";
    case Kind::RpcFailed:
      return "RpcFailed";
    case Kind::Unknown:
      return fmt::format("Unknown({})", raw);
  }
  return "Unknown";
}

uint64_t siphash24(const ShortIdKey& key, std::span<const uint8_t> data) {
  static_assert(crypto_shorthash_siphash24_KEYBYTES == 16 && crypto_shorthash_siphash24_BYTES == 8);
  // libsodium has to be initialised before its functions are used, and doing it here spares each
  // caller from remembering.
  kovan::orvel::ensure_sodium();
  uint8_t out[8];
  crypto_shorthash_siphash24(out, data.data(), data.size(), key.data());
  return le64(out);
}

ShortIdKey short_id_key(std::span<const uint8_t, 16> gateway_sign, std::span<const uint8_t, 16> pool_sign) {
  ShortIdKey key;
  // XOR makes the order of the two signing keys irrelevant: both ends get the same key whichever
  // one they put first.
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = uint8_t(gateway_sign[i] ^ pool_sign[i] ^ kOrvelShortIdKeyMask[i]);
  }
  return key;
}

ShortIdKey short_id_key(const kovan::orvel::Key32& gateway_sign_public, const Key32& pool_sign_public) {
  return short_id_key(std::span<const uint8_t, 16>(gateway_sign_public.data(), 16),
                      std::span<const uint8_t, 16>(pool_sign_public.data(), 16));
}

uint64_t short_id(const ShortIdKey& key, const kovan::chain::Hash32& wtxid) {
  // The mask keeps 48 bits because the reply gives each id 6 bytes on the wire.
  return siphash24(key, wtxid) & ((uint64_t(1) << 48) - 1);
}

// XOR makes the fold independent of order, and an id that appears twice cancels itself out. With
// no ids the result is the starting value unchanged.
kovan::chain::Hash32 fold_wtxids(std::span<const kovan::chain::Hash32> wtxids) {
  uint64_t words[4];
  for (int w = 0; w < 4; ++w) words[w] = le64(kOrvelWtxidFoldStart + 8 * w);
  for (const auto& h : wtxids) {
    for (int w = 0; w < 4; ++w) words[w] ^= le64(h.data() + 8 * w);
  }
  kovan::chain::Hash32 out;
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 8; ++i) out[8 * w + i] = uint8_t(words[w] >> (8 * i));
  }
  return out;
}

Bytes encode_short_id_reply(uint8_t slot, uint8_t status, std::span<const uint64_t> ids,
                            const kovan::chain::Hash32& fold) {
  Bytes out = lead(kRequestShortIds + kReplyTypeOffset, slot, status);
  if (status != kValidationSuccess) return out;
  put_u16(out, uint16_t(ids.size()));
  // An empty list ends right after its zero count, 6 bytes in all, with neither fold nor
  // terminator.
  if (ids.empty()) return out;
  // Six bytes for each id, then 32 for the fold and 1 for the terminator.
  out.reserve(out.size() + 6 * ids.size() + 33);
  for (uint64_t id : ids) {
    for (int i = 0; i < 6; ++i) out.push_back(uint8_t(id >> (8 * i)));
  }
  out.insert(out.end(), fold.begin(), fold.end());
  out.push_back(kTerminator);
  return out;
}

Bytes encode_transactions_reply(uint8_t reply_type, uint8_t slot, uint8_t status,
                                std::span<const std::span<const uint8_t>> transactions) {
  Bytes out = lead(reply_type, slot, status);
  if (status != kValidationSuccess) return out;
  // The 3 covers the 2-byte count and the terminator. Unlike the short-id reply, a successful
  // empty list here still ends with the terminator.
  size_t size = out.size() + 3;
  for (auto tx : transactions) size += 3 + tx.size();
  out.reserve(size);
  put_u16(out, uint16_t(transactions.size()));
  for (auto tx : transactions) {
    // The length takes 3 bytes, low byte first: 300 bytes is written as 2C 01 00.
    for (int i = 0; i < 3; ++i) out.push_back(uint8_t(tx.size() >> (8 * i)));
    out.insert(out.end(), tx.begin(), tx.end());
  }
  out.push_back(kTerminator);
  return out;
}

// The layout is the same whatever the status. Without a block the length field is 0 and the reply
// is 41 bytes: 4 lead, 32 hash, 4 length and 1 terminator.
Bytes encode_parent_block_reply(uint8_t slot, ValidationStatus status, std::span<const uint8_t, 32> hash,
                                std::span<const uint8_t> block) {
  Bytes out = lead(kRequestParentBlock + kReplyTypeOffset, slot, status.code());
  out.reserve(out.size() + 32 + 4 + block.size() + 1);
  out.insert(out.end(), hash.begin(), hash.end());
  put_u32(out, uint32_t(block.size()));
  out.insert(out.end(), block.begin(), block.end());
  out.push_back(kTerminator);
  return out;
}

// A missing node or a failed call gives `Unavailable`; an answer that arrives but cannot be used
// as a block gives `RpcFailed`. The bytes are empty unless the status is `Success`.
std::pair<ValidationStatus, Bytes> fetch_parent_block(const std::optional<kovan::rpc::RpcClient>& node,
                                                      const std::string& previous_block_hash) {
  using K = ValidationStatus::Kind;
  if (!node) return {ValidationStatus::of(K::Unavailable), {}};
  // Verbosity 0 makes the node return the block as one hex string, not as a JSON object.
  auto answer = node->call("getblock", nlohmann::ordered_json::array({previous_block_hash, 0}));
  if (!answer) {
    KLOG_WARN(kTarget, "getblock for the parent fetch failed: {}", answer.error().display());
    return {ValidationStatus::of(K::Unavailable), {}};
  }
  if (!answer->is_string()) return {ValidationStatus::of(K::RpcFailed), {}};
  // A reference avoids copying a string that can run to about 8.4 million characters for the
  // largest block; it is valid as long as `answer` lives.
  const std::string& text = answer->get_ref<const std::string&>();
  // Refuse an over-long answer before decoding it.
  if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > kMaxParentBlock) {
    return {ValidationStatus::of(K::RpcFailed), {}};
  }
  auto block = kovan::from_hex(text);
  if (!block) return {ValidationStatus::of(K::RpcFailed), {}};
  return {ValidationStatus::of(K::Success), std::move(*block)};
}

std::string optional_byte_text(std::optional<uint8_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::optional<Bytes> handle_validation_request(OrvelShared& shared, const SessionSettings& settings,
                                               const kovan::orvel::Identity& identity,
                                               std::span<const uint8_t> payload) {
  // Byte 0 is the message kind and byte 1 the request type, so a shorter payload names no request
  // to answer.
  if (payload.size() <= 1) return std::nullopt;
  const uint8_t type = payload[1];

  // The job lookup: the job, or the echoed slot byte and the failure status.
  std::optional<uint8_t> request_slot;
  JobPtr job;
  // These defaults hold when the request ends before its slot byte: a list request of just two
  // bytes is answered with slot 0xFF and the malformed status 0xF4.
  uint8_t echo = 0xFF;
  uint8_t lookup_status = kValidationMalformed;
  if (payload.size() > 2) {
    request_slot = payload[2];
    auto found = shared.job_slot(payload[2]);
    if (found) {
      job = std::move(found.value());
    } else {
      echo = found.error().slot_byte;
      // The two lookup failures stay distinct for the pool: an empty slot gives 0xF0, a slot
      // outside the table 0xF3.
      switch (found.error().reason) {
        case JobSlotError::Reason::Empty:
          lookup_status = kValidationEmptySlot;
          break;
        case JobSlotError::Reason::BeyondTable:
          lookup_status = kValidationBeyondTable;
          break;
      }
    }
  }

  switch (type) {
    case kRequestTransactionsByIndex:
    case kRequestAllTransactions: {
      // The reply type is the request type plus 0x80, so 0x11 is answered as 0x91 and 0x12 as
      // 0x92.
      const uint8_t reply_type = uint8_t(type + kReplyTypeOffset);
      const char* what = type == kRequestTransactionsByIndex ? "transactions" : "the block transactions";
      auto reply_error = [&](uint8_t slot, uint8_t status) {
        KLOG_INFO(kTarget, "pool requested {} of job {}: sending {}", what, optional_byte_text(request_slot), 0);
        return encode_transactions_reply(reply_type, slot, status, {});
      };
      if (!job) return reply_error(echo, lookup_status);
      // The reference stays valid because `job` holds the job for the whole call, even if a newer
      // one takes over its slot meanwhile.
      const BlockTemplate& tmpl = job->tmpl();
      const size_t n = tmpl.transactions.size();
      std::vector<uint16_t> indexes;
      if (type == kRequestAllTransactions) {
        indexes.resize(n);
        for (size_t i = 0; i < n; ++i) indexes[i] = uint16_t(i);
      } else {
        // A job was found, so the slot byte was there and the payload has at least 3 bytes; the
        // subspan may be empty but cannot start past the end.
        Reader r(payload.subspan(3));
        auto count = read_u16_field(r, "index count");
        // Everything is checked before any index is read: a count of 3 needs 6 more bytes. Extra
        // bytes after the indexes are ignored. The count may not exceed the number of
        // transactions, though the same index may repeat within it.
        if (!count || *count == 0 || *count > n || r.left() < 2 * size_t(*count)) {
          return reply_error(job->slot, kValidationMalformed);
        }
        indexes.reserve(*count);
        for (uint16_t i = 0; i < *count; ++i) {
          // The length check above guarantees that this read succeeds, so the result is used
          // without a test.
          uint16_t index = *read_u16_field(r, "index");
          // One index out of range rejects the whole request; no partial list is sent.
          if (index >= n) return reply_error(job->slot, kValidationMalformed);
          indexes.push_back(index);
        }
      }
      // A request may name the largest transaction again and again: add up
      // the reply first, and send nothing (as for any message too large for
      // a frame) rather than build gigabytes that could never be sent.
      const uint64_t size = transactions_reply_size(tmpl, indexes);
      if (size + 1 > kovan::orvel::kMaxChannelPlaintext) {
        KLOG_INFO(kTarget, "pool requested {} of job {}: sending {}", what, optional_byte_text(request_slot), 0);
        KLOG_ERROR(kTarget, "mining message of {} bytes exceeds the protocol limit; not sent", size + 1 + 16);
        return std::nullopt;
      }
      // These spans refer to the template's own bytes, so the transactions are copied only once,
      // into the reply.
      std::vector<std::span<const uint8_t>> txs;
      txs.reserve(indexes.size());
      for (uint16_t i : indexes) txs.emplace_back(tmpl.transactions[i].data);
      KLOG_INFO(kTarget, "pool requested {} of job {}: sending {}", what, optional_byte_text(request_slot), txs.size());
      return encode_transactions_reply(reply_type, job->slot, kValidationSuccess, txs);
    }
    case kRequestShortIds: {
      KLOG_INFO(kTarget, "pool requested the short transaction list of job {}", optional_byte_text(request_slot));
      if (!job) return encode_short_id_reply(echo, lookup_status, {}, {});
      const BlockTemplate& tmpl = job->tmpl();
      // Too many transactions has its own status, so the pool can tell it from a bad request. The
      // check comes before any hashing.
      if (tmpl.transactions.size() > kMaxTemplateTransactions) {
        return encode_short_id_reply(job->slot, kValidationTooManyTransactions, {}, {});
      }
      // The key depends on both the gateway's and the pool's signing keys, so the same transaction
      // has different short ids with another pool.
      const ShortIdKey key = short_id_key(identity.sign_public, settings.pool_sign_key);
      std::vector<uint64_t> ids;
      std::vector<kovan::chain::Hash32> wtxids;
      ids.reserve(tmpl.transactions.size());
      wtxids.reserve(tmpl.transactions.size());
      for (const auto& tx : tmpl.transactions) {
        // Ids follow the template's order, so an id's position in the reply is the index to use
        // when requesting that transaction by index.
        ids.push_back(short_id(key, tx.hash));
        wtxids.push_back(tx.hash);
      }
      return encode_short_id_reply(job->slot, kValidationSuccess, ids, fold_wtxids(wtxids));
    }
    case kRequestParentBlock: {
      // Exactly 35 bytes: kind, type and slot, then a 32-byte hash. Any other length gets no
      // reply, whereas the transaction lists answer malformed requests with a status.
      if (payload.size() != 35) {
        KLOG_WARN(kTarget, "malformed parent fetch request ({} bytes)", payload.size());
        return std::nullopt;
      }
      std::span<const uint8_t, 32> hash(payload.data() + 3, 32);
      // This status stands if the slot has no job or the job builds on another block, so both
      // cases look the same to the pool.
      ValidationStatus status = ValidationStatus::of(ValidationStatus::Kind::JobMismatch);
      Bytes block;
      // The node is asked only when the hash matches the job's own parent, so a request cannot
      // fetch an arbitrary block.
      if (job && std::equal(hash.begin(), hash.end(), job->tmpl().prev_hash.bytes.begin())) {
        std::tie(status, block) = fetch_parent_block(shared.node, job->tmpl().previousblockhash);
      }
      KLOG_INFO(kTarget, "pool requested the parent block of job {}: {}, {} bytes", payload[2], status.name(),
                block.size());
      // Echoes the slot byte from the request, not the job's, because there may be no job here.
      return encode_parent_block_reply(payload[2], status, hash, block);
    }
    default:
      KLOG_WARN(kTarget, "unknown validation request {:#04x}", type);
      return std::nullopt;
  }
}

}  // namespace kovan_gateway::orvel

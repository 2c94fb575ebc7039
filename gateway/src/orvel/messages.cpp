/*
 * Turns the gateway's mining messages into bytes and the pool's bytes into checked structures. A
 * decoder first drops an optional kind byte, then reads the fields in wire order, mostly through a
 * Reader that refuses to run past the end; the first unacceptable field ends the decoding, with an
 * empty optional or, for the ABW messages, an error naming the cause. Encoders append to one
 * growing buffer, so the order of their statements is the wire format. Both pool configuration
 * forms end as the same PoolParams, which is where the minimum difficulty is rounded.
 */
#include "orvel/messages.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "util/log.h"
#include "util/saturating.h"
#include "util/utf8_lossy.h"

namespace kovan_gateway::orvel {

using kovan::Err;

namespace {

constexpr const char* kTarget = "kovan_gateway::orvel";
constexpr size_t kMaxUsername = 384;
constexpr size_t kMaxSplitOutputs = CoinbaserSplit::kMaxOutputs;

void put_u16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// Goes from the last byte down, so the first ends up lowest: {0x34, 0x12} gives 0x1234. Callers
// pass at most 8 bytes; with more, the highest would be shifted out.
uint64_t le(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = b.size(); i-- > 0;) v = v << 8 | b[i];
  return v;
}

std::optional<uint64_t> take_le(Reader& r, size_t n) {
  auto b = r.take(n);
  if (!b) return std::nullopt;
  return le(*b);
}

// A field after its one-byte length, which must lie in min..max.
std::optional<std::span<const uint8_t>> take_counted(Reader& r, uint8_t min, uint8_t max) {
  // Both bounds are inclusive. On an unacceptable length the length byte is already consumed, so a
  // caller has to give up on the message and not try another reading.
  auto len = r.take(1);
  if (!len || (*len)[0] < min || (*len)[0] > max) return std::nullopt;
  return r.take((*len)[0]);
}

std::string text_of(std::span<const uint8_t> b) {
  return kovan::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Copies N bytes without checking the size, so the caller must have established that b holds at
// least that many.
template <size_t N>
std::array<uint8_t, N> to_array(std::span<const uint8_t> b) {
  std::array<uint8_t, N> out{};
  std::copy_n(b.begin(), N, out.begin());
  return out;
}

// The username as the share message carries it: up to its first NUL (the
// message's terminator) and at most 384 bytes, not splitting a character.
std::string_view wire_username(std::string_view name) {
  // Without a NUL, find gives npos and substr keeps the whole name. The NUL cut comes first, so
  // the size limit applies only to what would be sent.
  return cut_at_char_boundary(name.substr(0, name.find('\0')), kMaxUsername);
}

Err<AbwError> abw_truncated(std::string_view field) {
  return Err(AbwError{AbwError::Kind::Truncated, std::string(field)});
}

// The checks every ABW message shares, in field order: revision first, the
// terminator last with nothing after it.
kovan::Result<uint8_t, AbwError> abw_revision(Reader& r) {
  auto b = r.take(1);
  if (!b) return abw_truncated("revision");
  // The refused byte travels in the error's value, from which AbwError::text prints it.
  if ((*b)[0] != 0) return Err(AbwError{AbwError::Kind::BadRevision, {}, (*b)[0]});
  return uint8_t{0};
}

kovan::Result<uint8_t, AbwError> abw_slot(Reader& r) {
  auto b = r.take(1);
  if (!b) return abw_truncated("slot");
  // Slots run from 0 to 15, the same range parse_share_response accepts.
  if ((*b)[0] >= 16) return Err(AbwError{AbwError::Kind::SlotOutOfRange, {}, (*b)[0]});
  return (*b)[0];
}

kovan::Result<std::span<const uint8_t>, AbwError> abw_field(Reader& r, size_t n, std::string_view name) {
  auto b = r.take(n);
  if (!b) return abw_truncated(name);
  return *b;
}

kovan::Result<kovan::Unit, AbwError> abw_terminator(Reader& r) {
  auto b = r.take(1);
  if (!b) return abw_truncated("terminator");
  if ((*b)[0] != kTerminator || r.left() != 0) return Err(AbwError{AbwError::Kind::MissingTerminator});
  return kovan::Unit{};
}

// The fields both configuration forms carry, the minimum difficulty rounded
// up to a power of two (and logged when it was not one).
template <class Configuration>
PoolParams common_pool_params(const Configuration& c) {
  // Fills only what the two forms share; v3 and abw_disabled are set by the callers.
  PoolParams p;
  p.payout_script = c.payout_script;
  p.tag = c.tag;
  p.prime_id = c.prime_id;
  p.min_diff = round_min_diff(c.min_diff);
  // A difficulty of 1000 becomes 1024 and is logged; 1024 passes silently.
  if (c.min_diff != p.min_diff) {
    KLOG_WARN(kTarget, "pool minimum difficulty {} is not a power of two; using {}", c.min_diff, p.min_diff);
  }
  return p;
}

}  // namespace

// ---- Field readers ----

std::string_view cut_at_char_boundary(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // text[cut] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
  // would split a character, so it moves back to that character's lead byte. For "aé" (61 C3 A9)
  // and a maximum of 2, text[2] is A9, the cut moves to 1, where C3 is a lead byte, and "a"
  // remains.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The three field readers differ from the optional-returning ones in naming the field that was
// short; the reader's position is then unchanged.
kovan::Result<uint8_t, FieldError> read_u8_field(Reader& r, std::string_view field) {
  auto b = r.take(1);
  if (!b) return Err(FieldError{std::string(field)});
  return (*b)[0];
}

kovan::Result<uint16_t, FieldError> read_u16_field(Reader& r, std::string_view field) {
  auto b = r.take(2);
  if (!b) return Err(FieldError{std::string(field)});
  return uint16_t(le(*b));
}

kovan::Result<std::span<const uint8_t>, FieldError> take_bytes_field(Reader& r, size_t n, std::string_view field) {
  auto b = r.take(n);
  if (!b) return Err(FieldError{std::string(field)});
  return *b;
}

// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined. The
// pair (1, 2) gives 0x200000001.
uint64_t pack_u32_pair(uint32_t low, uint32_t high) { return uint64_t(high) << 32 | low; }

std::pair<uint32_t, uint32_t> share_header_words(const std::array<uint8_t, 8>& b) {
  return {uint32_t(le(std::span(b).first(4))), uint32_t(le(std::span(b).subspan(4)))};
}

std::span<const uint8_t> strip_kind(std::span<const uint8_t> payload, uint8_t kind) {
  // Removes one byte at most. An empty payload comes back empty and fails the decoder's own length
  // checks.
  if (!payload.empty() && payload[0] == kind) return payload.subspan(1);
  return payload;
}

// ---- Coinbaser ----

Bytes encode_coinbaser_request(uint64_t sats, const kovan::chain::BlockHash& prev_hash) {
  Bytes out;
  // One kind byte, 8 for the value, 32 for the hash and one terminator.
  out.reserve(42);
  out.push_back(kKindCoinbaserRequest);
  put_u64(out, sats);
  put(out, prev_hash.bytes);
  out.push_back(kTerminator);
  return out;
}

std::optional<CoinbaserSplit> parse_coinbaser_response(std::span<const uint8_t> payload) {
  // The layout is an 8-byte total, a 4-byte body length and the body: one id byte, then outputs of
  // an 8-byte value, a script length and the script.
  Reader r(strip_kind(payload, kKindCoinbaserResponse));
  auto total = take_le(r, 8);
  auto n = take_le(r, 4);
  if (!total || !n) return std::nullopt;
  // The lower bound guarantees the id byte, which is why the read below is dereferenced without a
  // check.
  if (*n < 1 || *n > 32767) return std::nullopt;
  auto body_bytes = r.take(size_t(*n));
  if (!body_bytes) return std::nullopt;
  CoinbaserSplit split;
  split.total = *total;
  // A second reader confined to the body keeps an output from running into whatever follows it.
  Reader body(*body_bytes);
  split.id = *read_u8_field(body, "id");
  uint64_t sum = 0;
  while (body.left() > 0) {
    auto value = take_le(body, 8);
    if (!value) return std::nullopt;
    // A wrapping sum could fall back below the total and let an oversized output through. With a
    // total of 100 and values 60, 30 and 20, the sums are 60, 90 and 110, so the first two outputs
    // are kept.
    uint64_t next = kovan::saturating_add(sum, *value);
    // An output that would take the split past its total ends the list;
    // what follows is not read.
    if (next > split.total) break;
    // A bad script length or a short script rejects the whole response, whereas an output over the
    // total merely ends the list.
    auto script = take_counted(body, 2, 64);
    if (!script) return std::nullopt;
    split.outputs.push_back(SplitOutput{Bytes(script->begin(), script->end()), *value});
    sum = next;
    if (split.outputs.size() == kMaxSplitOutputs) break;
  }
  // The outputs may add up to less than the total, and a body of just the id byte gives a split
  // with no outputs.
  return split;
}

// ---- Share submission ----

Bytes encode_share_submission(const ShareSubmission& s) {
  std::string_view username = wire_username(s.username);
  Bytes out;
  // The 64 covers the 61 bytes that are there whatever the username and the two large sections,
  // counting the optional ABW section. The job section takes 69 bytes plus 32 per branch hash, the
  // coinbase section 6 plus its two parts. A new field should be counted here too, though a low
  // figure only costs a reallocation.
  out.reserve(64 + username.size() + (s.job ? 69 + 32 * s.job->merkle_branch.size() : 0) +
              (s.coinbase ? 6 + s.coinbase->coinb1.size() + s.coinbase->coinb2.size() : 0));
  out.push_back(kKindShare);
  out.push_back(s.slot);
  out.push_back(s.selection);
  // Bit 0 is block, bit 1 n_job, bit 2 q_job, and bit 3 is set in every share. A block on a q_job
  // gives 0x01 | 0x04 | 0x08 = 0x0D.
  out.push_back(uint8_t(s.block) | uint8_t(s.n_job) << 1 | uint8_t(s.q_job) << 2 | 0x08);
  out.push_back(s.exponent);
  // Only the first four bytes of the time and the nonce go here; section 0x03 below carries all
  // eight of each.
  put(out, std::span(s.miner_time).first(4));
  put(out, std::span(s.nonce).first(4));
  // A template version of 0x20000000 is sent as 0xA0000000.
  put_u32(out, s.version | 0x80000000u);
  out.push_back(uint8_t(s.extranonce_tail.size()));
  put(out, s.extranonce_tail);
  out.insert(out.end(), username.begin(), username.end());
  // Ends the username. A NUL inside the name would end it early and shift every later field for
  // the receiver, which is why wire_username cuts there.
  out.push_back(0x00);
  put_u32(out, s.time_adjusted ? 1 : 0);
  if (s.job) {
    const ShareJobSection& j = *s.job;
    // From here on the message is a run of sections, each opened by its number and written in
    // ascending order. Sections 0x01, 0x02 and 0x05 appear only when their optional is set; 0x03
    // and 0x04 are in every share.
    out.push_back(0x01);
    put(out, j.prev_hash.bytes);
    put_u16(out, j.marker_offset);
    put_u32(out, j.bits);
    out.push_back(j.split_id);
    put_u32(out, j.height);
    put_u64(out, j.coinbasevalue);
    put_u32(out, j.tx_count);
    put_u32(out, j.total_weight);
    put_u32(out, j.total_bytes);
    put_u32(out, j.total_sigops);
    // The count is a single byte and is not checked here; the limit of 24 hashes has to be kept by
    // whoever fills the section.
    out.push_back(uint8_t(j.merkle_branch.size()));
    for (const auto& h : j.merkle_branch) put(out, h);
  }
  if (s.coinbase) {
    out.push_back(0x02);
    out.push_back(s.selection);
    // Both lengths come before both parts. Each is 16 bits wide, so neither part may exceed 65535
    // bytes.
    put_u16(out, uint16_t(s.coinbase->coinb1.size()));
    put_u16(out, uint16_t(s.coinbase->coinb2.size()));
    put(out, s.coinbase->coinb1);
    put(out, s.coinbase->coinb2);
  }
  out.push_back(0x03);
  out.push_back(0x01);
  put(out, s.miner_time);
  put(out, s.nonce);
  out.push_back(0x04);
  put_u32(out, s.template_time);
  if (s.abw_slot) {
    out.push_back(0x05);
    out.push_back(*s.abw_slot);
  }
  out.push_back(kTerminator);
  return out;
}

std::optional<std::array<uint8_t, 12>> share_extranonce_tail(const kovan::chain::Extranonce& e) {
  // The message has room for 12 extranonce bytes, so the first four are not sent. Were they not
  // zero, the receiver could not rebuild the extranonce, hence no value.
  if (e[0] != 0 || e[1] != 0 || e[2] != 0 || e[3] != 0) return std::nullopt;
  std::array<uint8_t, 12> out{};
  std::copy(e.begin() + 4, e.end(), out.begin());
  return out;
}

ShareTimeFields share_time_fields(const kovan::chain::ShareHeader& h) {
  return ShareTimeFields{h.miner_time(), h.nonce, h.adjusted_time()};
}

// ---- Share response ----

std::optional<ShareRejectReason> share_reject_reason(uint16_t code) {
  // The cast is made only for codes that have an enumerator; 31 to 39 lie in the gap and give
  // none. A new reason needs its code admitted here and its name added in reject_reason_name.
  if ((code >= 10 && code <= 30) || (code >= 40 && code <= 44)) return ShareRejectReason(code);
  return std::nullopt;
}

std::string_view reject_reason_name(ShareRejectReason reason) {
  // There is no default case, so a value without an enumerator leaves the switch and becomes
  // "Unknown".
  switch (reason) {
    case ShareRejectReason::BadJobId:
      return "BadJobId";
    case ShareRejectReason::BadCoinbaseId:
      return "BadCoinbaseId";
    case ShareRejectReason::BadExtranonceSize:
      return "BadExtranonceSize";
    case ShareRejectReason::BadTarget:
      return "BadTarget";
    case ShareRejectReason::BadUsername:
      return "BadUsername";
    case ShareRejectReason::BadCoinbaserId:
      return "BadCoinbaserId";
    case ShareRejectReason::BadMerkleCount:
      return "BadMerkleCount";
    case ShareRejectReason::CoinbaseTooLarge:
      return "CoinbaseTooLarge";
    case ShareRejectReason::CoinbaseMissing:
      return "CoinbaseMissing";
    case ShareRejectReason::TargetMismatch:
      return "TargetMismatch";
    case ShareRejectReason::HashNotZero:
      return "HashNotZero";
    case ShareRejectReason::HighHash:
      return "HighHash";
    case ShareRejectReason::CoinbaseIdMismatch:
      return "CoinbaseIdMismatch";
    case ShareRejectReason::BadNtime:
      return "BadNtime";
    case ShareRejectReason::BadVersion:
      return "BadVersion";
    case ShareRejectReason::StaleBlock:
      return "StaleBlock";
    case ShareRejectReason::BadCoinbase:
      return "BadCoinbase";
    case ShareRejectReason::BadCoinbaseOutputs:
      return "BadCoinbaseOutputs";
    case ShareRejectReason::MissingPoolTag:
      return "MissingPoolTag";
    case ShareRejectReason::DuplicateWork:
      return "DuplicateWork";
    case ShareRejectReason::Other:
      return "Other";
    case ShareRejectReason::BadBlake2bSection:
      return "BadBlake2bSection";
    case ShareRejectReason::HeaderFieldMismatch:
      return "HeaderFieldMismatch";
    case ShareRejectReason::HeaderMerkleMismatch:
      return "HeaderMerkleMismatch";
    case ShareRejectReason::NoSplit:
      return "NoSplit";
    case ShareRejectReason::BadAbwSlot:
      return "BadAbwSlot";
  }
  return "Unknown";
}

std::optional<ShareRejectReason> ShareVerdict::reason() const {
  // A RejectedCode verdict has a code without a known reason; the raw number stays available in
  // code.
  if (kind != Kind::Rejected) return std::nullopt;
  return share_reject_reason(code);
}

std::optional<ShareResponse> parse_share_response(std::span<const uint8_t> payload) {
  auto p = strip_kind(payload, kKindShareResponse);
  // Byte 0 is the status, bytes 1-2 the reject code, 3-6 the nonce, 7 the job and 8 the exponent.
  // Three bytes are enough to read the verdict; the rest is checked for after it.
  if (p.size() < 3) return std::nullopt;
  ShareResponse out;
  switch (p[0]) {
    case 0x50:
      out.verdict.kind = ShareVerdict::Kind::Accepted;
      break;
    case 0x55:
      out.verdict.kind = ShareVerdict::Kind::AcceptedTentatively;
      break;
    case 0x66:
      // The code is read only for a rejection, so it stays 0 in the accepted verdicts. An unlisted
      // code such as 35 is still a rejection, kept as RejectedCode with the number 35.
      out.verdict.code = uint16_t(le(p.subspan(1, 2)));
      out.verdict.kind =
          share_reject_reason(out.verdict.code) ? ShareVerdict::Kind::Rejected : ShareVerdict::Kind::RejectedCode;
      break;
    default:
      return std::nullopt;
  }
  if (p.size() < 9) return std::nullopt;
  out.nonce = uint32_t(le(p.subspan(3, 4)));
  out.job = p[7];
  out.exponent = p[8];
  // The optional ABW part must fit exactly: 9 bytes as above, the mark 0x06, a slot, a 32-byte
  // hash and the terminator make 44. Anything else leaves abw empty but still returns the verdict,
  // so the share's result is not lost.
  if (p.size() == 44 && p[9] == 0x06 && p[10] <= 15 && p[43] == kTerminator) {
    out.abw = std::make_pair(p[10], to_array<32>(p.subspan(11, 32)));
  }
  return out;
}

// ---- Pool configuration ----

std::optional<PoolConfigurationV1> parse_pool_configuration_v1(std::span<const uint8_t> payload) {
  Reader r(strip_kind(payload, kKindPoolConfiguration));
  auto version = r.take(1);
  if (!version || (*version)[0] != 0x01) return std::nullopt;
  PoolConfigurationV1 out;
  auto script = take_counted(r, 0, 83);
  auto prime = take_le(r, 4);
  if (!script || !prime) return std::nullopt;
  // These reads are judged together below. One that follows a failed read may start at the wrong
  // place, but its result is then discarded with the message.
  auto tag = take_counted(r, 0, 81);
  auto min_diff = take_le(r, 8);
  auto reserved = r.take(1);  // written as 0x00; not acted on
  auto terminator = r.take(1);
  if (!tag || !min_diff || !reserved || !terminator || (*terminator)[0] != kTerminator) return std::nullopt;
  out.payout_script.assign(script->begin(), script->end());
  out.prime_id = uint32_t(*prime);
  out.tag = text_of(*tag);
  out.min_diff = *min_diff;
  return out;
}

std::optional<PoolConfigurationV3> parse_pool_configuration_v3(std::span<const uint8_t> payload) {
  Reader r(strip_kind(payload, kKindPoolConfiguration));
  auto version = r.take(1);
  if (!version || (*version)[0] != 0x03) return std::nullopt;
  PoolConfigurationV3 out;
  auto script = take_counted(r, 0, 83);
  // Version 3 widens the prime id from 4 to 8 bytes and puts a 40-byte resume record between it
  // and the tag, so the two versions cannot share one reader.
  auto prime = take_le(r, 8);
  auto resume = r.take(40);
  if (!script || !prime || !resume) return std::nullopt;
  auto tag = take_counted(r, 0, 81);
  auto min_diff = take_le(r, 8);
  auto disabled = r.take(1);
  // The flag must be exactly 0 or 1; any other value rejects the configuration.
  if (!tag || !min_diff || !disabled || (*disabled)[0] > 1) return std::nullopt;
  auto terminator = r.take(1);
  if (!terminator || (*terminator)[0] != kTerminator) return std::nullopt;
  static constexpr uint8_t kTrailer[4] = {'O', 'T', 'W', 0x01};
  auto rest = r.rest();
  // The trailer follows the terminator and is optional. Other bytes there do not reject the
  // message; they leave trailer false. The size is tested first because equal reads four bytes.
  out.trailer = rest.size() >= 4 && std::equal(rest.begin(), rest.begin() + 4, kTrailer);
  out.payout_script.assign(script->begin(), script->end());
  out.prime_id = *prime;
  out.resume_record = to_array<40>(*resume);
  out.tag = text_of(*tag);
  out.min_diff = *min_diff;
  out.abw_disabled = (*disabled)[0] == 1;
  return out;
}

uint64_t round_min_diff(uint64_t d) {
  // bit_ceil(0) is 1, so zero has to be returned before it is reached.
  if (d <= 1) return d;
  constexpr uint64_t kTop = uint64_t{1} << 63;
  // Above 2^63 the next power of two does not fit in 64 bits and bit_ceil would be undefined. This
  // is the one case that rounds down.
  if (d > kTop) return kTop;
  return std::bit_ceil(d);
}

PoolParams pool_params_from_v1(const PoolConfigurationV1& c) {
  PoolParams p = common_pool_params(c);
  p.v3 = false;
  // Version 1 has no such flag on the wire, so it is fixed to false.
  p.abw_disabled = false;
  return p;
}

PoolParams pool_params_from_v3(const PoolConfigurationV3& c) {
  PoolParams p = common_pool_params(c);
  p.v3 = true;
  p.abw_disabled = c.abw_disabled;
  return p;
}

// ---- Migration request ----

std::optional<MigrationRequest> parse_migration_request(std::span<const uint8_t> payload) {
  auto p = strip_kind(payload, kKindMigration);
  if (p.size() < 2 || p[0] != 0x00) return std::nullopt;
  // The second byte selects the form: 0x01 is a return, exactly three bytes long, and 0x00 names a
  // target.
  if (p[1] == 0x01) {
    if (p.size() != 3 || p[2] != kTerminator) return std::nullopt;
    return MigrationReturn{};
  }
  if (p[1] != 0x00 || p.size() < 4) return std::nullopt;
  size_t h = size_t(le(p.subspan(2, 2)));
  // The 71 bytes besides the host are two leading bytes, two of host length, two of port, two
  // 32-byte keys and the terminator. Matching the size exactly keeps every offset below within the
  // payload. For an 11-byte host the size is 82, with the port at 15, the keys at 17 and 49 and
  // the terminator at 81.
  if (h < 1 || h > 1023 || p.size() != 71 + h) return std::nullopt;
  auto host = p.subspan(4, h);
  // A host with a NUL inside is refused, since code taking it as a C string would see a shorter
  // name.
  if (std::find(host.begin(), host.end(), uint8_t{0}) != host.end()) return std::nullopt;
  MigrationTarget t;
  t.host = text_of(host);
  t.port = uint16_t(le(p.subspan(4 + h, 2)));
  if (t.port == 0) return std::nullopt;
  t.sign_key = to_array<32>(p.subspan(6 + h, 32));
  t.box_key = to_array<32>(p.subspan(38 + h, 32));
  if (p[70 + h] != kTerminator) return std::nullopt;
  return t;
}

// ---- Anti-block-withholding ----

std::string AbwError::text() const {
  switch (kind) {
    case Kind::Truncated:
      return fmt::format("truncated ABW message: {}", field);
    case Kind::BadRevision:
      return fmt::format("bad ABW revision {}", value);
    case Kind::UnknownFlags:
      // The '#' adds the 0x prefix, so flags of 2 read "0x2".
      return fmt::format("unknown ABW flags {:#x}", value);
    case Kind::SlotOutOfRange:
      return fmt::format("ABW slot {} out of range", value);
    case Kind::MissingTerminator:
      return "missing 0xFE terminator or trailing bytes";
  }
  return "unknown ABW error";
}

kovan::Result<AbwCandidateReceipt, AbwError> parse_abw_candidate_receipt(std::span<const uint8_t> payload) {
  Reader r(strip_kind(payload, kKindAbwReceipt));
  // The fields are checked in wire order and the first failure is the one reported: a payload of
  // 00 10 gives SlotOutOfRange for 16, not a truncated hash. The whole message without its kind
  // byte is 35 bytes.
  if (auto v = abw_revision(r); !v) return Err(v.error());
  auto slot = abw_slot(r);
  if (!slot) return Err(slot.error());
  auto hash = abw_field(r, 32, "raw pow hash");
  if (!hash) return Err(hash.error());
  if (auto t = abw_terminator(r); !t) return Err(t.error());
  return AbwCandidateReceipt{*slot, to_array<32>(*hash)};
}

kovan::Result<AbwActivation, AbwError> parse_abw_activation(std::span<const uint8_t> payload) {
  Reader r(strip_kind(payload, kKindAbwActivation));
  if (auto v = abw_revision(r); !v) return Err(v.error());
  auto slot = abw_slot(r);
  if (!slot) return Err(slot.error());
  // With no field between slot and terminator, the only accepted form is 00, the slot and FE.
  if (auto t = abw_terminator(r); !t) return Err(t.error());
  return AbwActivation{*slot};
}

kovan::Result<AbwAssignment, AbwError> parse_abw_assignment(std::span<const uint8_t> payload) {
  Reader r(strip_kind(payload, kKindAbwAssignment));
  if (auto v = abw_revision(r); !v) return Err(v.error());
  auto flags = r.take(1);
  if (!flags) return abw_truncated("flags");
  // Bit 0 is the only flag known, so 0x03 is refused although that bit is set in it.
  if ((*flags)[0] > 1) return Err(AbwError{AbwError::Kind::UnknownFlags, {}, (*flags)[0]});
  auto slot = abw_slot(r);
  if (!slot) return Err(slot.error());
  auto hash = abw_field(r, 32, "key hash");
  if (!hash) return Err(hash.error());
  if (auto t = abw_terminator(r); !t) return Err(t.error());
  return AbwAssignment{(*flags)[0] == 1, *slot, to_array<32>(*hash)};
}

kovan::Result<AbwReveal, AbwError> parse_abw_reveal(std::span<const uint8_t> payload) {
  Reader r(strip_kind(payload, kKindAbwReveal));
  if (auto v = abw_revision(r); !v) return Err(v.error());
  auto slot = abw_slot(r);
  if (!slot) return Err(slot.error());
  // The key is 16 bytes, half the size of the hash in an assignment. One byte too many shows up as
  // MissingTerminator, one too few as a truncated terminator.
  auto key = abw_field(r, 16, "xor key");
  if (!key) return Err(key.error());
  if (auto t = abw_terminator(r); !t) return Err(t.error());
  return AbwReveal{*slot, to_array<16>(*key)};
}

}  // namespace kovan_gateway::orvel

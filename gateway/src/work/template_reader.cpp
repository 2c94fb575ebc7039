/*
 * Turns a node's reply into a BlockTemplate, first by a strict fast path over the simdjson DOM and
 * otherwise by a tolerant general parser. The fast path works in two stages: `fill` checks
 * everything and builds a template whose transaction data is still empty, then `finish` decodes
 * the hex and opens `data_ready`. Between the stages the parser must stay alive, because the
 * stored data texts are views into it. A null or empty result from the fast path means it
 * declined, which need not mean the reply is bad. `template_readers_disagree` runs both ways on
 * one body to compare them.
 */
#include "work/template_reader.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>
#include <cstring>
#include <limits>
#include <tuple>

#include "rpc/rpc_client.h"
#include "rpc/rpc_transport.h"
#include "util/saturating.h"
#include "util/utf8_lossy.h"

namespace kovan_gateway {

namespace {

namespace dom = simdjson::dom;
using simdjson::dom::element_type;

static_assert(kovan::rpc::kReplySpareBytes >= simdjson::SIMDJSON_PADDING,
              "a reply body must have the parser's padding to be read in place");

// A JSON integer without sign, fraction or exponent, within 64 bits (the
// parser keeps such a literal as a non-negative int64 or as a uint64).
std::optional<uint64_t> plain_unsigned(dom::element v) {
  // The type is tested first, so `value_unsafe` may skip the error check. A literal such as 1.0 or
  // 1e3 is a double to the parser and falls to the default case.
  switch (v.type()) {
    case element_type::INT64: {
      const int64_t i = v.get_int64().value_unsafe();
      if (i < 0) return std::nullopt;
      return static_cast<uint64_t>(i);
    }
    case element_type::UINT64:
      return v.get_uint64().value_unsafe();
    default:
      return std::nullopt;
  }
}

// The view points into storage owned by the parser, so it is valid only until that parser is
// destroyed or parses again.
std::optional<std::string_view> text_of(dom::element v) {
  if (v.type() != element_type::STRING) return std::nullopt;
  return v.get_string().value_unsafe();
}

// The members a reader takes from one object, each at most once.
template <size_t N>
struct Members {
  const std::array<std::string_view, N>& keys;
  // `found[i]` belongs to `keys[i]` and stays empty when the object lacks that member, so an enum
  // listed in the same order as the keys can index it.
  std::array<std::optional<dom::element>, N> found{};

  // False for a repeated member: the general reader keeps the last value,
  // this one declines instead of guessing.
  bool collect(dom::object object) {
    // Members with other names are passed over, repeated or not. With {"fee":1,"fee":2} the second
    // "fee" meets a filled slot and the whole object is declined.
    for (dom::key_value_pair field : object) {
      for (size_t i = 0; i < N; ++i) {
        if (field.key != keys[i]) continue;
        if (found[i].has_value()) return false;
        found[i] = field.value;
        break;
      }
    }
    return true;
  }
};

// Index 0 is the result and index 1 the error; `fill` uses these positions directly.
constexpr std::array<std::string_view, 2> kEnvelopeKeys = {"result", "error"};

// The order must match `kTemplateKeys`. The members from `kHeight` to `kVersion` are the positive
// integers that `fill` reads in one loop, so a new numeric member belongs inside that range and
// any other kind after it.
enum TemplateKey : size_t {
  kHeight,
  kCoinbaseValue,
  kMintime,
  kSigoplimit,
  kCurtime,
  kSizelimit,
  kWeightlimit,
  kVersion,
  kBits,
  kPrevious,
  kCommitment,
  kRules,
  kTransactions,
  kTemplateKeyCount
};
constexpr std::array<std::string_view, kTemplateKeyCount> kTemplateKeys = {"height",
                                                                           "coinbasevalue",
                                                                           "mintime",
                                                                           "sigoplimit",
                                                                           "curtime",
                                                                           "sizelimit",
                                                                           "weightlimit",
                                                                           "version",
                                                                           "bits",
                                                                           "previousblockhash",
                                                                           "default_witness_commitment",
                                                                           "rules",
                                                                           "transactions"};

enum TxKey : size_t { kTxid, kHash, kFee, kSigops, kWeight, kData, kTxKeyCount };
// Same order as `TxKey`, whose values index what is collected under these names.
constexpr std::array<std::string_view, kTxKeyCount> kTxKeys = {"txid", "hash", "fee", "sigops", "weight", "data"};

// A member the general reader takes as a positive integer.
std::optional<uint64_t> positive(const std::optional<dom::element>& v) {
  if (!v) return std::nullopt;
  auto n = plain_unsigned(*v);
  // Zero is declined just like a missing member, so "mintime": 0 sends the reply away from the
  // fast path.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::optional<Hash32> hash_member(const std::optional<dom::element>& v) {
  if (!v) return std::nullopt;
  auto text = text_of(*v);
  // 64 hex digits are the 32 bytes of a hash; the length is checked before the text is decoded.
  if (!text || text->size() != 64) return std::nullopt;
  return kovan::chain::hash_from_hex(*text);
}

// Sixteen bytes at a time in the vector registers every x86-64 processor
// has: megabytes of transaction data are checked in a fraction of the time
// the parse itself takes.
using Bytes16 = uint8_t __attribute__((vector_size(16)));

}  // namespace

// True for an empty text as well. Whole blocks of 16 bytes go through the vector loop and the
// remaining 0 to 15 bytes through the scalar one: for 70 characters, 64 and then 6.
bool all_hex_digits(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Collects failures from all blocks, so the loop needs no branch per block; a byte that becomes
  // non-zero stays so.
  Bytes16 bad = {};
  for (; i + 16 <= n; i += 16) {
    Bytes16 c;
    // Copied with memcpy because the text may start at an address not aligned to 16 bytes.
    std::memcpy(&c, p + i, sizeof c);
    const Bytes16 digit = c - '0';            // 0..9 for a digit, wrapped otherwise
    // Setting bit 0x20 folds upper case onto lower: 'F' is 0x46, becomes 0x66, and less 0x61 gives
    // 5. 'g' gives 6 and fails. In the digit test '/' wraps to 255 and fails too.
    const Bytes16 letter = (c | 0x20) - 'a';  // 0..5 for a letter of either case
    // A vector comparison yields 0xFF in each lane that holds and 0 elsewhere, so the complement
    // marks exactly the bytes that are neither digit nor letter.
    bad |= ~reinterpret_cast<Bytes16>((digit < 10) | (letter < 6));
  }
  // The 16 lanes are viewed as two 64-bit words to test them all for zero at once.
  uint64_t halves[2];
  std::memcpy(halves, &bad, sizeof halves);
  if ((halves[0] | halves[1]) != 0) return false;
  for (; i < n; ++i) {
    if (kovan::hex_digit(p[i]) < 0) return false;
  }
  return true;
}

// The root element refers to the parser's own document, so the two are kept and released together.
struct FastTemplateRead::Parsed {
  dom::parser parser;
  dom::element root;
};

FastTemplateRead::FastTemplateRead() : parsed_(std::make_unique<Parsed>()) {}
FastTemplateRead::~FastTemplateRead() {
  // `template_` and `shared_` are two holders; any other one is a reader.
  if (template_ && template_.use_count() > 2) finish();
}

std::unique_ptr<FastTemplateRead> FastTemplateRead::read(uint16_t status, const std::string& body,
                                                         std::span<const uint8_t> payout_script) {
  // The parser reads past the end of the text, so a body without enough spare capacity goes to the
  // overload that lets the parser make its own padded copy.
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) {
    return read(status, std::string_view(body), payout_script);
  }
  if (status != 200 || body.empty() || body.find('\\') != std::string::npos) return nullptr;
  // In place: the spare capacity is the parser's padding.
  std::unique_ptr<FastTemplateRead> r(new FastTemplateRead());
  // The last argument, false, tells the parser not to copy the body for padding; the capacity
  // check above is what permits it.
  if (r->parsed_->parser.parse(body.data(), body.size(), false).get(r->parsed_->root) != simdjson::SUCCESS) {
    return nullptr;
  }
  return r->fill(payout_script, true) ? std::move(r) : nullptr;
}

std::unique_ptr<FastTemplateRead> FastTemplateRead::read(uint16_t status, std::string_view body,
                                                         std::span<const uint8_t> payout_script) {
  // Any escape sequence, in a member read or not, declines: the texts are
  // then exactly the bytes of the reply, and no rule of unescaping (lone
  // surrogates, for one) can differ between the readers.
  if (status != 200 || body.empty() || body.find('\\') != std::string_view::npos) return nullptr;
  std::unique_ptr<FastTemplateRead> r(new FastTemplateRead());
  // Here the argument is true: nothing is known about the memory behind a view, so the parser
  // copies it into a padded buffer.
  if (r->parsed_->parser.parse(body.data(), body.size(), true).get(r->parsed_->root) != simdjson::SUCCESS) {
    return nullptr;
  }
  return r->fill(payout_script, true) ? std::move(r) : nullptr;
}

// Returns false at the first thing it will not vouch for. `template_` and `shared_` are set only
// at the very end, so a declined read never exposes a half-filled template. Without `envelope` the
// root itself is taken as the result.
bool FastTemplateRead::fill(std::span<const uint8_t> payout_script, bool envelope) {
  dom::element result = parsed_->root;
  if (envelope) {
    // One "result", at most one "error", which is null.
    dom::object reply;
    if (parsed_->root.get_object().get(reply) != simdjson::SUCCESS) return false;
    Members<2> top{kEnvelopeKeys};
    if (!top.collect(reply) || !top.found[0]) return false;
    // A non-null error declines the reply even when a result stands beside it.
    if (top.found[1] && top.found[1]->type() != element_type::NULL_VALUE) return false;
    result = *top.found[0];
  }
  dom::object answer;
  if (result.get_object().get(answer) != simdjson::SUCCESS) return false;

  Members<kTemplateKeyCount> m{kTemplateKeys};
  if (!m.collect(answer)) return false;
  auto t = std::make_shared<BlockTemplate>();

  // Indexed by `TemplateKey`, which works because `kHeight` is 0 and `kVersion` is the last
  // number.
  uint64_t numbers[kVersion + 1];
  for (size_t k = kHeight; k <= kVersion; ++k) {
    auto v = positive(m.found[k]);
    if (!v) return false;
    numbers[k] = *v;
  }
  t->height = static_cast<uint32_t>(numbers[kHeight]);
  t->coinbasevalue = numbers[kCoinbaseValue];
  t->mintime = numbers[kMintime];
  t->sigoplimit = numbers[kSigoplimit];
  t->curtime = numbers[kCurtime];
  t->sizelimit = numbers[kSizelimit];
  t->weightlimit = numbers[kWeightlimit];
  t->version = static_cast<uint32_t>(numbers[kVersion]);

  // Missing rules, or rules that are not an array, leave both flags as they were; entries that are
  // not strings are skipped.
  if (m.found[kRules]) {
    dom::array rules;
    if (m.found[kRules]->get_array().get(rules) == simdjson::SUCCESS) {
      for (dom::element rule : rules) {
        auto text = text_of(rule);
        if (!text) continue;
        if (*text == "!blake2b") t->has_blake2b_rule = true;
        if (*text == "reduced_data") t->has_reduced_data_rule = true;
      }
    }
  }
  // Refused, with its error line: the general way says so.
  if (t->has_reduced_data_rule && over_reduced_data_limit(payout_script)) return false;

  auto bits_text = m.found[kBits] ? text_of(*m.found[kBits]) : std::nullopt;
  // Exactly eight hex digits, one 32-bit value: "1d00ffff" becomes 0x1d00ffff.
  if (!bits_text || bits_text->size() != 8) return false;
  auto bits = parse_hex_u32(*bits_text);
  if (!bits) return false;
  t->bits = *bits;

  auto prev_text = m.found[kPrevious] ? text_of(*m.found[kPrevious]) : std::nullopt;
  auto prev = hash_member(m.found[kPrevious]);
  if (!prev) return false;
  // Dereferencing `prev_text` is valid here, since `hash_member` succeeds only when the same
  // member is a string.
  t->previousblockhash = std::string(*prev_text);
  t->prev_hash.bytes = *prev;

  auto commitment = m.found[kCommitment] ? text_of(*m.found[kCommitment]) : std::nullopt;
  // The bounds count hex characters, not bytes: 38 characters are 19 bytes.
  if (!commitment || commitment->size() < 38 || commitment->size() > 95) return false;
  auto commitment_bytes = kovan::from_hex(*commitment);
  if (!commitment_bytes) return false;
  t->default_witness_commitment = std::move(*commitment_bytes);

  dom::array txs;
  if (!m.found[kTransactions] || m.found[kTransactions]->get_array().get(txs) != simdjson::SUCCESS) return false;
  // The element count the parser keeps saturates far above the limit.
  if (txs.size() > kMaxTemplateTransactions) return false;
  t->transactions.reserve(txs.size());
  data_.reserve(txs.size());

  uint64_t fees = 0, weight = 0, bytes = 0, sigops = 0;
  for (dom::element tx : txs) {
    dom::object fields;
    if (tx.get_object().get(fields) != simdjson::SUCCESS) return false;
    Members<kTxKeyCount> f{kTxKeys};
    if (!f.collect(fields)) return false;
    auto txid = hash_member(f.found[kTxid]);
    auto hash = hash_member(f.found[kHash]);
    if (!txid || !hash || !f.found[kFee]) return false;
    auto fee = plain_unsigned(*f.found[kFee]);
    // Fees above the signed 64-bit maximum are declined, although `plain_unsigned` accepts the
    // full unsigned range.
    if (!fee || *fee > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    // Anything but a plain number counts as 0, as in the general reader.
    const uint64_t tx_sigops = f.found[kSigops] ? plain_unsigned(*f.found[kSigops]).value_or(0) : 0;
    const uint64_t tx_weight = f.found[kWeight] ? plain_unsigned(*f.found[kWeight]).value_or(0) : 0;
    auto data = f.found[kData] ? text_of(*f.found[kData]) : std::nullopt;
    // Even length and valid digits are settled here so that `finish`, which has no way to report a
    // failure, can decode without checking. An empty text passes.
    if (!data || data->size() % 2 != 0 || !all_hex_digits(*data)) return false;

    fees = kovan::saturating_add(fees, *fee);
    weight += tx_weight;
    bytes += data->size() / 2;
    sigops += tx_sigops;
    // The data starts empty. The view pushed next has the same index as this transaction, and
    // `finish` pairs the two by that index.
    t->transactions.push_back(TemplateTx{{}, *txid, *hash});
    data_.push_back(*data);
  }
  t->total_fees = fees;
  t->total_weight = static_cast<uint32_t>(weight);
  t->total_bytes = static_cast<uint32_t>(bytes);
  t->total_sigops = static_cast<uint32_t>(sigops);
  // Closed before the pointer is stored, so nobody can obtain the template with the gate open
  // while its data is still missing.
  t->data_ready.close();
  template_ = std::move(t);
  shared_ = template_;
  return true;
}

void FastTemplateRead::finish() {
  // A second call finds no parser and returns, so `finish` may be called repeatedly.
  if (!parsed_) return;
  for (size_t i = 0; i < data_.size(); ++i) {
    kovan::Bytes& raw = template_->transactions[i].data;
    // Two hex digits make one byte, so "beef" needs a buffer of 2.
    raw.resize(data_[i].size() / 2);
    // Checked to be hexadecimal of even length by `read`.
    (void)kovan::from_hex_into(data_[i], raw);
  }
  // The views go before the parser whose storage they point into.
  data_.clear();
  parsed_.reset();
  // Opened only after every transaction has its bytes. `template_` is dropped last, which also
  // tells the destructor that no work is left.
  template_->data_ready.open();
  template_.reset();
}

// For a bare result without the reply envelope; there is no status to check, and escapes decline
// it as in `read`.
std::unique_ptr<FastTemplateRead> FastTemplateRead::read_result(std::string_view result_text,
                                                                std::span<const uint8_t> payout_script) {
  if (result_text.empty() || result_text.find('\\') != std::string_view::npos) return nullptr;
  std::unique_ptr<FastTemplateRead> r(new FastTemplateRead());
  if (r->parsed_->parser.parse(result_text.data(), result_text.size(), true).get(r->parsed_->root) !=
      simdjson::SUCCESS) {
    return nullptr;
  }
  return r->fill(payout_script, false) ? std::move(r) : nullptr;
}

kovan::Result<TemplatePtr, TemplateError> read_template_result(std::string_view result_text,
                                                               std::span<const uint8_t> payout_script,
                                                               std::optional<uint32_t>& warned_height) {
  // A declined fast read is not an error: the general parser below decides and words any failure.
  // `warned_height` is used only on that path.
  if (auto fast = FastTemplateRead::read_result(result_text, payout_script)) {
    fast->finish();
    return fast->tmpl();
  }
  // Invalid UTF-8 is repaired first. Text that still does not parse becomes null instead of
  // throwing, and `parse_block_template` gets that null to judge.
  const std::string repaired = kovan::utf8_lossy(result_text);
  nlohmann::ordered_json answer = nlohmann::ordered_json::parse(repaired, nullptr, false);
  if (answer.is_discarded()) answer = nullptr;
  return parse_block_template(answer, payout_script, warned_height);
}

std::optional<TemplatePtr> read_block_template_fast(std::string_view body, std::span<const uint8_t> payout_script) {
  // The body comes without a status, so 200 is passed to get through the status check.
  auto read = FastTemplateRead::read(200, body, payout_script);
  if (!read) return std::nullopt;
  read->finish();
  return read->tmpl();
}

kovan::Result<TemplatePtr, std::string> read_block_template_general(uint16_t status, std::string_view body,
                                                                    std::span<const uint8_t> payout_script) {
  auto answer = kovan::rpc::RpcClient::read_reply(kovan::rpc::HttpReply{status, std::string(body)});
  if (!answer) return kovan::Err(answer.error().display());
  // Local to the call, so no warned height carries over from one read to the next.
  std::optional<uint32_t> warned;
  auto parsed = parse_block_template(*answer, payout_script, warned);
  if (!parsed) return kovan::Err(parsed.error().display());
  return std::move(parsed).value();
}

// Both templates must be finished, because the transaction bytes are compared too.
bool same_template(const BlockTemplate& a, const BlockTemplate& b) {
  auto header = [](const BlockTemplate& t) {
    // `std::tie` makes tuples of references, so nothing is copied for the comparison.
    return std::tie(t.height, t.previousblockhash, t.prev_hash.bytes, t.version, t.bits, t.curtime, t.mintime,
                    t.coinbasevalue, t.sigoplimit, t.sizelimit, t.weightlimit, t.default_witness_commitment,
                    t.total_fees, t.total_weight, t.total_bytes, t.total_sigops, t.has_blake2b_rule,
                    t.has_reduced_data_rule);
  };
  if (header(a) != header(b) || a.transactions.size() != b.transactions.size()) return false;
  for (size_t i = 0; i < a.transactions.size(); ++i) {
    const TemplateTx& x = a.transactions[i];
    const TemplateTx& y = b.transactions[i];
    if (x.data != y.data || x.txid != y.txid || x.hash != y.hash) return false;
  }
  return true;
}

std::optional<std::string> template_readers_disagree(std::string_view body, std::span<const uint8_t> payout_script) {
  auto fast = read_block_template_fast(body, payout_script);
  // Empty covers two outcomes: the fast reader declined, or both agree. A reply that only the
  // general reader accepts is therefore no disagreement.
  if (!fast) return std::nullopt;
  auto general = read_block_template_general(200, body, payout_script);
  if (!general) return fmt::format("the fast reader accepted what the general one refuses: {}", general.error());
  if (!same_template(**fast, **general)) return std::string("the readers made different templates");
  return std::nullopt;
}

// The first call decodes the pending data and replaces `tmpl_` with the finished template; later
// calls just return it. The reference is to a member, so it lives no longer than this object.
const TemplatePtr& PendingTemplate::complete() {
  if (fast_) {
    fast_->finish();
    tmpl_ = fast_->tmpl();
    fast_.reset();
  }
  return tmpl_;
}

}  // namespace kovan_gateway

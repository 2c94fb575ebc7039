// The fast reader of the node's getblocktemplate reply: a template of several
// megabytes filled straight from the reply's text (simdjson), without a
// general JSON value in between, in two steps so that a new tip's first job
// can go out before the transactions are decoded:
//
//   1. `FastTemplateRead::read` checks the whole reply (it is valid JSON, the
//      envelope carries a result and no error, every value the template
//      needs is there in its strict form, every transaction's data is
//      hexadecimal) and fills every field of the template but the
//      transactions' raw bytes; the template may be shared from here on;
//   2. `finish` decodes those bytes, which cannot fail after step 1, and
//      opens the template's data latch.
//
// The reader only ever accepts: anything it is not sure of (an escape
// sequence anywhere in the text, a repeated member it reads, a number or a
// text it would refuse, an HTTP status other than 200) makes it decline, and
// the caller reads the reply the general way (RpcClient::read_reply, then
// parse_block_template), which gives every refusal its exact text and logs
// the reduced_data line. So whatever it accepts, the general way accepts too,
// with an identical template (the equivalence tests hold it to that).
//
// `PendingTemplate` is a template on its way to publication, from either
// reader.
//
// Pure functions and single-owner values; a read belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "work/template.h"

namespace kovan_gateway {

class FastTemplateRead {
 public:
  // Step 1 over a reply body. The text is read in place when it has
  // kReplySpareBytes of spare capacity, else from a copy. None: read it
  // the general way.
  static std::unique_ptr<FastTemplateRead> read(uint16_t status, const std::string& body,
                                                std::span<const uint8_t> payout_script);
  static std::unique_ptr<FastTemplateRead> read(uint16_t status, std::string_view body,
                                                std::span<const uint8_t> payout_script);
  // The same over the text of the result member alone.
  static std::unique_ptr<FastTemplateRead> read_result(std::string_view result_text,
                                                       std::span<const uint8_t> payout_script);

  // Finishes the read when that has not been done and the template was
  // handed out (a job holds it): a shared template is always completed.
  ~FastTemplateRead();
  FastTemplateRead(const FastTemplateRead&) = delete;
  FastTemplateRead& operator=(const FastTemplateRead&) = delete;

  // The template: every field; until `finish`, each transaction's `data` is
  // empty and the data latch closed (the ids and totals are there).
  const TemplatePtr& tmpl() const { return shared_; }

  // Step 2: decodes the transactions' data and opens the latch. Later calls
  // do nothing.
  void finish();

 private:
  struct Parsed;
  FastTemplateRead();
  // Step 1 over the parsed document (a reply with its envelope, or the
  // result alone); false: decline.
  bool fill(std::span<const uint8_t> payout_script, bool envelope);

  std::unique_ptr<Parsed> parsed_;  // the parser and the document the data texts lie in
  std::shared_ptr<BlockTemplate> template_;
  TemplatePtr shared_;                  // the same template, as it is handed out
  std::vector<std::string_view> data_;  // each transaction's hexadecimal data
};

// Both steps in one: the complete template, or none when the fast reader
// declines. A pure function of the reply text (for fuzzing and tests).
std::optional<TemplatePtr> read_block_template_fast(std::string_view body, std::span<const uint8_t> payout_script);

// The text of a getblocktemplate result read the template loop's way: the
// fast reader's template, or when it declines the general parse of the text
// as the node client reads it (bytes that are not UTF-8 repaired; text that
// is no JSON at all is taken as null, so it is refused). Logs the
// reduced_data line as the parse does. For the fuzz target of the readers,
// which holds it to the general reader's templates and refusals.
kovan::Result<TemplatePtr, TemplateError> read_template_result(std::string_view result_text,
                                                               std::span<const uint8_t> payout_script,
                                                               std::optional<uint32_t>& warned_height);

// What the general way makes of the same reply: the template, or the
// refusal's display text ("rpc ..." texts for a reply that carries no
// template, TemplateError texts for a template refused). The reduced_data
// line it may log is logged.
kovan::Result<TemplatePtr, std::string> read_block_template_general(uint16_t status, std::string_view body,
                                                                    std::span<const uint8_t> payout_script);

// Compares the two readers on one reply: none when they agree (the fast one
// declines, or both give identical templates), else what differs.
std::optional<std::string> template_readers_disagree(std::string_view body, std::span<const uint8_t> payout_script);

// Field-by-field equality of two templates, transactions included.
bool same_template(const BlockTemplate& a, const BlockTemplate& b);

// Whether every byte is a hexadecimal digit of either case (sixteen at a
// time).
bool all_hex_digits(std::string_view text);

// A template on its way to publication, from either reader.
class PendingTemplate {
 public:
  explicit PendingTemplate(TemplatePtr complete) : tmpl_(std::move(complete)) {}
  explicit PendingTemplate(std::unique_ptr<FastTemplateRead> read) : fast_(std::move(read)) {}

  // The template. A job may be built from it and published at once; its
  // transactions' data is in place once `complete` returned.
  const TemplatePtr& tmpl() const { return fast_ ? fast_->tmpl() : tmpl_; }
  // Decodes the transactions' data (the first time) and returns the template.
  const TemplatePtr& complete();

 private:
  TemplatePtr tmpl_;
  std::unique_ptr<FastTemplateRead> fast_;
};

}  // namespace kovan_gateway

// A pasted wallet backup for the restore (the backup text, any text with
// descriptors in its lines, or the node's "listdescriptors" JSON): the
// reader finds the descriptors and their flags, refuses with a 400 and its
// message, and adds the other script types of a single-key account; the
// node's import result is read for its error texts. Whatever the paste, an
// entry is a non-empty descriptor, and a backup text made from what a text
// paste gave reads back to the same descriptors with the same flags.
#include "api/wallet/wallet_backup.h"

#include <algorithm>

#include "api/wallet/wallet_restore.h"
#include "fuzz_support.h"
#include "update/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wallet = kovan_gateway::api::wallet;
  static const bool ready = (kovan::fuzz::format_every_log_line(), true);
  (void)ready;
  const std::vector<uint8_t> copy = kovan::fuzz::exact_copy({data, size});
  const std::string_view text = kovan::fuzz::as_text(copy);

  auto entries = wallet::parse_backup_text(text);
  if (!entries) {
    FUZZ_CHECK(entries.error().status == 400);
    FUZZ_CHECK(!entries.error().message.empty());
  } else {
    for (const auto& e : *entries) FUZZ_CHECK(!e.desc.empty());
  }
  // A text paste (not the node's JSON, whose descriptors the node alone
  // checks) written back as a backup text reads to the same descriptors.
  const std::string_view trimmed = kovan_gateway::update::trim_white_space(text);
  const bool json_paste = !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[');
  if (entries && !json_paste) {
    wallet::Json listed = wallet::Json::array();
    for (const auto& e : *entries) {
      (void)wallet::derive_descriptor_variants(e.desc);
      listed.push_back(wallet::Json{{"desc", e.desc}, {"active", e.active}, {"internal", e.internal}});
    }
    const std::string rendered =
        wallet::render_backup_text("main", "bc1qpayout", wallet::Json{{"descriptors", listed}}, 1700000000);
    auto again = wallet::parse_backup_text(rendered);
    FUZZ_CHECK(again.ok());
    // The text's label of an older descriptor carries no change flag: the
    // reader takes it from the chain in the path, so only active entries
    // must keep theirs.
    for (const auto& e : *entries) {
      FUZZ_CHECK(std::find_if(again->begin(), again->end(), [&](const wallet::DescriptorEntry& a) {
                   return a.desc == e.desc && a.active == e.active && (!e.active || a.internal == e.internal);
                 }) != again->end());
    }
  }
  const wallet::Json result = wallet::Json::parse(text, nullptr, false);
  if (!result.is_discarded()) {
    for (const auto& t : wallet::import_error_texts(result)) FUZZ_CHECK(kovan::is_valid_utf8(t));
  }
  return 0;
}

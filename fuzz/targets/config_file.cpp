// The configuration file's bytes through both of its readers: `load_config`
// (the typed reader and every check) and the settings editor's document
// reader with its one written layout. A refusal is one non-empty message
// without a line break at its end; a document that reads is written back in
// a layout that reads again to the same text; a configuration that loads
// gives the settings page its view.
#include "config/config.h"
#include "fuzz_support.h"
#include "settings/document.h"
#include "settings/fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (kovan::fuzz::format_every_log_line(), true);
  (void)ready;
  const std::vector<uint8_t> copy = kovan::fuzz::exact_copy({data, size});
  const std::string_view bytes = kovan::fuzz::as_text(copy);

  auto loaded = kovan_gateway::config::load_config(bytes);
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().empty());
    FUZZ_CHECK(loaded.error().back() != '\n');
  }

  auto doc = kovan_gateway::settings::parse_config_document(bytes);
  if (!doc) {
    FUZZ_CHECK(!doc.error().empty());
    return 0;
  }
  const std::string written = kovan_gateway::settings::pretty_config_json(*doc);
  FUZZ_CHECK(kovan::is_valid_utf8(written));
  FUZZ_CHECK(!written.empty() && written.back() == '\n');
  auto again = kovan_gateway::settings::parse_config_document(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(kovan_gateway::settings::pretty_config_json(*again) == written);
  if (loaded) (void)kovan_gateway::settings::settings_view(*loaded, *doc);
  return 0;
}

// Amounts from outside the gateway: the operator's amount text on the
// wallet pages and the node's coin values. What reads is within the chain's
// money range, and an operator's amount written back reads as the same
// number of satoshis.
#include "api/wallet/amounts.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wallet = kovan_gateway::api::wallet;
  const std::vector<uint8_t> copy = kovan::fuzz::exact_copy({data, size});
  const std::string_view text = kovan::fuzz::as_text(copy);
  if (auto sats = wallet::parse_amount(text)) {
    FUZZ_CHECK(*sats >= 1 && *sats <= wallet::kMaxMoneySats);
    FUZZ_CHECK(wallet::parse_amount(wallet::format_coins(*sats)) == sats);
  }
  const wallet::Json value = wallet::Json::parse(text, nullptr, false);
  for (const wallet::Json& v : {value, wallet::Json(std::string(text))}) {
    if (v.is_discarded()) continue;
    if (auto sats = wallet::coins_to_sats(v)) {
      FUZZ_CHECK(*sats >= -wallet::kMaxMoneySats && *sats <= wallet::kMaxMoneySats);
      (void)wallet::format_coins(*sats);
    }
  }
  return 0;
}

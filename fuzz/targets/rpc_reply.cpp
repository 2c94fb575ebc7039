// What the node sends back, through the node client's reading of a reply
// (status, bytes that are not UTF-8, the JSON reader, "result" and "error")
// for a plain call, a secret call, getblocktemplate and submitblock, then
// through everything that reads an error: the initial-download test, the
// display text (cut for log lines) and the wallet pages' code, message and
// worded text. One mode reads the input as a node URL and a wallet name
// instead (the URL parser and the wallet client).
//
// Input: byte 0 picks the mode and the HTTP status, the rest is the body
// (or "URL\nwallet").
#include <memory>

#include "api/wallet/node_errors.h"
#include "fuzz_support.h"
#include "rpc/rpc_client.h"
#include "rpc/testing/scripted_node.h"

namespace {

using kovan::rpc::Json;
using kovan::rpc::NodeReply;
using kovan::rpc::RpcError;

void check_error(const RpcError& e) {
  const std::string shown = e.display();
  FUZZ_CHECK(!shown.empty());
  // A line of a few hundred bytes whatever the node sent.
  FUZZ_CHECK(shown.size() < 400);
  (void)e.is_initial_download();
  namespace wallet = kovan_gateway::api::wallet;
  (void)wallet::rpc_error_code(e);
  (void)wallet::rpc_error_message(e);
  (void)wallet::is_insufficient_funds(e);
  FUZZ_CHECK(!wallet::node_error_text(e).empty());
  const auto reply = wallet::node_error_reply(e);
  FUZZ_CHECK(reply.status == 400 || reply.status == 500);
}

template <class T>
void check(const kovan::Result<T, RpcError>& r) {
  if (!r) check_error(r.error());
}

void read_url(std::string_view text) {
  const size_t cut = text.find('\n');
  const std::string url(text.substr(0, cut));
  auto client = kovan::rpc::RpcClient::create(url, "Basic eDp5", std::nullopt);
  if (!client) {
    check_error(client.error());
    return;
  }
  const std::string_view name = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  auto wallet = client->for_wallet(name);
  if (!wallet) check_error(wallet.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (kovan::fuzz::format_every_log_line(), true);
  (void)ready;
  kovan::fuzz::InputReader in(data, size);
  const uint8_t mode = in.byte();
  const std::string body(kovan::fuzz::as_text(in.rest()));
  if ((mode & 0x07) == 7) {
    read_url(body);
    return 0;
  }
  static const uint16_t kStatuses[] = {200, 200, 200, 500, 401, 403, 404, 503};
  const uint16_t status = kStatuses[(mode >> 3) & 0x07];
  auto node = std::make_shared<kovan::rpc::ScriptedNode>();
  const kovan::rpc::RpcClient client = node->client();
  switch (mode & 0x07) {
    case 0:
    case 1:
      node->push("m", NodeReply::raw_body(status, body));
      check(client.call("m", Json::array()));
      break;
    case 2:
      node->push("m", NodeReply::raw_body(status, body));
      check(client.call_secret("m", Json::array({"secret"})));
      break;
    case 3:
    case 4:
      node->push("getblocktemplate", NodeReply::raw_body(status, body));
      check(client.get_block_template());
      break;
    default: {
      node->push("submitblock", NodeReply::raw_body(status, body));
      const uint8_t block[] = {1, 2, 3};
      check(client.submit_block(block));
      break;
    }
  }
  return 0;
}
